// The HTTP front under load, next to a plain client doing the work a request cannot avoid.
//
//   . .run/env && build/bench_http_bench [--server build/kem_server] [--port 8402]
//        [--short 10] [--long 60] [--runs 3] [--conns 1,32,200] [--cores 2,all]
//        [--only paired|slow|flood|serve]
//
// Starts the given kem_server binary (any build) in a scratch working directory against a fresh
// database kb_http and Redis database 15 (the settings of .run/env), registers 1000 loggers and
// an administrator, and measures:
//
// paired   GET /Device/List?User_tokey=...&page=1 driven by wrk (-t2, --latency) at 1, 32 and 200
//          connections (short, short and long seconds), each run paired with a plain client:
//          the same number of threads, each with its own MySQL and Redis connection, sending in a
//          loop what the request sends: Redis EXISTS and GET of the token key, the administrator
//          read, the count and the page select of the device list (prepared once, executed per
//          loop, every row fetched). Three paired runs per level; both figures and the ratios.
//          The whole series runs once per CPU set of --cores (default "2,all"): both sides pinned to
//          the first 2 CPUs this process may use (the server started on them, so that it sizes
//          itself to them as on a 2-core machine; wrk under taskset; the plain client's threads),
//          then on every CPU. MariaDB and Redis are left where they run. A closing table puts the
//          median ratios of every CPU set side by side.
// slow     2000 idle connections and 500 that sent half a request head, held open while a fresh
//          client times 20 requests (new connection each); the server's RSS and descriptors
//          before, while they are open and after they closed.
// flood    200 logins at once (password checks), the server's peak RSS while they run, and the
//          time of one /Device/List sent during the flood.
//
// serve    only sets up and keeps the server running (prints the URL) until stopped: for profiling.
//
// Needs wrk on the PATH. Prints one table per part; the raw wrk output goes to the scratch
// directory (/tmp/kem_http_bench/).
#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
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
#include <iterator>
#include <map>
#include <tuple>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/account_model.h"
#include "app/startup.h"
#include "db/driver.h"
#include "db/mapper.h"
#include "device/device_model.h"
#include "support/test_env.h"
#include "util/json.h"
#include "util/random.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The server this run started last, stopped when the run gives up.
pid_t running_server = -1;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "http_bench: %s\n", what.c_str());
  if (running_server > 0) kill(running_server, SIGTERM);
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

struct Options {
  std::string server = "build/kem_server";
  int port = 0;
  int short_s = 10, long_s = 60, runs = 3;
  std::string only;
  std::vector<int> conns = {1, 32, 200};
  std::vector<int> cores = {2, 0};  // CPU sets of the paired runs: the first n usable CPUs, 0 = all
};

// ---- CPU sets --------------------------------------------------------------------------------------

// The CPUs this process may use, in order.
std::vector<int> UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) Die("sched_getaffinity");
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) out.push_back(i);
  return out;
}

struct Pinning {
  std::string name;  // "2 cores", "all 15 cores"
  std::string list;  // "0,1": for taskset -c
  cpu_set_t set;
};

// The first n usable CPUs (n <= 0 or beyond them: all).
Pinning MakePinning(const std::vector<int>& usable, int n) {
  Pinning p;
  CPU_ZERO(&p.set);
  const size_t take = n <= 0 ? usable.size() : std::min(usable.size(), static_cast<size_t>(n));
  for (size_t i = 0; i < take; ++i) {
    CPU_SET(usable[i], &p.set);
    p.list += (p.list.empty() ? "" : ",") + std::to_string(usable[i]);
  }
  p.name = (take == usable.size() ? "all " : "") + std::to_string(take) + (take == 1 ? " core" : " cores");
  return p;
}

// Pins the calling thread (and the threads it starts from now on) to set; the set it had before.
cpu_set_t PinThisThread(const cpu_set_t& set) {
  cpu_set_t before;
  CPU_ZERO(&before);
  sched_getaffinity(0, sizeof before, &before);
  if (sched_setaffinity(0, sizeof set, &set) != 0) Die("sched_setaffinity");
  return before;
}

// ---- the server under test --------------------------------------------------------------------

struct Server {
  pid_t pid = -1;
  int port = 0;

  long RssKiB() const { return StatusKiB("VmRSS:"); }
  long HwmKiB() const { return StatusKiB("VmHWM:"); }
  long StatusKiB(const std::string& key) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    return -1;
  }
  long OpenFds() const {
    std::error_code ec;
    long n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }
};

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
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

struct HttpReply {
  int status = 0;
  std::string head, body;
};

// One request on a new connection ("Connection: close"); status 0 when nothing came back.
HttpReply Request(int port, const std::string& method, const std::string& target,
                  const std::string& form = "") {
  HttpReply r;
  const int fd = Connect(port);
  if (fd < 0) return r;
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!form.empty())
    req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\n";
  req += "\r\n" + form;
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return r;
  }
  std::string all;
  char buf[16384];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  close(fd);
  const size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.size() < 12) return r;
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  r.status = std::atoi(all.c_str() + 9);
  return r;
}

std::string UrlEncode(const std::string& s) {
  std::string out;
  char hex[4];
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

// pin: the CPUs the server runs on (set before it starts, so that it counts only those); null
// leaves it unpinned.
Server StartServer(const Options& o, const core::Config& c, const fs::path& dir, const cpu_set_t* pin = nullptr) {
  fs::create_directories(dir / "conf");
  fs::create_directories(dir / "logs" / "Mqtt");
  fs::create_directories(dir / "ofile");
  std::ofstream conf(dir / "conf" / "app.conf");
  conf << "appname = kem\nHTTPPort = " << o.port << "\nMysqlServer_UrlPort = " << c.MysqlServer_UrlPort
       << "\nMysqlServer_Database = " << c.MysqlServer_Database
       << "\nMysqlServer_Username = " << c.MysqlServer_Username
       << "\nMysqlServer_Password = " << c.MysqlServer_Password
       << "\nMysqlServer_MaxIdleConnections = 32\nMysqlServer_MaxOpenConnections = 64"
       << "\nRedis_address = " << c.Redis_address << "\nRedis_password = " << c.Redis_password
       << "\nRedis_dbNum = " << c.Redis_dbNum << "\n";
  conf.close();

  const std::string binary = fs::absolute(o.server).string();
  if (const int fd = Connect(o.port); fd >= 0) {
    close(fd);
    Die("port " + std::to_string(o.port) + " already answers: another server runs there");
  }
  Server s;
  s.port = o.port;
  s.pid = fork();
  if (s.pid < 0) Die("fork");
  if (s.pid > 0) running_server = s.pid;
  if (s.pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (pin && sched_setaffinity(0, sizeof *pin, pin) != 0) _exit(125);
    const int log = open("server.out", O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    int status = 0;
    if (waitpid(s.pid, &status, WNOHANG) == s.pid) Die("the server exited; see " + (dir / "server.out").string());
    if (const int fd = Connect(o.port); fd >= 0) {
      close(fd);
      return s;
    }
  }
  Die("the server does not answer on port " + std::to_string(o.port));
}

void StopServer(Server& s) {
  if (s.pid <= 0) return;
  kill(s.pid, SIGTERM);
  int status = 0;
  for (auto until = Clock::now() + 35s; Clock::now() < until; std::this_thread::sleep_for(50ms))
    if (waitpid(s.pid, &status, WNOHANG) == s.pid) return;
  kill(s.pid, SIGKILL);
  waitpid(s.pid, &status, 0);
}

// ---- the plain client ---------------------------------------------------------------------------

struct Statement {
  std::string sql;
  std::vector<db::Value> binds;
};

// The statements of one /Device/List request, built by the same statement builder the service uses.
struct Work {
  std::string token_key;
  Statement admin, count, page;
};

Work BuildWork(const std::string& token, const std::string& admin_uuid) {
  Work w;
  w.token_key = "redis_Tokey:" + token;
  db::ListArgs a;
  a.where = db::Cond::Eq("T_uuid", admin_uuid);
  a.limit = 1;
  if (!db::BuildSelect(account::AdminTable().info(), a, w.admin.sql, w.admin.binds)) Die("admin select");
  const db::Cond where = db::Cond::Contains("T_MSISDN", "") && db::Cond::Contains("T_sn", "") &&
                         db::Cond::Eq("T_State", int64_t{1});
  w.count.sql = "SELECT COUNT(*) FROM `Device` WHERE ";
  if (!where.Render(device::DeviceTable().info(), w.count.sql, w.count.binds)) Die("count");
  db::ListArgs l;
  l.where = where;
  l.order = {"-Id"};
  l.offset = 0;
  l.limit = core::Page_size;
  if (!db::BuildSelect(device::DeviceTable().info(), l, w.page.sql, w.page.binds)) Die("page select");
  return w;
}

// A prepared statement with its parameters bound once; Run executes it and fetches every row.
class Prepared {
 public:
  Prepared(MYSQL* conn, const Statement& st) : values_(st.binds) {
    stmt_ = mysql_stmt_init(conn);
    if (!stmt_ || mysql_stmt_prepare(stmt_, st.sql.data(), st.sql.size()) != 0)
      Die("prepare: " + std::string(mysql_error(conn)) + " in " + st.sql);
    binds_.resize(values_.size());
    ints_.resize(values_.size());
    for (size_t i = 0; i < values_.size(); ++i) {
      MYSQL_BIND& b = binds_[i];
      std::memset(&b, 0, sizeof b);
      if (const auto* n = std::get_if<int64_t>(&values_[i])) {
        ints_[i] = *n;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints_[i];
      } else if (const auto* s = std::get_if<std::string>(&values_[i])) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s->data());
        b.buffer_length = s->size();
      } else {
        b.buffer_type = MYSQL_TYPE_NULL;
      }
    }
    if (!binds_.empty() && mysql_stmt_bind_param(stmt_, binds_.data()) != 0) Die("bind");
  }
  ~Prepared() { mysql_stmt_close(stmt_); }
  void Run() {
    if (mysql_stmt_execute(stmt_) != 0 || mysql_stmt_store_result(stmt_) != 0)
      Die("execute: " + std::string(mysql_stmt_error(stmt_)));
    while (mysql_stmt_fetch(stmt_) == 0) {
    }
    mysql_stmt_free_result(stmt_);
  }

 private:
  MYSQL_STMT* stmt_ = nullptr;
  std::vector<db::Value> values_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<long long> ints_;
};

struct Figures {
  double rps = 0, p50_ms = 0, p99_ms = 0;
  long errors = 0;
};

Figures RunPlain(const core::Config& c, const Work& w, int threads, int seconds) {
  std::string host;
  unsigned port = 0;
  db::SplitHostPort(c.MysqlServer_UrlPort, host, port);
  std::string rhost;
  unsigned rport = 0;
  db::SplitHostPort(c.Redis_address, rhost, rport);

  std::mutex m;
  std::vector<double> lat;
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> ready{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      MYSQL* conn = mysql_init(nullptr);
      if (!mysql_real_connect(conn, host.c_str(), c.MysqlServer_Username.c_str(),
                              c.MysqlServer_Password.c_str(), c.MysqlServer_Database.c_str(), port,
                              nullptr, 0))
        Die("plain client: " + std::string(mysql_error(conn)));
      mysql_set_character_set(conn, "utf8mb4");
      redisContext* r = redisConnect(rhost.c_str(), static_cast<int>(rport));
      if (!r || r->err) Die("plain client: redis connect");
      auto cmd = [&](const std::vector<std::string>& args) {
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const auto& a : args) {
          argv.push_back(a.data());
          lens.push_back(a.size());
        }
        auto* reply = static_cast<redisReply*>(
            redisCommandArgv(r, static_cast<int>(argv.size()), argv.data(), lens.data()));
        if (!reply) Die("plain client: redis");
        freeReplyObject(reply);
      };
      if (!c.Redis_password.empty()) cmd({"AUTH", c.Redis_password});
      cmd({"SELECT", c.Redis_dbNum});
      {
        Prepared admin(conn, w.admin), count(conn, w.count), page(conn, w.page);
        std::vector<double> mine;
        ++ready;
        while (!go) std::this_thread::yield();
        while (!stop) {
          const auto t0 = Clock::now();
          cmd({"EXISTS", w.token_key});
          cmd({"GET", w.token_key});
          admin.Run();
          page.Run();
          count.Run();
          mine.push_back(Ms(Clock::now() - t0));
        }
        std::lock_guard lk(m);
        lat.insert(lat.end(), mine.begin(), mine.end());
      }
      redisFree(r);
      mysql_close(conn);
    });
  while (ready < threads) std::this_thread::sleep_for(1ms);
  const auto t0 = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return Figures{static_cast<double>(lat.size()) / secs, Percentile(lat, 0.5), Percentile(lat, 0.99), 0};
}

// ---- CPU accounting ------------------------------------------------------------------------------

// CPU seconds (user + system) a process has used so far; 0 when it is gone.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t PidOf(const std::string& name) {
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) return static_cast<pid_t>(std::atol(it->path().filename().c_str()));
  }
  return -1;
}

// Context switches on the whole machine so far.
double MachineSwitches() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("ctxt ", 0) == 0) return std::atof(line.c_str() + 5);
  return 0;
}

double ChildrenCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Where the CPU of one run went: MariaDB, Redis, and the client side (the plain client's threads,
// or the server plus wrk).
struct CpuUse {
  pid_t db = PidOf("mariadbd"), redis = PidOf("redis-server"), server = -1;
  double db0 = 0, redis0 = 0, self0 = 0, server0 = 0, children0 = 0, switches0 = 0;
  void Start() {
    switches0 = MachineSwitches();
    db0 = CpuSeconds(db);
    redis0 = CpuSeconds(redis);
    self0 = CpuSeconds(getpid());
    server0 = server > 0 ? CpuSeconds(server) : 0;
    children0 = ChildrenCpuSeconds();
  }
  // Microseconds per request of each side and the machine's context switches per request, as
  // "db/redis/client cs".
  std::string PerRequest(double requests) const {
    const double client = (CpuSeconds(getpid()) - self0) + (server > 0 ? CpuSeconds(server) - server0 : 0) +
                          (ChildrenCpuSeconds() - children0);
    char out[80];
    std::snprintf(out, sizeof out, "%.0f/%.0f/%.0f %.1f", (CpuSeconds(db) - db0) * 1e6 / requests,
                  (CpuSeconds(redis) - redis0) * 1e6 / requests, client * 1e6 / requests,
                  (MachineSwitches() - switches0) / requests);
    return out;
  }
};

// ---- wrk -------------------------------------------------------------------------------------------

double WrkMs(const std::string& text) {
  const double v = std::atof(text.c_str());
  if (text.find("us") != std::string::npos) return v / 1000;
  if (text.find("ms") != std::string::npos) return v;
  if (text.find('s') != std::string::npos) return v * 1000;
  return v;
}

// wrk runs on the CPUs of cpus (taskset -c; empty: anywhere).
Figures RunWrk(const Server& s, const std::string& token, int conns, int seconds, const fs::path& out,
               const std::string& cpus = "") {
  const std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/Device/List?User_tokey=" + token + "&page=1";
  const int threads = std::min(conns, 2);
  const std::string pin = cpus.empty() ? "" : "taskset -c " + cpus + " ";
  const std::string cmd = pin + "wrk -t" + std::to_string(threads) + " -c" + std::to_string(conns) + " -d" +
                          std::to_string(seconds) + "s --timeout 10s --latency '" + url + "' > " +
                          out.string() + " 2>&1";
  if (std::system(cmd.c_str()) != 0) Die("wrk failed; see " + out.string());
  std::ifstream in(out);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  Figures f;
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) f.rps = std::atof(m[1].str().c_str());
  if (std::regex_search(text, m, std::regex(R"(\n\s+50%\s+([0-9.]+\w+))"))) f.p50_ms = WrkMs(m[1]);
  if (std::regex_search(text, m, std::regex(R"(\n\s+99%\s+([0-9.]+\w+))"))) f.p99_ms = WrkMs(m[1]);
  if (std::regex_search(text, m, std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))")))
    f.errors += std::atol(m[1].str().c_str()) + std::atol(m[2].str().c_str()) + std::atol(m[3].str().c_str()) +
                std::atol(m[4].str().c_str());
  if (std::regex_search(text, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) f.errors += std::atol(m[1].str().c_str());
  return f;
}

// ---- the parts ----------------------------------------------------------------------------------

// The median ratios (server / plain) of one connection level on one CPU set.
struct Ratios {
  std::string pinning;
  int conns = 0;
  double rps = 0, p50 = 0, p99 = 0;
  long errors = 0;
};

// One series of paired runs, every side on the CPUs of pin: the server is started on them (and
// stopped after), wrk runs under taskset and the plain client's threads inherit this thread's set.
void PairedOn(const Options& o, const core::Config& c, const Pinning& pin, const std::string& token, const Work& w,
              const fs::path& dir, std::vector<Ratios>& summary) {
  Server s = StartServer(o, c, dir, &pin.set);
  std::printf("\n== paired runs on %s (CPUs %s): GET /Device/List?page=1 over 1000 loggers ==\n", pin.name.c_str(),
              pin.list.c_str());
  std::printf("%5s %3s | %10s %9s %9s | %10s %9s %9s %6s | %7s %7s %7s | %s\n", "conns", "run", "plain r/s",
              "p50 ms", "p99 ms", "server r/s", "p50 ms", "p99 ms", "errors", "r/s x", "p50 x", "p99 x",
              "CPU us/request db/redis/client and switches/request: plain  server+wrk");
  // A first short run warms the server's connections and statements up; it is not counted.
  RunWrk(s, token, 32, 1, dir / "wrk_warm.txt", pin.list);
  for (const int conns : o.conns) {
    const int secs = conns == 200 ? o.long_s : o.short_s;
    std::vector<double> rr, r50, r99;
    long errors = 0;
    for (int run = 1; run <= o.runs; ++run) {
      CpuUse cpu;
      cpu.Start();
      const cpu_set_t before = PinThisThread(pin.set);
      const Figures p = RunPlain(c, w, conns, secs);
      PinThisThread(before);
      const std::string plain_cpu = cpu.PerRequest(p.rps * secs);
      cpu.server = s.pid;
      cpu.Start();
      const Figures h = RunWrk(s, token, conns, secs,
                               dir / ("wrk_" + pin.list.substr(0, 8) + "_c" + std::to_string(conns) + "_" +
                                      std::to_string(run) + ".txt"),
                               pin.list);
      const std::string server_cpu = cpu.PerRequest(h.rps * secs);
      // The token still passes: wrk counts HTTP statuses only, and a failed check is answered 200.
      const auto check = util::Json::parse(Request(s.port, "GET", "/Device/List?User_tokey=" + token + "&page=1").body,
                                           nullptr, false);
      if (check.is_discarded() || check.value("Code", 0) != 200) Die("the token stopped passing its check");
      rr.push_back(h.rps / p.rps);
      r50.push_back(h.p50_ms / p.p50_ms);
      r99.push_back(h.p99_ms / p.p99_ms);
      errors += h.errors;
      std::printf("%5d %3d | %10.0f %9.2f %9.2f | %10.0f %9.2f %9.2f %6ld | %7.2f %7.2f %7.2f | %s  %s\n", conns,
                  run, p.rps, p.p50_ms, p.p99_ms, h.rps, h.p50_ms, h.p99_ms, h.errors, rr.back(), r50.back(),
                  r99.back(), plain_cpu.c_str(), server_cpu.c_str());
      std::fflush(stdout);
    }
    const Ratios r{pin.name, conns, Percentile(rr, 0.5), Percentile(r50, 0.5), Percentile(r99, 0.5), errors};
    std::printf("%5d med |%32s|%40s | %7.2f %7.2f %7.2f\n", conns, "", "", r.rps, r.p50, r.p99);
    summary.push_back(r);
  }
  StopServer(s);
}

void Paired(const Options& o, const core::Config& c, const std::string& token, const Work& w, const fs::path& dir) {
  const std::vector<int> usable = UsableCpus();
  std::vector<Ratios> summary;
  for (const int n : o.cores) PairedOn(o, c, MakePinning(usable, n), token, w, dir, summary);
  std::printf("\n== paired runs, median ratios server / plain client ==\n");
  std::printf("%-14s %5s | %7s %7s %7s %6s\n", "CPUs", "conns", "r/s x", "p50 x", "p99 x", "errors");
  for (const auto& r : summary)
    std::printf("%-14s %5d | %7.2f %7.2f %7.2f %6ld\n", r.pinning.c_str(), r.conns, r.rps, r.p50, r.p99, r.errors);
  std::printf("targets on every CPU set: 1 conn p50 x <= 1.2; 32 and 200 conns r/s x >= 1.0 and p99 x <= 1.0; "
              "0 errors\n");
}

void SlowClients(const Server& s, const std::string& token) {
  std::printf("\n== slow clients: 2000 idle and 500 half-sent heads ==\n");
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  const std::string target = "/Device/List?User_tokey=" + token + "&page=1";

  auto fresh = [&] {
    std::vector<double> lat;
    int failed = 0;
    for (int i = 0; i < 20; ++i) {
      const auto t0 = Clock::now();
      const auto r = Request(s.port, "GET", target);
      lat.push_back(Ms(Clock::now() - t0));
      if (r.status != 200) ++failed;
    }
    return std::tuple{Percentile(lat, 0.5), Percentile(lat, 1.0), failed};
  };
  auto row = [&](const char* when, bool measure) {
    if (measure) {
      const auto [p50, worst, failed] = fresh();
      std::printf("%-8s rss %6ld KiB  fds %5ld  fresh request p50 %8.2f ms  max %8.2f ms  failed %d/20\n", when,
                  s.RssKiB(), s.OpenFds(), p50, worst, failed);
    } else {
      std::printf("%-8s rss %6ld KiB  fds %5ld\n", when, s.RssKiB(), s.OpenFds());
    }
    std::fflush(stdout);
  };
  row("before", true);
  std::vector<int> held;
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    const int fd = Connect(s.port);
    fd >= 0 ? held.push_back(fd) : void(++refused);
  }
  const std::string half = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow";
  for (int i = 0; i < 500; ++i) {
    const int fd = Connect(s.port);
    if (fd < 0) {
      ++refused;
      continue;
    }
    send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  std::printf("held %zu connections (%d could not connect)\n", held.size(), refused);
  row("during", true);
  for (const int fd : held) close(fd);
  std::this_thread::sleep_for(5s);  // the server hands free memory back within a few seconds
  row("after", true);
  std::printf("targets: fresh request < 50 ms during; rss <= 64 MiB; fds and rss back to their level after\n");
}

void LoginFlood(const Server& s, const std::string& user, const std::string& pass, const std::string& token) {
  std::printf("\n== login flood: 200 logins at once ==\n");
  const std::string form = "kem_username=" + UrlEncode(user) + "&kem_password=" + UrlEncode(pass);
  const long rss_before = s.RssKiB();
  std::atomic<bool> go{false}, done{false};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (!done) {
      const long r = s.RssKiB();
      for (long seen = peak.load(); r > seen && !peak.compare_exchange_weak(seen, r);) {
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  std::mutex m;
  std::map<int, int> by_status;
  std::vector<std::thread> logins;
  for (int i = 0; i < 200; ++i)
    logins.emplace_back([&] {
      while (!go) std::this_thread::yield();
      const auto r = Request(s.port, "POST", "/Login_Admin_verification", form);
      std::lock_guard lk(m);
      ++by_status[r.status];
    });
  const auto t0 = Clock::now();
  go = true;
  std::this_thread::sleep_for(100ms);
  const auto l0 = Clock::now();
  const auto list = Request(s.port, "GET", "/Device/List?User_tokey=" + token + "&page=1");
  const double list_ms = Ms(Clock::now() - l0);
  for (auto& t : logins) t.join();
  const double flood_ms = Ms(Clock::now() - t0);
  done = true;
  sampler.join();
  std::printf("rss before %ld KiB, peak during %ld KiB (%.1f MiB), after %ld KiB; flood took %.0f ms\n", rss_before,
              peak.load(), static_cast<double>(peak.load()) / 1024, s.RssKiB(), flood_ms);
  std::printf("/Device/List during the flood: status %d in %.2f ms\n", list.status, list_ms);
  std::printf("login answers by HTTP status:");
  for (const auto& [st, n] : by_status) std::printf("  %d: %d", st, n);
  std::printf("\ntargets: peak rss <= 96 MiB; /Device/List < 100 ms\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const char* p = std::getenv("KEM_HTTP_PORT")) o.port = std::atoi(p);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--server") o.server = v;
    else if (k == "--port") o.port = std::atoi(v.c_str());
    else if (k == "--short") o.short_s = std::atoi(v.c_str());
    else if (k == "--long") o.long_s = std::atoi(v.c_str());
    else if (k == "--runs") o.runs = std::atoi(v.c_str());
    else if (k == "--only") o.only = v;
    else if (k == "--cores") {
      o.cores.clear();
      for (size_t at = 0; at < v.size();) {
        const size_t comma = std::min(v.find(',', at), v.size());
        const std::string item = v.substr(at, comma - at);
        o.cores.push_back(item == "all" ? 0 : std::atoi(item.c_str()));
        if (item != "all" && o.cores.back() < 1) Die("--cores takes CPU counts of at least 1 or all, separated by commas");
        at = comma + 1;
      }
    }
    else if (k == "--conns") {
      o.conns.clear();
      for (size_t at = 0; at < v.size();) {
        const size_t comma = std::min(v.find(',', at), v.size());
        o.conns.push_back(std::atoi(v.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    }
    else Die("unknown option " + k);
  }
  if (o.port <= 0) o.port = 8402;
  if (o.short_s < 1 || o.long_s < 1 || o.runs < 1) Die("durations and runs must be at least 1");
  for (const int n : o.conns)
    if (n < 1) Die("--conns takes connection counts of at least 1, separated by commas");
  signal(SIGPIPE, SIG_IGN);

  // A run on another port than the default one gets its own scratch directory and database, so
  // that two runs on one machine do not pull each other's tables away.
  const std::string own = o.port == 8402 ? "" : "_" + std::to_string(o.port);
  const fs::path dir = fs::temp_directory_path() / ("kem_http_bench" + own);
  fs::remove_all(dir);
  // Redis database 15: no test flushes it.
  const core::Config c = testenv::FreshConfig("kb_http" + own, 15);
  Server s = StartServer(o, c, dir);

  // Our own pool to the same database, for the fixtures (the server has synced the schema).
  app::Context ctx;
  ctx.config = c;
  if (!app::OpenDatabase(ctx)) Die("open the bench database");
  const std::string user = "bench", pass = "bench-pass";
  account::Admin admin;
  admin.T_uuid = util::NewUuid();
  admin.T_name = "bench";
  admin.T_user = user;
  admin.T_pass = account::HashPassword(pass);
  admin.T_State = 1;
  if (!db::Insert(ctx.db(), account::AdminTable(), admin)) Die("admin insert");
  for (int i = 0; i < 1000; ++i) {
    device::Device d;
    d.T_sn = "BENCH" + std::to_string(100000 + i);
    d.T_MSISDN = "1390000" + std::to_string(1000 + i);
    d.T_State = 1;
    if (!db::Insert(ctx.db(), device::DeviceTable(), d)) Die("device insert");
  }
  const auto login = Request(o.port, "POST", "/Login_Admin_verification",
                             "kem_username=" + user + "&kem_password=" + UrlEncode(pass));
  const auto body = util::Json::parse(login.body, nullptr, false);
  if (body.is_discarded() || body["Code"] != 200) Die("login: " + login.body);
  const std::string token = body["Data"].get<std::string>();
  const auto first = Request(o.port, "GET", "/Device/List?User_tokey=" + token + "&page=1");
  const auto list = util::Json::parse(first.body, nullptr, false);
  if (list.is_discarded() || list["Code"] != 200 || list["Data"]["Num"] != 1000) Die("device list: " + first.body);
  std::printf("server %s (pid %d) on port %d; rss %ld KiB, fds %ld\n", o.server.c_str(), s.pid, o.port, s.RssKiB(),
              s.OpenFds());

  if (o.only.empty() || o.only == "paired") {
    // Each CPU set gets a server started on it; the unpinned one comes back for the other parts.
    StopServer(s);
    Paired(o, c, token, BuildWork(token, admin.T_uuid), dir);
    s = StartServer(o, c, dir);
  }
  if (o.only.empty() || o.only == "slow") SlowClients(s, token);
  if (o.only.empty() || o.only == "flood") LoginFlood(s, user, pass, token);
  if (o.only == "serve") {
    // For profiling by hand: the fixtures stay and the server runs until this process is stopped.
    std::printf("serving http://127.0.0.1:%d/Device/List?User_tokey=%s&page=1\n", o.port, token.c_str());
    std::fflush(stdout);
    pause();
  }

  StopServer(s);
  return 0;
}
