#pragma once
// A small pool of hiredis connections to one Redis server. Every call is one command with a
// bounded wait; a connection that fails is dropped and a new one is made on the next call, so a
// Redis that goes away slows nothing beyond the timeout and never crashes a request.
//
// With a Sentinel set the server is the primary the sentinels name: they are asked before the
// first connection, and again after a connection failure or a READONLY reply (the primary was
// demoted to a replica). When the answer names another server, the pooled connections are dropped
// and the failed commands are sent once more to the new primary, so they must be safe to repeat
// (the service's SETEX, GET, EXISTS, DEL and PING are). A healthy primary costs nothing extra: the
// sentinels are asked only after an error.
#include <hiredis.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cache {

struct RedisReply {
  int type = 0;  // REDIS_REPLY_*
  long long integer = 0;
  std::string str;  // STRING, STATUS and ERROR replies
  bool is_nil() const { return type == REDIS_REPLY_NIL; }
  bool is_error() const { return type == REDIS_REPLY_ERROR; }
};

// The sentinels that name the primary; none (or no name) keeps the client on its fixed address.
struct Sentinels {
  std::vector<std::string> addresses;  // host:port of each sentinel, asked in turn
  std::string master_name;             // the name they monitor the primary under
  bool enabled() const { return !addresses.empty() && !master_name.empty(); }
};

// From the settings' texts: a comma-separated host:port list (blanks around items ignored, empty
// items skipped) and the primary's name.
Sentinels ParseSentinels(const std::string& list, const std::string& master_name);

// Connect and command bound of the service's clients.
inline constexpr std::chrono::milliseconds kRedisTimeout{2000};

class Redis {
 public:
  // address is used when sentinels is not enabled; the password and db apply to the primary (the
  // sentinels are asked without a password).
  Redis(std::string address, std::string password, int db,
        std::chrono::milliseconds timeout = kRedisTimeout, Sentinels sentinels = {});
  ~Redis();
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;

  // One command; absent when Redis cannot be reached or the connection failed (cause in *error).
  std::optional<RedisReply> Command(const std::vector<std::string>& args, std::string* error = nullptr);
  // Several commands sent at once and their replies read in order (one round trip); absent as a
  // whole when the connection failed part way.
  std::optional<std::vector<RedisReply>> Pipeline(const std::vector<std::vector<std::string>>& commands,
                                                  std::string* error = nullptr);
  // One command as hiredis takes it: argc texts and their lengths, none copied.
  struct Argv {
    int argc;
    const char* const* argv;
    const size_t* lens;
  };
  // Pipeline without building string vectors.
  std::optional<std::vector<RedisReply>> SendArgv(std::initializer_list<Argv> commands, std::string* error = nullptr);
  // Commands that could not reach Redis (no connection, or the connection failed), ever.
  uint64_t failures() const { return failures_.load(std::memory_order_relaxed); }
  // Times the sentinels named a primary other than the one in use (the first answer included).
  uint64_t primary_changes() const { return primary_changes_.load(std::memory_order_relaxed); }

 private:
  struct Address {
    std::string host;  // empty: not known yet (sentinels not asked, or none answered)
    int port = 0;
    bool operator==(const Address&) const = default;
  };

  // The commands sent at once, their replies read in order; failures counted once per call.
  std::optional<std::vector<RedisReply>> Send(const Argv* commands, size_t count, std::string* error);
  // One try of Send against the current server. *used is the server tried; *lost is set when it
  // could not be reached, or answered READONLY with a Sentinel set (the connection is then dropped).
  std::optional<std::vector<RedisReply>> Exchange(const Argv* commands, size_t count, std::string* error,
                                                  Address* used, bool* lost);
  std::optional<std::vector<RedisReply>> SendVectors(const std::vector<const std::vector<std::string>*>& commands,
                                                     std::string* error);
  redisContext* Take(std::string* error, Address* used);
  void Give(redisContext* c, bool healthy);
  // Asks the sentinels (one caller at a time, at most every kAskInterval) after failed went wrong;
  // true when the primary in use now differs from failed and is known, so a retry makes sense.
  bool FollowPrimary(const Address& failed);
  // The first sentinel's answer that names the primary; the answering sentinel moves to the front.
  std::optional<Address> AskSentinels(std::string* error);

  Address primary_;  // guarded by mu_ with a Sentinel set; fixed otherwise
  std::string password_;
  int db_ = 0;
  std::chrono::milliseconds timeout_;
  const bool follow_;    // the primary is the one the sentinels name
  Sentinels sentinels_;  // order guarded by ask_mu_
  std::mutex mu_;
  std::vector<redisContext*> idle_;
  std::mutex ask_mu_;
  std::chrono::steady_clock::time_point last_ask_;  // guarded by ask_mu_
  bool asked_ = false;                               // guarded by ask_mu_
  std::string last_ask_error_;                       // guarded by ask_mu_; logged when it changes
  std::atomic<uint64_t> failures_{0};
  std::atomic<uint64_t> primary_changes_{0};
};

}  // namespace cache
