#pragma once
// Login tokens and the token checks every protected route runs first.
//
// A token is the text of a random version-4 UUID, kept in the cache "redis_Tokey" for 24 hours
// from its login (never renewed) with the account's T_uuid as plain text. The store does not say
// which kind of account a token belongs to: each check looks the uuid up in its own table.
#include <string>

#include "account/account_model.h"
#include "cache/record_cache.h"
#include "db/mysql.h"
#include "util/result.h"

namespace account {

// Stores uuid under the token for 24 hours. On failure prints "set key:" and the error on the
// standard output (never the token) and answers kConnection.
util::Status Redis_Tokey_Set(cache::RecordCache& tokens, const std::string& key, const std::string& uuid);
// The uuid stored under the token; kNotFound when missing or expired, kConnection when the store
// could not be asked.
util::Result<std::string> Redis_Tokey_Get(cache::RecordCache& tokens, const std::string& key);
// A new token not yet in the store, stored with User_uuid.
std::string Add_Tokey(cache::RecordCache& tokens, const std::string& User_uuid);

// The checks take the request's token (http::Token(req): cookie User_tokey when not empty, else
// the parameter). kNotFound for an empty or unknown token or when the uuid has no account in the
// check's table. Neither looks at T_State.
//
// kConnection when the token store could not be asked (Redis refused the connection, timed out,
// answered with an error, or the sentinels name no primary yet; or the store has been closed since
// start-up), since the token was neither found nor refused and the caller should come back rather
// than log in again; the same when the token's owner could not be read from the check's table (a
// database error, as on a lost connection). A token Redis answers as unknown is refused, as is an
// empty one, without asking.
util::Result<Admin> Verification_Admin(db::Pool& pool, cache::RecordCache& tokens, const std::string& token);
util::Result<User> Verification(db::Pool& pool, cache::RecordCache& tokens, const std::string& token);

}  // namespace account
