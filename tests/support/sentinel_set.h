#pragma once
// A Redis primary, one replica and three sentinels (Debian's redis-server and redis-sentinel) as
// child processes of a test, on loopback ports, each with its own configuration file and log in a
// directory of the set. Every process is started and stopped by its pid; the destructor stops
// whatever still runs and removes the directory, also when the test failed half way.
//
// Ports: five consecutive ones from the first free block of KEM_SENTINEL_PORTS (default 16300) up
// to 100 above it, all below the kernel's ephemeral range.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cache/redis.h"

namespace testenv {

class SentinelSet {
 public:
  // Starts everything and waits until the replica is in sync and every sentinel knows the primary,
  // the replica and the two other sentinels; error() says what did not come up.
  SentinelSet(const std::string& master_name, const std::string& password);
  ~SentinelSet();
  SentinelSet(const SentinelSet&) = delete;
  SentinelSet& operator=(const SentinelSet&) = delete;

  const std::string& error() const { return error_; }
  const std::string& master_name() const { return master_name_; }
  int primary_port() const { return ports_[0]; }
  int replica_port() const { return ports_[1]; }
  // "127.0.0.1:p1,127.0.0.1:p2,127.0.0.1:p3", the form of the Redis_sentinels setting.
  std::string sentinel_list() const;

  // The server on port as a plain client (fixed address, the set's password).
  cache::Redis Node(int port) const;
  // The port the first answering sentinel names for the primary, if any does.
  std::optional<int> NamedPrimaryPort() const;

  // SIGKILL to the first primary; it is not restarted.
  void KillPrimary();
  // SIGSTOP to the first primary (it keeps its connections but answers nothing, so clients time
  // out), and SIGCONT. The sentinels fail over as for a dead primary after a second; the stopped
  // one comes back as their replica. A paused primary is resumed before the set is stopped.
  void PausePrimary();
  void ResumePrimary();

 private:
  struct Child {
    pid_t pid = -1;
    std::string name;
  };
  bool Spawn(const std::string& name, const std::vector<std::string>& args);
  bool WaitUntil(const std::string& what, std::chrono::seconds limit, const std::function<bool()>& ready);
  void Stop(Child& c);

  std::string master_name_, password_;
  std::filesystem::path dir_;
  std::vector<int> ports_;  // primary, replica, three sentinels
  std::vector<Child> children_;
  std::string error_;
};

}  // namespace testenv
