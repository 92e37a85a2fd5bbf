#include "account/token.h"

#include <cstdio>

#include "logs/println.h"
#include "util/random.h"
#include "util/time.h"

namespace account {
namespace {

// One line on the standard error stream, prefixed "YYYY/MM/DD HH:MM:SS ".
void StderrLine(const std::string& text) {
  const auto t = util::ToLocal(util::Time::Now().UnixSeconds());
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  logs::Trace(stamp + std::string(text.c_str()) + "\n");
}

}  // namespace

util::Status Redis_Tokey_Set(cache::RecordCache& tokens, const std::string& key, const std::string& uuid) {
  std::string err;
  if (tokens.Put(key, uuid, &err)) return util::Ok();
  logs::Echo("set key: " + std::string(err.c_str()) + "\n");
  return util::Fail(util::Failure::kConnection, err);
}

util::Result<std::string> Redis_Tokey_Get(cache::RecordCache& tokens, const std::string& key) {
  std::string uuid;
  switch (tokens.Find(key, &uuid)) {
    case cache::RecordCache::Lookup::kFound: return uuid;
    case cache::RecordCache::Lookup::kMissing: return util::Fail(util::Failure::kNotFound, "unknown token");
    case cache::RecordCache::Lookup::kUnreachable: break;
  }
  return util::Fail(util::Failure::kConnection, "token store unreachable");
}

std::string Add_Tokey(cache::RecordCache& tokens, const std::string& User_uuid) {
  for (;;) {
    std::string token = util::NewUuid();
    if (Redis_Tokey_Get(tokens, token)) {
      logs::Echo("申请 TOKEY 重复！重新生成。");
      continue;
    }
    // A failed store is reported by Redis_Tokey_Set; the token is handed out all the same and
    // every later check rejects it.
    Redis_Tokey_Set(tokens, token, User_uuid);
    return token;
  }
}

namespace {

// The uuid stored under the token; kNotFound when it is unknown, kConnection when the store could
// not be asked.
util::Result<std::string> TokenOwner(cache::RecordCache& tokens, const std::string& token) {
  if (token.empty()) return util::Fail(util::Failure::kNotFound, "no token");
  auto uuid = Redis_Tokey_Get(tokens, token);
  if (uuid && uuid->empty()) return util::Fail(util::Failure::kNotFound, "no uuid under the token");
  return uuid;
}

// The account behind the token, read by `read`, with the trace of who logged in.
template <class R>
util::Result<R> VerifiedAccount(db::Pool& pool, cache::RecordCache& tokens, const std::string& token,
                                util::Result<R> (*read)(db::Pool&, const std::string&), const char* traced) {
  const auto uuid = TokenOwner(tokens, token);
  if (!uuid) return uuid.failed();
  auto account = read(pool, *uuid);
  if (!account) return account;
  StderrLine(traced + account->T_name);
  return account;
}

}  // namespace

util::Result<Admin> Verification_Admin(db::Pool& pool, cache::RecordCache& tokens, const std::string& token) {
  return VerifiedAccount<Admin>(pool, tokens, token, &Read_Admin_ByT_uuid, "登录 Admin_name 为： ");
}

util::Result<User> Verification(db::Pool& pool, cache::RecordCache& tokens, const std::string& token) {
  return VerifiedAccount<User>(pool, tokens, token, &Read_User_ByT_uuid, "登录 User_name 为： ");
}

}  // namespace account
