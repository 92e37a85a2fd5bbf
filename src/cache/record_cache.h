#pragma once
// A named cache in Redis: entry k of the cache named N is the Redis key "N:k". Entries are texts
// (a record's JSON or a plain value) kept 24 hours from their last put.
//
// A cache that failed to open at start-up stays closed for the life of the process: every get
// misses and every put and delete is skipped, so callers fall back to the database.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/redis.h"

namespace cache {

inline constexpr int kLifetimeSeconds = 86400;

class RecordCache {
 public:
  RecordCache() = default;
  // Reports the configuration text (password left empty) through report and connects; on failure
  // reports "failed to init redis" and the error the same way and stays closed. With sentinels
  // enabled, address is not used: the primary is the one they name (reported as well).
  void Open(const std::string& name, const std::string& address, const std::string& db_num,
            const std::string& password, bool report_on_stdout, const Sentinels& sentinels = {});

  bool is_open() const { return redis_ != nullptr; }
  const std::string& name() const { return name_; }
  std::string RedisKey(const std::string& key) const { return name_ + ":" + key; }

  // SETEX with the 24-hour lifetime. False (cause in *error) when Redis failed or the cache is closed.
  bool Put(const std::string& key, const std::string& value, std::string* error = nullptr);
  // The value when the key exists: EXISTS and GET sent together, one round trip. Absent when
  // missing, on a Redis error, or when the cache is closed.
  std::optional<std::string> GetIfExists(const std::string& key);

  // What a lookup learnt: the entry, that Redis said there is none, or nothing (Redis could not be
  // asked: the cache is closed since start-up, the connection was refused, failed or timed out,
  // the sentinels name no primary yet, or Redis answered with an error such as LOADING or
  // MASTERDOWN). A key holding something else than text counts as no entry.
  enum class Lookup { kFound, kMissing, kUnreachable };
  // GetIfExists for callers that must tell a missing entry from a Redis they could not ask;
  // *value is set only for kFound.
  Lookup Find(const std::string& key, std::string* value);
  void Delete(const std::string& key);

  // Counters kept beside the entries (keys of this cache, plain integers, their own lifetime).
  // Adds 1 to each key and returns the new values in order; a counter that had no lifetime (a new
  // one) is given `seconds`, so each one counts over a window starting at its first count. Absent
  // on a Redis failure or when the cache is closed.
  std::optional<std::vector<long long>> CountUp(const std::vector<std::string>& keys, int seconds);
  // The counters' values in order (0 for a missing one); absent on a failure or when closed.
  std::optional<std::vector<long long>> Counts(const std::vector<std::string>& keys);
  // Commands of this cache that could not reach Redis (0 for a closed cache).
  uint64_t failures() const { return redis_ ? redis_->failures() : 0; }
  // Times the sentinels named a new primary to this cache (0 for a closed cache or a fixed address).
  uint64_t primary_changes() const { return redis_ ? redis_->primary_changes() : 0; }

  // The configuration text the cache is opened with; the password is filled only when asked.
  static std::string ConfigText(const std::string& name, const std::string& address,
                                const std::string& db_num, const std::string& password);

 private:
  std::string name_;
  std::unique_ptr<Redis> redis_;
};

}  // namespace cache
