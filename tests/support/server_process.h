#pragma once
// The built kem_server binary as a child process in a working directory of its own (its own
// conf/app.conf, a free loopback port, its output in out.log), for tests of several instances.
#include <httplib.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "core/config.h"
#include "util/json.h"

namespace testenv {

// A free TCP port on 127.0.0.1 (free when asked; the caller binds it soon after).
int FreePort();

class ServerProcess {
 public:
  // Writes dir/conf/app.conf from c (database, Redis) with the object store at store_url, plus
  // extra_conf ("key = value" lines), and starts the binary there.
  ServerProcess(const std::filesystem::path& dir, const core::Config& c, const std::string& store_url,
                const std::string& store_ak, const std::string& store_sk, const std::string& bucket,
                const std::string& extra_conf = "");
  // SIGTERM and wait (unless killed already).
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until the process serves /healthz; false (with its output) when it exited instead.
  bool WaitServing(std::string* why);
  // SIGKILL, as a crash would end it, and reap it.
  void Kill();

  // POSTs a form (token as the User_tokey parameter) and parses the JSON reply (discarded JSON
  // when there is no reply or it is not JSON).
  util::Json Post(const std::string& path, const httplib::Params& params, const std::string& token = "") const;
  // The HTTP status of a GET (0 without an answer within timeout_ms), and its body in *body.
  int GetStatus(const std::string& path, std::string* body = nullptr, int timeout_ms = 5000) const;

  const std::filesystem::path& dir() const { return dir_; }
  int port() const { return port_; }
  // The process's output so far.
  std::string Output() const;

 private:
  std::filesystem::path dir_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace testenv
