// Fair share under contention, each part run against two server binaries in turn on the same data
// (a peer build given with --peer, e.g. one of the previous release, and this one; without it only this one), with ratios:
//
//   . .run/env && build/bench_fair_share_bench [--server build/kem_server] [--peer PATH|none]
//        [--port 8403] [--only login|exports|extract] [--exports 16] [--export-rows 100000]
//        [--pile 60] [--extract-rows 1500000]
//
// Both servers run with a MySQL pool of 20 connections (MysqlServer_MaxOpenConnections = 20) and
// defaults elsewhere, in a scratch directory (/tmp/kem_fair_share_bench/) against a fresh database
// kb_fair and Redis database 12, uploading exports to a local object store (build/oss_local).
//
// login    15 logins of unknown names and 15 of known names with a wrong password (one try per
//          name), interleaved: median of each and their ratio (target within 1.25x). Then 50 wrong
//          passwords for one name from 127.0.0.1, the right one from 127.0.0.1 (target: refused)
//          and from 127.0.0.2 (target: accepted).
// exports  16 PDF exports of a 100 000-row task (30 series) sent at once while /Device/List is
//          timed every 100 ms: answers by status (503 must carry Retry-After), total wall time
//          (target <= 1.2x the peer's), slowest list (target <= 250 ms).
// extract  one extraction of 1.5 million readings (30 loggers) into a task, and 1 s after it
//          started 60 more of the same task, while /Device/List is timed every 100 ms: how each of
//          the 60 was answered and when (target: "数据提取中,请稍后重试!" within 1.5 s), slowest list
//          (target <= 250 ms). Requests still unanswered after 45 s count as "no answer".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/account_model.h"
#include "app/startup.h"
#include "cache/redis.h"
#include "db/mapper.h"
#include "device/device_class_model.h"
#include "device/device_data_model.h"
#include "device/device_model.h"
#include "report/pdf_font.h"
#include "support/oss_process.h"
#include "support/test_env.h"
#include "task/task_data_model.h"
#include "util/json.h"
#include "util/random.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs the same load against one or two server binaries, one after the other on one port, and
// prints their figures side by side. RunAll carries each binary through start, logins for the
// tokens, the selected parts and stop; the fixtures are created once, through the first server,
// and handed to the second run. The load parts send blocking requests from plain threads while a
// ListProbe samples the device list, and Summarise turns those samples into percentiles. A set-up
// failure ends the whole program through Die, whereas a failed request inside a part is counted
// and printed.
constexpr const char* kSystemTitleFont = "/usr/share/fonts/truetype/arphic-gkai00mp/gkai00mp.ttf";
constexpr const char* kSystemTableFont = "/usr/share/fonts/truetype/arphic-gbsn00lp/gbsn00lp.ttf";
constexpr const char* kAk = "fair-ak";
constexpr const char* kSk = "fair-sk";
constexpr const char* kBucket = "kem";
// Compared byte for byte with the Msg of an answer in ExtractionPile, so it has to stay identical
// to the text the server sends; any difference moves busy answers out of the busy timing.
constexpr const char* kBusy = "数据提取中,请稍后重试!";

// Being noreturn lets Start end in a Die call without a return statement after it.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "fair_share_bench: %s\n", what.c_str());
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the vector by value because it sorts, so the caller keeps its order. The index is q times
// the size, rounded down: 15 values at 0.5 give index 7, the middle one.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The clamp to the last element matters for q = 1.0, where the product equals the size and would
  // index one past the end.
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

struct Options {
  std::string server = "build/kem_server";
  std::string peer = "none";
  int port = 8403;
  std::string only;
  int exports = 16, export_rows = 100000, pile = 60, extract_rows = 1500000;
};

// ---- HTTP, one request per connection -----------------------------------------------------------

struct Reply {
  int status = 0;  // 0: no answer within the timeout
  std::string head, body;
  double ms = 0;
  // Returns the value of a header without its leading spaces, or an empty string when the header
  // is absent. Callers therefore treat an absent header and an empty one alike.
  std::string Header(const std::string& name) const {
    // The leading line break ties the match to the start of a header line, so the name cannot
    // match in the middle of another header. The first header is found too, since the status line
    // ends in a line break.
    const std::string key = "\r\n" + name + ":";
    auto at = std::search(head.begin(), head.end(), key.begin(), key.end(),
                          [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    if (at == head.end()) return "";
    size_t from = static_cast<size_t>(at - head.begin()) + key.size();
    const size_t end = head.find("\r\n", from);
    while (from < head.size() && head[from] == ' ') ++from;
    // Post cuts head off before the blank line, so the last header has no line break after it; in
    // that case the value runs to the end of head.
    return head.substr(from, end == std::string::npos ? std::string::npos : end - from);
  }
};

// Opens a blocking TCP connection to the loopback address and returns its descriptor, which the
// caller must close, or -1 on failure. A non-null source sets the local address, so that the
// server sees the request coming from, say, 127.0.0.2.
int Connect(int port, const char* source) {
  // Close-on-exec keeps this descriptor from leaking into a server binary started later by fork
  // and exec.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (source) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, source, &s.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends one form and reads until the server closes the connection, which the Connection: close
// header asks for. The clock starts before connecting, so ms covers connect, send and the whole
// body. The caller must have encoded the form already.
Reply Post(int port, const std::string& path, const std::string& form, int timeout_s = 120,
           const char* source = nullptr) {
  Reply r;
  const auto t0 = Clock::now();
  const int fd = Connect(port, source);
  if (fd < 0) return r;
  timeval tv{timeout_s, 0};
  // The limit applies to each recv separately, not to the whole exchange: an answer that keeps
  // trickling in can take longer than timeout_s in total.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(form.size()) + "\r\n\r\n" + form;
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return r;
  }
  std::string all;
  char buf[16384];
  // Ends on 0, when the peer has closed, as well as on -1, for an error or the receive timeout.
  // What arrived before that is still parsed below.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  close(fd);
  r.ms = Ms(Clock::now() - t0);
  const size_t end = all.find("\r\n\r\n");
  // "HTTP/1.1 200" is exactly 12 characters, so anything shorter cannot hold a status code. The
  // reply then keeps status 0, but its ms is already set.
  if (end == std::string::npos || all.size() < 12) return r;
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  // Skips the 9 characters of "HTTP/1.1 "; atoi stops at the space after the number.
  r.status = std::atoi(all.c_str() + 9);
  return r;
}

// Percent-encodes a form value byte by byte: a space becomes %20, and a multi-byte UTF-8 character
// becomes one escape per byte.
std::string Enc(const std::string& s) {
  std::string out;
  char hex[4];
  // The bytes must be unsigned: a negative char is not a valid argument for isalnum and would
  // print as more than two hex digits, which hex has no room for.
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Parses without exceptions. A body that is not JSON gives a discarded value, so callers check
// is_discarded() before they index into the result.
util::Json JsonOf(const Reply& r) { return util::Json::parse(r.body, nullptr, false); }

// /Device/List timed every 100 ms on its own thread until stopped.
class ListProbe {
 public:
  ListProbe(int port, const std::string& token) {
    // Started in the constructor body, after all members are initialised, because the thread uses
    // stop_, m_ and ms_ at once. It captures this, so the probe must stay where it is while the
    // thread runs.
    thread_ = std::thread([this, port, token] {
      while (!stop_) {
        const auto r = Post(port, "/Device/List", "User_tokey=" + token + "&page=1", 120);
        {
          std::lock_guard lk(m_);
          // A failed list is recorded as 1e9 ms instead of being dropped, so that a single failure
          // shows up as the maximum and cannot be mistaken for a fast answer.
          ms_.push_back(r.status == 200 ? r.ms : 1e9);
        }
        // The pause follows the answer, so the spacing of samples is the answer time plus 100 ms:
        // a list that takes 400 ms is sampled about twice a second.
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  // Must be called exactly once before the probe is destroyed, because destroying a joinable
  // std::thread terminates the program and a second join fails. It waits for the request in
  // progress; after the join nothing else touches ms_, so it is read without the lock.
  std::vector<double> Stop() {
    stop_ = true;
    thread_.join();
    return ms_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<double> ms_;
  std::thread thread_;
};

// ---- the servers ----------------------------------------------------------------------------------

struct Server {
  pid_t pid = -1;
};

// Writes the configuration, forks the binary with dir as its working directory and returns once
// the port accepts a connection. An early exit of the child or 30 seconds without a connection
// ends the bench.
Server Start(const Options& o, const std::string& binary, const core::Config& c, const std::string& oss_url,
             const fs::path& dir) {
  std::ofstream conf(dir / "conf" / "app.conf");
  conf << "appname = kem\nHTTPPort = " << o.port << "\nMysqlServer_UrlPort = " << c.MysqlServer_UrlPort
       << "\nMysqlServer_Database = " << c.MysqlServer_Database << "\nMysqlServer_Username = " << c.MysqlServer_Username
       << "\nMysqlServer_Password = " << c.MysqlServer_Password
       << "\nMysqlServer_MaxIdleConnections = 20\nMysqlServer_MaxOpenConnections = 20"
       << "\nRedis_address = " << c.Redis_address << "\nRedis_password = " << c.Redis_password
       << "\nRedis_dbNum = " << c.Redis_dbNum << "\nQiniu_AccessKey = " << kAk << "\nQiniu_SecretKey = " << kSk
       << "\nQiniu_BUCKET = " << kBucket << "\nQiniu_UcHost = " << oss_url << "\n";
  // Flushes the file before the fork, so the server cannot read a half-written configuration.
  conf.close();
  // Without this check the readiness loop below could connect to some other server on the port and
  // the bench would measure that one.
  if (const int fd = Connect(o.port, nullptr); fd >= 0) {
    close(fd);
    Die("port " + std::to_string(o.port) + " already answers");
  }
  // Resolved before the fork, because the child changes its directory and a relative path such as
  // build/kem_server would no longer be found there.
  const std::string path = fs::absolute(binary).string();
  Server s;
  s.pid = fork();
  if (s.pid < 0) Die("fork");
  if (s.pid == 0) {
    // The child leaves with _exit on failure, so that it does not run the parent's exit handlers
    // or flush a copy of its buffered output. The parent notices through waitpid.
    if (chdir(dir.c_str()) != 0) _exit(126);
    // Opened for appending, so with a peer the output of both servers ends up in the same file,
    // the peer's first.
    const int log = open("server.out", O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // Raises the soft descriptor limit to the hard one; the limit is kept across exec and so
    // applies to the server.
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    int status = 0;
    // Tells a crash at start-up from a slow start: the bench stops at once instead of waiting out
    // the 30 seconds.
    if (waitpid(s.pid, &status, WNOHANG) == s.pid) Die("the server exited; see " + (dir / "server.out").string());
    if (const int fd = Connect(o.port, nullptr); fd >= 0) {
      close(fd);
      return s;
    }
  }
  Die("the server does not answer");
}

// Asks the server to finish and gives it 35 seconds before killing it. Both paths reap the child,
// so the process is gone when this returns and the next Start can take over the port.
void Stop(Server& s) {
  // This guard is essential: kill with pid -1, the default in Server, would signal every process
  // this user may signal, and pid 0 the bench's own process group.
  if (s.pid <= 0) return;
  kill(s.pid, SIGTERM);
  int status = 0;
  for (auto until = Clock::now() + 35s; Clock::now() < until; std::this_thread::sleep_for(50ms))
    if (waitpid(s.pid, &status, WNOHANG) == s.pid) return;
  kill(s.pid, SIGKILL);
  waitpid(s.pid, &status, 0);
}

// ---- fixtures ---------------------------------------------------------------------------------------

struct Fixture {
  std::string export_task, extract_task, sn_list;
  int extract_class = 1;
  std::vector<std::string> known_names;  // administrators for the timing of wrong passwords
};

// Logs in and returns the token from Data. Any other Code than 200 ends the run, since the parts
// would otherwise measure refusals.
std::string Token(int port, const std::string& route, const std::string& name, const std::string& pass) {
  const auto j = JsonOf(Post(port, route, "kem_username=" + Enc(name) + "&kem_password=" + Enc(pass)));
  if (j.is_discarded() || j["Code"] != 200) Die("login of " + name + " failed");
  return j["Data"].get<std::string>();
}

// Accounts, loggers and rows; needs a server that synced the schema (for /Task/Add).
Fixture MakeFixture(app::Context& ctx, const Options& o) {
  Fixture f;
  auto add_admin = [&](const std::string& name) {
    account::Admin a;
    a.T_uuid = util::NewUuid();
    a.T_name = a.T_user = name;
    a.T_pass = account::HashPassword("right-pw");
    a.T_State = 1;
    if (!db::Insert(ctx.db(), account::AdminTable(), a)) Die("admin insert");
  };
  add_admin("fair_admin");
  // Logins indexes known_names from 0 to 14, so this count has to match its loop.
  for (int i = 0; i < 15; ++i) {
    f.known_names.push_back("known_" + std::to_string(i));
    add_admin(f.known_names.back());
  }
  add_admin("guessed");
  account::User u;
  u.T_name = u.T_user = "fair_user";
  u.T_pass = account::HashPassword("right-pw");
  u.T_State = 1;
  if (!account::Add_User(*ctx.locks, ctx.config.MysqlServer_Database, u)) Die("user insert");
  for (int i = 0; i < 1000; ++i) {
    device::Device d;
    d.T_sn = "FAIR" + std::to_string(100000 + i);
    d.T_MSISDN = "1390000" + std::to_string(1000 + i);
    d.T_State = 1;
    if (!db::Insert(ctx.db(), device::DeviceTable(), d)) Die("device insert");
  }
  const std::string admin = Token(o.port, "/Login_Admin_verification", "fair_admin", "right-pw");
  auto add_task = [&](const std::string& name) {
    // Tasks are added through the server rather than by a direct insert, and the export rows below
    // go into the table named after the returned id, so this has to come before them.
    const auto j = JsonOf(Post(o.port, "/Task/Add", "User_tokey=" + admin + "&T_name=" + Enc(name) + "&T_uuid=" + u.T_uuid));
    if (j.is_discarded() || j["Code"] != 200) Die("task add");
    return j["Data"].get<std::string>();
  };
  f.export_task = add_task("export");
  f.extract_task = add_task("extract");

  // The export task: rows in 30 series, one a minute.
  const int per = (o.export_rows + 29) / 30;
  for (int s = 0; s < 30; ++s) {
    const std::string sn = "SN" + std::to_string(1000 + s);
    f.sn_list += (f.sn_list.empty() ? "" : ",") + sn;
    const int n = std::min(per, o.export_rows - s * per);
    // With few rows the later series have nothing left: 40 rows give 2 per series, so the 21st
    // gets n = 0 and the loop ends.
    if (n <= 0) break;
    // Generated inside the database: seq_1_to_N is a virtual table of MariaDB's Sequence engine
    // with the numbers 1 to N, so one statement fills a series. Its name and the task's table name
    // cannot be bound as parameters and are joined into the text. Temperatures run from -20.0 to
    // 19.9, humidity from 40.0 to 69.9.
    if (!db::Exec(ctx.db(),
                  "INSERT INTO `" + std::string(task::kTaskDataPrefix) + f.export_task +
                      "` (t_sn, t_id, t_t, t_rh, t_time) SELECT ?, ?, (seq % 400) * 0.1 - 20, 40 + (seq % 300) * 0.1, "
                      "TIMESTAMP'2022-03-01 00:00:00' + INTERVAL seq MINUTE FROM seq_1_to_" + std::to_string(n),
                  {sn, int64_t{s + 1}}))
      Die("export rows");
  }
  // The extraction's loggers: 30 reading tables, members of one class.
  const int per_logger = (o.extract_rows + 29) / 30;
  for (int s = 0; s < 30; ++s) {
    const std::string sn = "EX" + std::to_string(1000 + s);
    // Clears a table of the same name first, so the readings counted are only those inserted here.
    db::Exec(ctx.db(), "DROP TABLE IF EXISTS `Z_DeviceData_" + sn + "`", {});
    if (!device::CREATE_DeviceData(ctx.db(), sn)) Die("reading table");
    if (!db::Exec(ctx.db(),
                  "INSERT INTO `Z_DeviceData_" + sn + "` (t_id, t_t, t_rh, t_time) SELECT 1, (seq % 400) * 0.1 - 20, "
                      "50, TIMESTAMP'2022-01-01 00:00:00' + INTERVAL seq MINUTE FROM seq_1_to_" +
                      std::to_string(per_logger),
                  {}))
      Die("readings");
    device::DeviceClassList m;
    m.T_class = f.extract_class;
    m.T_sn = sn;
    m.T_id = s + 1;
    m.T_State = 1;
    if (!db::Insert(ctx.db(), device::DeviceClassListTable(), m)) Die("class member");
  }
  return f;
}

// ---- the parts ----------------------------------------------------------------------------------------

struct LoginFigures {
  double unknown_ms = 0, wrong_ms = 0;
  int same_address = 0, other_address = 0;  // Code of the right password after 50 wrong ones
};

// Measures the two kinds of failed login in turn, so that a drift in machine load affects both
// medians alike. Each name is tried once per run, which keeps repeated failures for one name out
// of the timing.
LoginFigures Logins(const Options& o, const Fixture& f, const std::string& tag) {
  LoginFigures out;
  std::vector<double> unknown, wrong;
  for (int i = 0; i < 15; ++i) {
    // The tag makes the unknown names differ between the two servers.
    const std::string nobody = "nobody_" + tag + "_" + std::to_string(i);
    unknown.push_back(Post(o.port, "/Login_Admin_verification", "kem_username=" + nobody + "&kem_password=x").ms);
    wrong.push_back(
        Post(o.port, "/Login_Admin_verification", "kem_username=" + f.known_names[i] + "&kem_password=x").ms);
  }
  out.unknown_ms = Percentile(unknown, 0.5);
  out.wrong_ms = Percentile(wrong, 0.5);
  for (int i = 0; i < 50; ++i)
    Post(o.port, "/Login_Admin_verification", "kem_username=guessed&kem_password=wrong" + std::to_string(i));
  // Gives the Code of the JSON answer, or the HTTP status when the body is not JSON, so a refusal
  // in either form yields a number.
  const auto code = [](const Reply& r) {
    const auto j = JsonOf(r);
    return j.is_discarded() ? r.status : j["Code"].get<int>();
  };
  out.same_address = code(Post(o.port, "/Login_Admin_verification", "kem_username=guessed&kem_password=right-pw"));
  out.other_address =
      code(Post(o.port, "/Login_Admin_verification", "kem_username=guessed&kem_password=right-pw", 120, "127.0.0.2"));
  std::printf("  login medians: unknown name %.1f ms, known name wrong password %.1f ms (ratio %.2f)\n",
              out.unknown_ms, out.wrong_ms, out.wrong_ms > 0 ? out.unknown_ms / out.wrong_ms : 0.0);
  std::printf("  after 50 wrong passwords: right one from 127.0.0.1 -> Code %d, from 127.0.0.2 -> Code %d\n",
              out.same_address, out.other_address);
  return out;
}

struct LoadFigures {
  double wall_ms = 0, list_max = 0, list_p50 = 0, list_p99 = 0;
  size_t lists = 0;
  // Number of answers per description, such as "200 Code 200" or "503 without Retry-After"; the
  // map keeps the printout sorted.
  std::map<std::string, int> answers;
};

void PrintLoad(const char* what, const LoadFigures& l) {
  std::printf("  %s: wall %.0f ms; /Device/List x%zu p50 %.0f ms p99 %.0f ms max %.0f ms\n", what, l.wall_ms, l.lists,
              l.list_p50, l.list_p99, l.list_max);
  std::printf("    answers:");
  for (const auto& [k, n] : l.answers) std::printf("  [%s] x%d", k.c_str(), n);
  std::printf("\n");
}

void Summarise(LoadFigures& l, std::vector<double> lists) {
  l.lists = lists.size();
  l.list_p50 = Percentile(lists, 0.5);
  l.list_p99 = Percentile(lists, 0.99);
  // Failed lists come in as 1e9 ms, so a maximum of that size means a failure and not a measured
  // time.
  l.list_max = lists.empty() ? 0 : *std::max_element(lists.begin(), lists.end());
}

LoadFigures Exports(const Options& o, const Fixture& f, const std::string& admin, const std::string& user) {
  LoadFigures out;
  ListProbe probe(o.port, admin);
  // Lets the probe take its first samples before the load begins. They count in the percentiles as
  // well.
  std::this_thread::sleep_for(300ms);
  std::mutex m;
  std::vector<std::thread> clients;
  const auto t0 = Clock::now();
  for (int i = 0; i < o.exports; ++i)
    clients.emplace_back([&] {
      const auto r = Post(o.port, "/TaskData/Export_Data_PDF",
                          "User_tokey=" + user + "&T_task_id=" + f.export_task + "&T_sn_list=" + f.sn_list, 600);
      // The status alone does not tell success, since the application reports its own result as
      // Code inside a 200 answer; both therefore go into the key.
      std::string key = std::to_string(r.status);
      if (r.status == 200) {
        const auto j = JsonOf(r);
        key += j.is_discarded() ? " ?" : " Code " + std::to_string(j["Code"].get<int>());
      } else if (r.status == 503) {
        key += r.Header("Retry-After").empty() ? " without Retry-After" : " Retry-After " + r.Header("Retry-After");
      }
      // Taken only after the request is done, so the lock never holds back another client. It
      // guards answers, which all client threads share.
      std::lock_guard lk(m);
      ++out.answers[key];
    });
  for (auto& c : clients) c.join();
  out.wall_ms = Ms(Clock::now() - t0);
  // The probe is stopped after the last client has finished, so its samples cover the whole load.
  Summarise(out, probe.Stop());
  PrintLoad("16 PDF exports", out);
  return out;
}

// Starts one extraction, then sends the same form o.pile times on top of it. wall_ms covers the
// pile only, while the list samples go on until the first extraction has ended too.
LoadFigures ExtractionPile(const Options& o, const Fixture& f, const std::string& admin) {
  LoadFigures out;
  const std::string form = "User_tokey=" + admin + "&T_task_id=" + f.extract_task +
                           "&T_Class_id=" + std::to_string(f.extract_class) +
                           "&Time_start=2021-01-01 00:00:00&Time_end=2030-01-01 00:00:00";
  ListProbe probe(o.port, admin);
  // Written by the running thread and read only after running.join(), so it needs no lock.
  Reply first;
  std::thread running([&] { first = Post(o.port, "/TaskData/Extract_TaskData", form, 600); });
  // Gives the first extraction time to get going, so that the pile meets one already in progress.
  std::this_thread::sleep_for(1s);
  std::mutex m;
  std::vector<std::thread> pile;
  std::vector<double> busy_ms;
  const auto t0 = Clock::now();
  for (int i = 0; i < o.pile; ++i)
    pile.emplace_back([&] {
      const auto r = Post(o.port, "/TaskData/Extract_TaskData", form, 45);
      std::string key;
      if (r.status == 0) {
        key = "no answer in 45 s";
      } else if (r.status == 200) {
        const auto j = JsonOf(r);
        const std::string msg = j.is_discarded() ? "?" : j["Msg"].get<std::string>();
        key = "200 " + msg + (msg == kBusy ? (r.ms <= 1500 ? " within 1.5 s" : " after 1.5 s") : "");
        if (msg == kBusy) {
          // The inner block releases the lock before it is taken again below; std::mutex is not
          // recursive, so holding it until then would deadlock.
          std::lock_guard lk(m);
          busy_ms.push_back(r.ms);
        }
      } else {
        key = std::to_string(r.status) + (r.Header("Retry-After").empty() ? "" : " Retry-After " + r.Header("Retry-After"));
      }
      std::lock_guard lk(m);
      ++out.answers[key];
    });
  for (auto& t : pile) t.join();
  out.wall_ms = Ms(Clock::now() - t0);
  // Joined after wall_ms is taken, so the long extraction does not count towards the time of the
  // pile.
  running.join();
  Summarise(out, probe.Stop());
  PrintLoad("60 extractions on a running one", out);
  std::printf("    busy answers: p50 %.0f ms, max %.0f ms; the running extraction: %s in %.0f ms\n",
              Percentile(busy_ms, 0.5), busy_ms.empty() ? 0 : *std::max_element(busy_ms.begin(), busy_ms.end()),
              first.body.substr(0, 60).c_str(), first.ms);
  return out;
}

struct RunFigures {
  std::optional<LoginFigures> login;
  // Empty when --only left the part out; main prints no line for a part that did not run.
  std::optional<LoadFigures> exports, extract;
};

RunFigures RunAll(const Options& o, const std::string& binary, const core::Config& c, const std::string& oss_url,
                  const fs::path& dir, app::Context& ctx, std::optional<Fixture>& fixture, const std::string& tag) {
  std::printf("\n== %s (%s) ==\n", tag.c_str(), binary.c_str());
  std::fflush(stdout);
  // The server has to be up before MakeFixture, which logs in and adds tasks over HTTP. The second
  // call finds fixture filled and reuses its accounts, tasks and readings.
  Server s = Start(o, binary, c, oss_url, dir);
  if (!fixture) fixture = MakeFixture(ctx, o);
  RunFigures out;
  // Both tokens are fetched before the parts run, so the many wrong passwords sent by Logins
  // cannot get in the way. They are fetched per server because main empties the Redis database
  // between the runs.
  const std::string admin = Token(o.port, "/Login_Admin_verification", "fair_admin", "right-pw");
  const std::string user = Token(o.port, "/Login_verification", "fair_user", "right-pw");
  if (o.only.empty() || o.only == "login") out.login = Logins(o, *fixture, tag);
  if (o.only.empty() || o.only == "exports") out.exports = Exports(o, *fixture, admin, user);
  if (o.only.empty() || o.only == "extract") out.extract = ExtractionPile(o, *fixture, admin);
  Stop(s);
  return out;
}

// Returns 0 instead of dividing by zero, for instance when a peer figure is 0.
double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // An offset from the environment's port, 8400 giving 8403. The options are read afterwards, so
  // --port overrides it.
  if (const char* p = std::getenv("KEM_HTTP_PORT")) o.port = std::atoi(p) + 3;
  // Options come strictly in pairs of name and value; the loop condition guarantees that argv[i +
  // 1] exists.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--server") o.server = v;
    else if (k == "--peer") o.peer = v;
    else if (k == "--port") o.port = std::atoi(v.c_str());
    else if (k == "--only") o.only = v;
    else if (k == "--exports") o.exports = std::atoi(v.c_str());
    else if (k == "--export-rows") o.export_rows = std::atoi(v.c_str());
    else if (k == "--pile") o.pile = std::atoi(v.c_str());
    else if (k == "--extract-rows") o.extract_rows = std::atoi(v.c_str());
    else Die("unknown option " + k);
  }
  // Writing to a closed pipe or socket then returns an error instead of ending the process. An
  // ignored signal stays ignored across exec, so the servers started later inherit this.
  signal(SIGPIPE, SIG_IGN);
  if (!fs::exists(kSystemTitleFont) || !fs::exists(kSystemTableFont)) Die("report fonts not installed (scripts/bootstrap.sh)");
  // A peer path that does not exist is treated like "none": only this build runs and the summary
  // shows no comparison.
  const bool with_peer = o.peer != "none" && fs::exists(o.peer);

  const fs::path dir = fs::temp_directory_path() / "kem_fair_share_bench";
  // Removes what an earlier run left behind, including its server.out, before the directories are
  // built again.
  fs::remove_all(dir);
  fs::create_directories(dir / "conf");
  fs::create_directories(dir / "logs" / "Mqtt");
  fs::create_directories(dir / "ofile");
  fs::create_directories(dir / "static" / "fonts");
  fs::create_symlink(kSystemTitleFont, dir / report::kTitleFontFile);
  fs::create_symlink(kSystemTableFont, dir / report::kTableFontFile);
  // Lives until main returns, so both servers upload to the same store; its URL goes into each
  // server's configuration.
  testenv::OssLocalProcess oss(dir / "store", kAk, kSk, kBucket);
  if (!oss.error().empty()) Die(oss.error());

  const core::Config c = testenv::FreshConfig("kb_fair", 12);
  app::Context ctx;
  ctx.config = c;
  if (!app::OpenDatabase(ctx)) Die("open the bench database");
  std::optional<Fixture> fixture;

  std::optional<RunFigures> peer;
  if (with_peer) peer = RunAll(o, o.peer, c, oss.url(), dir, ctx, fixture, "peer");
  // A fresh Redis database for the second server: no tokens or failed-login counts of the first.
  cache::Redis(c.Redis_address, c.Redis_password, 12).Command({"FLUSHDB"});
  const RunFigures ours = RunAll(o, o.server, c, oss.url(), dir, ctx, fixture, "this build");

  std::printf("\n== summary (this build, peer, ratio) ==\n");
  if (ours.login) {
    std::printf("login unknown/known-wrong median ratio: %.2f (target 0.80..1.25)%s\n",
                Ratio(ours.login->unknown_ms, ours.login->wrong_ms),
                peer && peer->login ? (", peer " + std::to_string(Ratio(peer->login->unknown_ms, peer->login->wrong_ms))).c_str()
                                    : "");
    std::printf("right password after 50 wrong: same address Code %d (target refused), other address Code %d (target 200)\n",
                ours.login->same_address, ours.login->other_address);
  }
  // Two levels of absence: b is null when no peer ran, and *b is empty when the peer skipped this
  // part. In either case only this build's figures are printed.
  auto load_line = [&](const char* what, const std::optional<LoadFigures>& a, const std::optional<LoadFigures>* b) {
    if (!a) return;
    std::printf("%s: wall %.0f ms", what, a->wall_ms);
    if (b && *b) std::printf(" vs %.0f ms (x%.2f)", (*b)->wall_ms, Ratio(a->wall_ms, (*b)->wall_ms));
    std::printf("; slowest /Device/List %.0f ms", a->list_max);
    if (b && *b) std::printf(" vs %.0f ms (x%.2f)", (*b)->list_max, Ratio(a->list_max, (*b)->list_max));
    std::printf("\n");
  };
  load_line("16 PDF exports", ours.exports, peer ? &peer->exports : nullptr);
  load_line("extraction pile", ours.extract, peer ? &peer->extract : nullptr);
  return 0;
}
