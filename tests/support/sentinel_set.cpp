/*
 * Runs a small replicated Redis with fail-over as child processes. The constructor picks ports,
 * writes configuration files and spawns the primary, then the replica, and the sentinels once the
 * replica is in sync; ports_ and children_ keep that order, and the other methods index them by
 * it. A failed port search, spawn or wait puts its cause in error_ and the constructor returns
 * early, so callers check error() before they use the set. A child's pid of -1 means it has been
 * reaped and must not be signalled.
 */
#include "support/sentinel_set.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testenv {
namespace {

namespace fs = std::filesystem;

// Probes by binding on loopback. The socket never listens, so closing it frees the port at once;
// the answer holds only for the moment of the call.
bool PortFree(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const int on = 1;  // as the servers bind: a port a stopped set left in TIME_WAIT is free
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string Tail(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::string out;
  // Comparing before subtracting keeps the unsigned index from wrapping on short files: 20 lines
  // start at index 5, 10 lines at 0.
  for (size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

// The value of field in an INFO text ("field:value" lines).
std::string InfoField(const std::string& info, const std::string& field) {
  std::istringstream in(info);
  for (std::string l; std::getline(in, l);) {
    // Redis ends INFO lines with CR LF and getline strips only the LF; left in, the CR would make
    // "up" compare unequal.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    // Searching backwards from position 0 matches a prefix only, and the colon rules out longer
    // field names. For "master_link_status:up" the field has 18 characters, so the value starts at
    // 19.
    if (l.rfind(field + ":", 0) == 0) return l.substr(field.size() + 1);
  }
  return "";
}

}  // namespace

// Failures return instead of throwing, so the object counts as constructed and its destructor
// still stops the children already started.
SentinelSet::SentinelSet(const std::string& master_name, const std::string& password)
    : master_name_(master_name), password_(password) {
  int base = 16300;
  if (const char* e = std::getenv("KEM_SENTINEL_PORTS")) base = std::atoi(e);
  // Blocks do not overlap: from 16300 the candidates are 16300, 16305 and so on up to 16395. If
  // 16302 is taken, the search moves on to 16305.
  for (int b = base; b + 5 <= base + 100 && ports_.empty(); b += 5) {
    bool free = true;
    for (int p = b; p < b + 5 && free; ++p) free = PortFree(p);
    if (free)
      for (int p = b; p < b + 5; ++p) ports_.push_back(p);
  }
  if (ports_.empty()) {
    error_ = "no five free ports from " + std::to_string(base);
    return;
  }
  char tmpl[] = "/tmp/kem_sentinel_XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = "cannot make a directory under /tmp";
    return;
  }
  dir_ = tmpl;

  // Both nodes take the password and give it to their primary, since either may become a replica.
  auto node_conf = [&](const std::string& name, int port, const std::string& extra) {
    fs::create_directories(dir_ / name);
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // server reads it. The save and appendonly lines turn persistence off.
    std::ofstream(dir_ / (name + ".conf")) << "port " << port << "\nbind 127.0.0.1\nsave \"\"\nappendonly no\n"
                                           << "dir " << (dir_ / name).string() << "\nrequirepass \"" << password_
                                           << "\"\nmasterauth \"" << password_ << "\"\n" << extra;
  };
  node_conf("primary", ports_[0], "");
  node_conf("replica", ports_[1], "replicaof 127.0.0.1 " + std::to_string(ports_[0]) + "\n");
  // The primary must be spawned first, because KillPrimary, PausePrimary and ResumePrimary find it
  // as children_[0].
  if (!Spawn("primary", {"redis-server", (dir_ / "primary.conf").string()}) ||
      !Spawn("replica", {"redis-server", (dir_ / "replica.conf").string()}))
    return;
  if (!WaitUntil("the replica to be in sync", std::chrono::seconds(30), [&] {
        const auto info = Node(ports_[1]).Command({"INFO", "replication"});
        return info && InfoField(info->str, "master_link_status") == "up";
      }))
    return;

  // Sentinel rewrites its configuration file: one file each.
  for (int i = 0; i < 3; ++i) {
    const std::string name = "sentinel" + std::to_string(i + 1);
    fs::create_directories(dir_ / name);
    // The 2 closing the monitor line is the quorum: two of the three sentinels must agree that the
    // primary is down. The sentinels have no password of their own, so they are queried with an
    // empty one.
    std::ofstream(dir_ / (name + ".conf")) << "port " << ports_[2 + i] << "\nbind 127.0.0.1\n"
                                           << "dir " << (dir_ / name).string() << "\n"
                                           << "sentinel monitor " << master_name_ << " 127.0.0.1 " << ports_[0]
                                           << " 2\nsentinel auth-pass " << master_name_ << " \"" << password_
                                           << "\"\nsentinel down-after-milliseconds " << master_name_
                                           << " 1000\nsentinel failover-timeout " << master_name_ << " 5000\n";
    if (!Spawn(name, {"redis-sentinel", (dir_ / (name + ".conf")).string()})) return;
  }
  // Sentinels find the replica through the primary and each other through its hello channel.
  WaitUntil("every sentinel to know the replica and the two other sentinels", std::chrono::seconds(60), [&] {
    for (int i = 0; i < 3; ++i) {
      cache::Redis s("127.0.0.1:" + std::to_string(ports_[2 + i]), "", 0, std::chrono::milliseconds(500));
      const auto info = s.Command({"INFO", "sentinel"});
      if (!info) return false;
      const std::string m = InfoField(info->str, "master0");
      // The sentinels count includes the one being asked, so 3 means itself and both others.
      if (m.find("status=ok") == std::string::npos || m.find("slaves=1") == std::string::npos ||
          m.find("sentinels=3") == std::string::npos)
        return false;
    }
    return true;
  });
}

SentinelSet::~SentinelSet() {
  // Sentinels first, so that stopping the nodes starts no fail-over.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) Stop(*it);
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor. Setting
  // KEM_KEEP_CLUSTER_FILES to any value, even an empty one, keeps the logs.
  if (!dir_.empty() && !std::getenv("KEM_KEEP_CLUSTER_FILES")) fs::remove_all(dir_, ec);
}

std::string SentinelSet::sentinel_list() const {
  std::string out;
  for (size_t i = 2; i < ports_.size(); ++i) out += (out.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(ports_[i]);
  return out;
}

cache::Redis SentinelSet::Node(int port) const {
  return cache::Redis("127.0.0.1:" + std::to_string(port), password_, 0, std::chrono::milliseconds(1000));
}

// Takes the first usable answer without comparing sentinels, so during a fail-over it may still be
// the old port.
std::optional<int> SentinelSet::NamedPrimaryPort() const {
  for (size_t i = 2; i < ports_.size(); ++i) {
    cache::Redis s("127.0.0.1:" + std::to_string(ports_[i]), "", 0, std::chrono::milliseconds(500));
    const auto info = s.Command({"INFO", "sentinel"});
    if (!info) continue;
    const std::string m = InfoField(info->str, "master0");
    const auto at = m.find("address=");
    if (at == std::string::npos) continue;
    const auto colon = m.find(':', at);
    return std::atoi(m.c_str() + colon + 1);
  }
  return std::nullopt;
}

// Acts on the process started first, whatever its role is by now. Reaping it and clearing the pid
// makes Stop and WaitUntil pass over it, so a deliberate kill is not reported as an unexpected
// exit.
void SentinelSet::KillPrimary() {
  Child& c = children_.at(0);
  if (c.pid <= 0) return;
  kill(c.pid, SIGKILL);
  waitpid(c.pid, nullptr, 0);
  c.pid = -1;
}

void SentinelSet::PausePrimary() {
  if (children_.at(0).pid > 0) kill(children_[0].pid, SIGSTOP);
}

void SentinelSet::ResumePrimary() {
  if (children_.at(0).pid > 0) kill(children_[0].pid, SIGCONT);
}

bool SentinelSet::Spawn(const std::string& name, const std::vector<std::string>& args) {
  const std::string log = (dir_ / (name + ".log")).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open: stderr becomes a copy of stdout as already redirected to the log.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The argument vector needs writable, null-terminated strings that outlive the spawn call, hence
  // a local copy that is not resized once pointers into it are taken.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  c.name = name;
  // Success means only that the process started; one that exits soon after, for instance over its
  // configuration, is noticed by WaitUntil.
  const int rc = posix_spawnp(&c.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error_ = "cannot start " + args[0] + " (is it installed? scripts/bootstrap.sh)";
    return false;
  }
  children_.push_back(c);
  return true;
}

bool SentinelSet::WaitUntil(const std::string& what, std::chrono::seconds limit, const std::function<bool()>& ready) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    for (auto& c : children_) {
      int st = 0;
      // Without WUNTRACED, waitpid reports ended children only, so a paused primary is not
      // mistaken for an exited one.
      if (c.pid > 0 && waitpid(c.pid, &st, WNOHANG) == c.pid) {
        c.pid = -1;
        error_ = c.name + " exited while waiting for " + what + ":\n" + Tail(dir_ / (c.name + ".log"));
        return false;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  error_ = "gave up waiting for " + what + " after " + std::to_string(limit.count()) + " s";
  for (const auto& c : children_) error_ += "\n--- " + c.name + ".log\n" + Tail(dir_ / (c.name + ".log"));
  return false;
}

void SentinelSet::Stop(Child& c) {
  if (c.pid <= 0) return;
  kill(c.pid, SIGCONT);  // a stopped process would keep the terminate pending
  kill(c.pid, SIGTERM);
  // Allows about five seconds, 50 polls 100 ms apart, for an orderly exit before SIGKILL.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(c.pid, nullptr, WNOHANG) == c.pid) {
      c.pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(c.pid, SIGKILL);
  waitpid(c.pid, nullptr, 0);
  c.pid = -1;
}

}  // namespace testenv
