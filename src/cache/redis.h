#pragma once
// A small pool of hiredis connections to one Redis server. Every call is one command with a
// bounded wait; a connection that fails is dropped and a new one is made on the next call, so a
// Redis that goes away slows nothing beyond the timeout and never crashes a request.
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

class Redis {
 public:
  Redis(std::string address, std::string password, int db,
        std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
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

 private:
  // The commands sent at once, their replies read in order.
  std::optional<std::vector<RedisReply>> Send(const Argv* commands, size_t count, std::string* error);
  std::optional<std::vector<RedisReply>> SendVectors(const std::vector<const std::vector<std::string>*>& commands,
                                                     std::string* error);
  redisContext* Take(std::string* error);
  void Give(redisContext* c, bool healthy);

  std::string host_;
  int port_ = 6379;
  std::string password_;
  int db_ = 0;
  std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::vector<redisContext*> idle_;
  std::atomic<uint64_t> failures_{0};
};

}  // namespace cache
