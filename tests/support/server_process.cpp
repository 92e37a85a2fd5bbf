/*
 * Runs kem_server as a separate process and talks to it over HTTP. The constructor picks a port,
 * writes the configuration and forks without waiting for the server, so WaitServing has to succeed
 * before requests can be relied on. Each request uses a client of its own, and the process's
 * output goes to a file that Output reads back. pid_ is set to -1 once the child is reaped, which
 * keeps the destructor from signalling a pid that is no longer its own.
 */
#include "support/server_process.h"

#include "util/json.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace testenv {

namespace fs = std::filesystem;

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, which makes the kernel choose a free one; getsockname then reads
  // it back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

ServerProcess::ServerProcess(const fs::path& dir, const core::Config& c, const std::string& store_url,
                             const std::string& store_ak, const std::string& store_sk, const std::string& bucket,
                             const std::string& extra_conf)
    : dir_(dir), port_(FreePort()) {
  fs::create_directories(dir / "conf");
  fs::create_directories(dir / "logs/Mqtt");
  std::ofstream(dir / "conf/app.conf") << "appname = kem_cluster\n"
                                       << "HTTPPort = " << port_ << "\n"
                                       << "MysqlServer_UrlPort = " << c.MysqlServer_UrlPort << "\n"
                                       << "MysqlServer_Database = " << c.MysqlServer_Database << "\n"
                                       << "MysqlServer_Username = " << c.MysqlServer_Username << "\n"
                                       << "MysqlServer_Password = \"" << c.MysqlServer_Password << "\"\n"
                                       << "MysqlServer_MaxIdleConnections = 4\n"
                                       << "MysqlServer_MaxOpenConnections = 16\n"
                                       << "Redis_address = " << c.Redis_address << "\n"
                                       << "Redis_password = \"" << c.Redis_password << "\"\n"
                                       << "Redis_dbNum = " << c.Redis_dbNum << "\n"
                                       << "Qiniu_AccessKey = " << store_ak << "\n"
                                       << "Qiniu_SecretKey = " << store_sk << "\n"
                                       << "Qiniu_BUCKET = " << bucket << "\n"
                                       << "Qiniu_UcHost = " << store_url << "\n"
                                       << extra_conf;
  const std::string binary = std::string(KEM_BINARY_DIR) + "/kem_server";
  const std::string out = (dir / "out.log").string();
  pid_ = fork();
  if (pid_ == 0) {
    // The child leaves through _exit on failure, so the test's exit handlers and buffered output
    // do not run a second time. 126 stands for a failed chdir, 127 for a failed exec.
    if (chdir(dir.c_str()) != 0) _exit(126);
    // Opened after the chdir, so dir has to be absolute for the log to land in it.
    FILE* f = std::fopen(out.c_str(), "w");
    if (f) {
      dup2(fileno(f), STDOUT_FILENO);
      dup2(fileno(f), STDERR_FILENO);
    }
    setenv("TZ", "Asia/Shanghai", 1);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waits without a time limit, so teardown lasts as long as the server takes to finish on
    // SIGTERM.
    waitpid(pid_, nullptr, 0);
  }
}

void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string ServerProcess::Output() const {
  std::ifstream f(dir_ / "out.log");
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool ServerProcess::WaitServing(std::string* why) {
  httplib::Client c("127.0.0.1", port_);
  c.set_connection_timeout(1, 0);
  // 1200 rounds with 50 ms pauses make 60 s, plus the time the requests take. Checking for an exit
  // in each round reports a failed start at once, with its output.
  for (int i = 0; i < 1200; ++i) {
    if (auto r = c.Get("/healthz"); r && r->status == 200) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      *why = "kem_server exited:\n" + Output();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *why = "kem_server did not serve within a minute";
  return false;
}

util::Json ServerProcess::Post(const std::string& path, const httplib::Params& params, const std::string& token) const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(300, 0);
  httplib::Params p = params;
  if (!token.empty()) p.emplace("User_tokey", token);
  auto r = c.Post(path.c_str(), p);
  if (!r) return util::Json::value_t::discarded;
  // The false turns parse exceptions off, so a body that is not JSON comes back as a discarded
  // value.
  return util::Json::parse(r->body, nullptr, false);
}

int ServerProcess::GetStatus(const std::string& path, std::string* body, int timeout_ms) const {
  httplib::Client c("127.0.0.1", port_);
  // The limit applies to connecting and to reading separately.
  c.set_connection_timeout(std::chrono::milliseconds(timeout_ms));
  c.set_read_timeout(std::chrono::milliseconds(timeout_ms));
  auto r = c.Get(path.c_str());
  if (!r) return 0;
  if (body) *body = r->body;
  return r->status;
}

}  // namespace testenv
