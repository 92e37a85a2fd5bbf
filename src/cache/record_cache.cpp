/*
 * Keeps text entries and counters in Redis under a name prefix and turns failures into return
 * values that callers can act on. Open sets redis_ only after the server has answered a PING, and
 * the operations test that pointer before sending anything. Entry reads go through Find, which
 * separates a missing key from an unanswered question; the counter methods send one command per
 * key in a pipeline and match replies to keys by position.
 */
#include "cache/record_cache.h"

#include <charconv>

#include "logs/println.h"

namespace cache {

std::string RecordCache::ConfigText(const std::string& name, const std::string& address,
                                    const std::string& db_num, const std::string& password) {
  return "{\"key\":\"" + name + "\",\"conn\":\"" + address + "\",\"dbNum\":\"" + db_num +
         "\",\"password\":\"" + password + "\"}";
}

// The name is stored before anything can fail, so a closed cache still names itself in Put's
// error.
void RecordCache::Open(const std::string& name, const std::string& address,
                       const std::string& db_num, const std::string& password,
                       bool report_on_stdout, const Sentinels& sentinels) {
  name_ = name;
  auto report = [&](const std::string& a, const std::string& b = "") {
    if (report_on_stdout) {
      logs::Echo(std::string(a.c_str()) + (b.empty() ? "" : " ") + b.c_str() + "\n");
    } else if (b.empty()) {
      logs::Println(a);
    } else {
      logs::Println(a, b);
    }
  };
  // The password argument is left empty to keep it out of the output.
  report(ConfigText(name, address, db_num, ""));
  if (sentinels.enabled()) {
    std::string list;
    for (const auto& a : sentinels.addresses) list += (list.empty() ? "" : ",") + a;
    report("redis primary " + sentinels.master_name + " named by sentinels", list);
  }

  // An empty db_num selects database 0.
  int db = 0;
  if (!db_num.empty()) {
    const auto r = std::from_chars(db_num.data(), db_num.data() + db_num.size(), db);
    // The end-pointer test rejects trailing text: "3x" parses as 3 but stops at x. "-1" parses
    // completely and fails the sign test.
    if (r.ec != std::errc() || r.ptr != db_num.data() + db_num.size() || db < 0) {
      report("failed to init redis", "invalid dbNum " + db_num);
      return;
    }
  }
  // Held in a local until the PING succeeds, so an early return discards the connection and leaves
  // redis_ null.
  auto redis = std::make_unique<Redis>(address, password, db, kRedisTimeout, sentinels);
  std::string err;
  const auto pong = redis->Command({"PING"}, &err);
  if (!pong || pong->is_error()) {
    report("failed to init redis", pong ? pong->str : err);
    return;
  }
  redis_ = std::move(redis);
}

bool RecordCache::Put(const std::string& key, const std::string& value, std::string* error) {
  if (!redis_) {
    if (error) *error = "cache " + name_ + " is not open";
    return false;
  }
  std::string err;
  // SETEX replaces any earlier value and restarts the lifetime in the same command.
  const auto r = redis_->Command({"SETEX", RedisKey(key), std::to_string(kLifetimeSeconds), value}, &err);
  if (!r || r->is_error()) {
    if (error) *error = r ? r->str : err;
    return false;
  }
  return true;
}

// Folds kMissing and kUnreachable into one empty result; use Find where the difference matters.
std::optional<std::string> RecordCache::GetIfExists(const std::string& key) {
  std::string value;
  if (Find(key, &value) != Lookup::kFound) return std::nullopt;
  return value;
}

RecordCache::Lookup RecordCache::Find(const std::string& key, std::string* value) {
  if (!redis_) return Lookup::kUnreachable;
  const std::string k = RedisKey(key);
  const char* exists_argv[] = {"EXISTS", k.data()};
  const char* get_argv[] = {"GET", k.data()};
  // Explicit lengths let a key containing NUL bytes go out whole. The argv arrays point into k,
  // which must stay alive until SendArgv returns.
  const size_t exists_lens[] = {6, k.size()};
  const size_t get_lens[] = {3, k.size()};
  const auto r = redis_->SendArgv({{2, exists_argv, exists_lens}, {2, get_argv, get_lens}});
  if (!r) return Lookup::kUnreachable;
  const RedisReply& exists = (*r)[0];
  const RedisReply& got = (*r)[1];
  // An error reply means Redis could not answer (loading, no quorum, not allowed), except the one
  // that says the key holds another type: that key is there, but is no entry of this cache.
  const auto refused = [](const RedisReply& x) { return x.is_error() && x.str.rfind("WRONGTYPE", 0) != 0; };
  // For a key holding a hash, EXISTS gives 1 and GET gives WRONGTYPE: that passes here and ends as
  // kMissing at the string test below. A LOADING reply stops here as kUnreachable.
  if (refused(exists) || refused(got)) return Lookup::kUnreachable;
  if (exists.type != REDIS_REPLY_INTEGER || exists.integer <= 0) return Lookup::kMissing;
  if (got.type != REDIS_REPLY_STRING) return Lookup::kMissing;  // expired between the two, or not text
  *value = got.str;
  return Lookup::kFound;
}

// The outcome is not reported; if the command fails, the entry can stay readable until its
// lifetime ends.
void RecordCache::Delete(const std::string& key) {
  if (redis_) redis_->Command({"DEL", RedisKey(key)});
}

namespace {

// INCR with a lifetime for a counter that has none, in one step on the server: a window can
// neither be reset by a later count nor be left without an end.
constexpr const char* kCountUpScript =
    "local n = redis.call('INCR', KEYS[1]) "
    "if redis.call('TTL', KEYS[1]) < 0 then redis.call('EXPIRE', KEYS[1], ARGV[1]) end "
    "return n";

}  // namespace

// With seconds = 60, the first count returns 1 and starts a 60-second window; a second one 20
// seconds later returns 2 and leaves the remaining 40 alone. Each script is atomic, but the batch
// is not: an absent result can follow after some keys were already raised.
std::optional<std::vector<long long>> RecordCache::CountUp(const std::vector<std::string>& keys, int seconds) {
  if (!redis_) return std::nullopt;
  std::vector<std::vector<std::string>> commands;
  for (const auto& k : keys) commands.push_back({"EVAL", kCountUpScript, "1", RedisKey(k), std::to_string(seconds)});
  const auto replies = redis_->Pipeline(commands);
  if (!replies || replies->size() != keys.size()) return std::nullopt;
  std::vector<long long> out;
  for (const auto& r : *replies) {
    // One bad reply discards the whole result, since a shorter list would no longer line up with
    // keys.
    if (r.type != REDIS_REPLY_INTEGER) return std::nullopt;
    out.push_back(r.integer);
  }
  return out;
}

// Only reads, so it neither starts nor extends a window.
std::optional<std::vector<long long>> RecordCache::Counts(const std::vector<std::string>& keys) {
  if (!redis_) return std::nullopt;
  std::vector<std::vector<std::string>> commands;
  for (const auto& k : keys) commands.push_back({"GET", RedisKey(k)});
  const auto replies = redis_->Pipeline(commands);
  if (!replies || replies->size() != keys.size()) return std::nullopt;
  std::vector<long long> out;
  for (const auto& r : *replies) {
    if (r.is_nil()) {
      out.push_back(0);
    } else if (r.type == REDIS_REPLY_STRING) {
      long long v = 0;
      const auto res = std::from_chars(r.str.data(), r.str.data() + r.str.size(), v);
      // Text without a leading number, or one too large for long long, counts as 0.
      out.push_back(res.ec == std::errc() ? v : 0);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace cache
