// deploy/: the systemd unit passes systemd-analyze verify (when the tool is present), and the
// nginx site forwards with keep-alive and the service's body limit.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs cmd through the shell; its exit status and everything it printed.
int RunShell(const std::string& cmd, std::string* out) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Deploy, UnitFileVerifies) {
  std::string ignored;
  if (RunShell("command -v systemd-analyze", &ignored) != 0) GTEST_SKIP() << "systemd-analyze is not installed";

  std::string unit = ReadFile(std::string(KEM_SOURCE_DIR) + "/deploy/kem_server.service");
  ASSERT_FALSE(unit.empty());
  for (const char* key : {"User=", "WorkingDirectory=", "Restart=on-failure", "LimitNOFILE=", "ProtectSystem=",
                          "PrivateTmp=yes", "NoNewPrivileges=yes", "ExecStart="})
    EXPECT_NE(unit.find(std::string("\n") + key), std::string::npos) << key;

  // verify also checks that ExecStart names an executable: point it at the binary just built.
  unit = std::regex_replace(unit, std::regex("ExecStart=\\S+"), "ExecStart=" + std::string(KEM_BINARY_DIR) + "/kem_server");
  const auto dir = std::filesystem::temp_directory_path() / ("kem_unit_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "kem_server.service";
  std::ofstream(path) << unit;

  std::string out;
  const int rc = RunShell("systemd-analyze verify '" + path.string() + "'", &out);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0) << out;
  // Unknown keys and bad values are only warnings: none may concern our unit.
  EXPECT_EQ(out.find("kem_server.service"), std::string::npos) << out;
}

TEST(Deploy, NginxSiteMatchesTheService) {
  const std::string conf = ReadFile(std::string(KEM_SOURCE_DIR) + "/deploy/nginx.conf");
  ASSERT_FALSE(conf.empty());
  // One line per property that the service relies on.
  for (const char* want : {"client_max_body_size 32m;", "keepalive ", "proxy_http_version 1.1;",
                           "proxy_set_header Connection \"\";", "ssl_certificate ", "ssl_certificate_key ",
                           "proxy_pass http://kem_server;",
                           "proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;"})
    EXPECT_NE(conf.find(want), std::string::npos) << want;
  // The production steps trust the proxy's X-Forwarded-For, so failed logins are counted per client.
  const std::string readme = ReadFile(std::string(KEM_SOURCE_DIR) + "/README.md");
  EXPECT_NE(readme.find("HTTPTrustedProxies = 127.0.0.1"), std::string::npos);
  // Braces balance (a cheap structural check where nginx itself is not installed).
  int depth = 0;
  for (char c : conf) {
    depth += c == '{' ? 1 : c == '}' ? -1 : 0;
    ASSERT_GE(depth, 0);
  }
  EXPECT_EQ(depth, 0);
}

}  // namespace
