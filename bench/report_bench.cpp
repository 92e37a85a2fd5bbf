// Exports synthetic task data rows as XLSX and as PDF and prints, per export, the wall and CPU
// time, the output size and the peak resident memory of a process doing only that export.
//
//   bench_report_bench [rows]        (default 100000; run from any directory)
//
// Each export runs in a forked child whose peak is reset before it starts (/proc/self/clear_refs),
// so "peak" is the export's own high-water mark and "growth" what it added to the child's
// starting size. The rows are generated on the fly, as a database cursor would hand them over,
// so the first two figures show the writers alone.
//
// With a database at hand (KEM_MYSQL_ADDR, KEM_MYSQL_USER, KEM_MYSQL_PASSWORD, as `source
// .run/env` sets them) the same rows are also put into a task data table of a scratch database
// (kb_report, dropped afterwards) and measured three more times: read with a plain client query
// and nothing else ("db read"), and exported from the table exactly as the export routes do,
// rows streamed from the cursor into the writer ("db+xlsx", "db+pdf"; no upload).
//
// Then, with the database and the peers of the report (KEM_PEERS_DIR, else the first
// shared/peers found above the source tree; README there), the whole export requests over HTTP
// for 10 000 and 100 000 rows in 30 series (make_rows.py): the real server in this process on a
// fresh database, the rows loaded into a task, each request answered after the file is written
// and uploaded to the local object store (oss_local). Beside each request, in the same run:
//   PDF:  reportlab_peer.py writing the same rows with the same layout and fonts;
//   XLSX: openpyxl_peer.py, and a plain pair done one after the other: a client reading the
//         same rows (plain SELECT per serial number) + a plain libxlsxwriter writer of them.
// Ratios are service / peer (below 1: the service is faster). Wall time suffers on a busy
// machine; the CPU figures are steadier.
//
//   bench_report_bench [rows] [--http-only] [--no-http]
#include <fcntl.h>
#include <httplib.h>
#include <sys/resource.h>
#include <xlsxwriter.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account/account_model.h"
#include "core/config.h"
#include "db/driver.h"
#include "db/mapper.h"
#include "report/export_controller.h"
#include "report/pdf_export.h"
#include "report/pdf_font.h"
#include "report/report_row.h"
#include "report/xlsx_export.h"
#include "storage/qiniu.h"
#include "task/origin.h"
#include "support/oss_process.h"
#include "support/test_env.h"
#include "task/task_data_model.h"
#include "util/random.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSystemTitleFont = "/usr/share/fonts/truetype/arphic-gkai00mp/gkai00mp.ttf";
constexpr const char* kSystemTableFont = "/usr/share/fonts/truetype/arphic-gbsn00lp/gbsn00lp.ttf";

struct Measurement {
  bool ok = false;
  double seconds = 0;  // wall time
  double cpu = 0;      // user + system time of the child (wall time suffers on a busy machine)
  long peak_kb = 0;    // VmHWM of the child during the work
  long start_kb = 0;   // VmRSS of the child when the work began
  long long bytes = 0; // size of the output, when there is one
  std::string note;    // error text on failure
};

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.compare(0, prefix.size(), prefix) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}

// Runs `work` in a child process and measures it there. `work` returns the output path ("" when
// it has none) or sets `note` and returns nullopt on failure.
Measurement MeasureInChild(const std::function<std::optional<std::string>(std::string& note)>& work) {
  int fds[2];
  Measurement failed;
  if (pipe(fds) != 0) {
    failed.note = "pipe failed";
    return failed;
  }
  std::fflush(stdout);  // the child must not print the parent's buffered lines again
  const pid_t pid = fork();
  if (pid < 0) {
    failed.note = "fork failed";
    return failed;
  }
  if (pid == 0) {
    close(fds[0]);
    // The work's own traces (statement echoes, row counts) would only clutter the table.
    if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, STDOUT_FILENO);
    std::ofstream("/proc/self/clear_refs") << "5";  // reset the peak to the current size
    Measurement m;
    m.start_kb = StatusKb("VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    const std::optional<std::string> out = work(m.note);
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m.peak_kb = StatusKb("VmHWM");
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    m.cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    m.ok = out.has_value();
    std::error_code ec;
    if (out && !out->empty()) m.bytes = static_cast<long long>(fs::file_size(*out, ec));
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, "%d %.6f %.6f %ld %ld %lld %s", m.ok ? 1 : 0,
                                m.seconds, m.cpu, m.peak_kb, m.start_kb, m.bytes, m.note.c_str());
    if (write(fds[1], buf, n) != n) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Measurement m;
  int ok = 0;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%d %lf %lf %ld %ld %lld %n", &ok, &m.seconds, &m.cpu, &m.peak_kb,
                  &m.start_kb, &m.bytes, &consumed) < 6) {
    m.note = "child died (status " + std::to_string(status) + ")";
    return m;
  }
  m.ok = ok == 1;
  m.note = text.substr(consumed);
  return m;
}

// Rows as the export reads them: a few loggers, newest first, one-decimal readings.
report::RowSource SyntheticRows(int count) {
  return [count, next = 0](report::ReportRow& row) mutable {
    if (next == count) return false;
    const int logger = next * 8 / count;  // 8 loggers, each a block of rows
    const int minute = count - next;
    row.T_id = logger + 1;
    row.T_sn = "KF2024" + std::to_string(100 + logger);
    row.T_t = static_cast<float>(-20 + (next % 400) * 0.1);
    row.T_rh = static_cast<float>(40 + (next % 300) * 0.1);
    char time[32];
    std::snprintf(time, sizeof time, "2024-%d-%02d %02d:%02d:00", 1 + (minute / 43200) % 12,
                  1 + (minute / 1440) % 28, (minute / 60) % 24, minute % 60);
    row.T_time = time;
    ++next;
    return true;
  };
}

void Print(const char* what, int rows, const Measurement& m) {
  if (!m.ok) {
    std::printf("%-8s %8d rows  FAILED: %s\n", what, rows, m.note.c_str());
    return;
  }
  std::printf("%-8s %8d rows  wall %7.2f s  cpu %7.2f s  %8.0f rows/cpu-s  output %7.2f MB  "
              "peak %6.1f MB  growth %6.1f MB\n",
              what, rows, m.seconds, m.cpu, m.cpu > 0 ? rows / m.cpu : 0.0, m.bytes / 1048576.0,
              m.peak_kb / 1024.0, (m.peak_kb - m.start_kb) / 1024.0);
}

// Serial numbers of the synthetic loggers, in the order SyntheticRows produces them.
std::vector<std::string> SyntheticSerials(int count) {
  std::vector<std::string> out;
  report::ReportRow row;
  report::RowSource rows = SyntheticRows(count);
  while (rows(row))
    if (out.empty() || out.back() != row.T_sn) out.push_back(row.T_sn);
  return out;
}

constexpr const char* kBenchDatabase = "kb_report";
constexpr const char* kBenchTask = "BenchTask001";  // 12 letters and digits, as task ids are

// Connection settings of the scratch database, or absent when no database is configured.
std::optional<db::ConnConfig> BenchConnConfig() {
  const char* addr = std::getenv("KEM_MYSQL_ADDR");
  if (!addr || !*addr) return std::nullopt;
  db::ConnConfig cc;
  db::SplitHostPort(addr, cc.host, cc.port);
  if (const char* user = std::getenv("KEM_MYSQL_USER")) cc.user = user;
  if (const char* password = std::getenv("KEM_MYSQL_PASSWORD")) cc.password = password;
  return cc;
}

// A pool on the scratch database (all the exports need).
std::unique_ptr<db::Pool> OpenPool(const db::ConnConfig& cc, std::string& error) {
  auto pool = std::make_unique<db::Pool>(cc, 2, 4);
  if (!pool->Open(&error)) return nullptr;
  return pool;
}

bool ServerStatement(const db::ConnConfig& cc, const std::string& sql, std::string& error) {
  db::MysqlPtr conn = db::Connect(cc, &error);
  if (!conn) return false;
  if (mysql_query(conn.get(), sql.c_str()) != 0) {
    error = mysql_error(conn.get());
    return false;
  }
  return true;
}

// Creates the scratch database with the task data table holding SyntheticRows(rows).
bool FillTaskTable(const db::ConnConfig& server, int rows, std::string& error) {
  if (!ServerStatement(server, std::string("DROP DATABASE IF EXISTS `") + kBenchDatabase + "`", error) ||
      !ServerStatement(server, std::string("CREATE DATABASE `") + kBenchDatabase + "` CHARACTER SET utf8mb4", error))
    return false;
  db::ConnConfig cc = server;
  cc.database = kBenchDatabase;
  const auto pool = OpenPool(cc, error);
  if (!pool) return false;
  // The exports read the task's origin entries before its rows: the side table must exist.
  if (!task::Create_TaskDataOrigin(*pool) || !task::CREATE_TaskData(*pool, kBenchTask)) {
    error = "cannot create the task data table";
    return false;
  }
  constexpr int kBatch = 1000;
  const std::string insert_head =
      std::string("INSERT INTO `") + task::kTaskDataPrefix + kBenchTask + "` (t_sn, t_id, t_t, t_rh, t_time) VALUES ";
  report::RowSource source = SyntheticRows(rows);
  report::ReportRow row;
  std::string sql;
  std::vector<db::Value> args;
  bool more = true;
  while (more) {
    sql = insert_head;
    args.clear();
    int n = 0;
    while (n < kBatch && (more = source(row))) {
      sql += n ? ",(?,?,?,?,?)" : "(?,?,?,?,?)";
      args.insert(args.end(), {row.T_sn, int64_t{row.T_id}, double{row.T_t}, double{row.T_rh}, row.T_time});
      ++n;
    }
    if (n && !db::Exec(*pool, sql, args)) {
      error = "insert failed";
      return false;
    }
  }
  return true;
}

// The rows read with a plain client query per serial number: the export's statement, fetched
// row by row (unbuffered) and dropped.
std::optional<std::string> PlainRead(const db::ConnConfig& cc, const std::vector<std::string>& serials,
                                     std::string& note) {
  db::MysqlPtr conn = db::Connect(cc, &note);
  if (!conn) return std::nullopt;
  long long fetched = 0;
  for (const auto& sn : serials) {
    // Serial numbers of this benchmark are letters and digits: safe to write into the text.
    const std::string sql = std::string("SELECT `ID`, `t_sn`, `t_id`, `t_t`, `t_rh`, DATE_FORMAT(`t_time`, "
                                        "'%Y-%c-%d %H:%i:%s') AS `t_times` FROM `") +
                            task::kTaskDataPrefix + kBenchTask + "` WHERE `t_sn` = '" + sn +
                            "' ORDER BY `t_time` DESC, `ID` DESC";
    if (mysql_query(conn.get(), sql.c_str()) != 0) {
      note = mysql_error(conn.get());
      return std::nullopt;
    }
    MYSQL_RES* res = mysql_use_result(conn.get());
    if (!res) {
      note = mysql_error(conn.get());
      return std::nullopt;
    }
    while (mysql_fetch_row(res)) ++fetched;
    mysql_free_result(res);
  }
  if (fetched == 0) {
    note = "no rows read";
    return std::nullopt;
  }
  return std::string();
}

struct DatabaseFigures {
  Measurement read, xlsx, pdf;
};

// Fills the scratch table, measures the plain read and the two exports from it, drops the
// database. Absent (with the reason in `why`) when no database is configured or reachable.
std::optional<DatabaseFigures> MeasureDatabase(int rows, bool fonts, std::string& why) {
  const auto server = BenchConnConfig();
  if (!server) {
    why = "KEM_MYSQL_ADDR is not set (source .run/env after scripts/services.sh start)";
    return std::nullopt;
  }
  std::string error;
  const auto t0 = std::chrono::steady_clock::now();
  if (!FillTaskTable(*server, rows, error)) {
    why = "cannot prepare the scratch database: " + error;
    ServerStatement(*server, std::string("DROP DATABASE IF EXISTS `") + kBenchDatabase + "`", error);
    return std::nullopt;
  }
  std::printf("(%d rows inserted in %.2f s)\n", rows,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  db::ConnConfig cc = *server;
  cc.database = kBenchDatabase;
  const report::ExportSelection sel{kBenchTask, SyntheticSerials(rows), "", ""};

  DatabaseFigures f;
  f.read = MeasureInChild([&](std::string& note) { return PlainRead(cc, sel.T_sn_list, note); });
  f.xlsx = MeasureInChild([&](std::string& note) -> std::optional<std::string> {
    const auto pool = OpenPool(cc, note);
    if (!pool) return std::nullopt;
    const std::string path = "ofile/bench-db.xlsx";
    const report::XlsxResult r = report::WriteTaskXlsx(*pool, sel, path);
    if (!r.ok) {
      note = r.error;
      return std::nullopt;
    }
    return path;
  });
  if (fonts) {
    f.pdf = MeasureInChild([&](std::string& note) -> std::optional<std::string> {
      const auto pool = OpenPool(cc, note);
      if (!pool) return std::nullopt;
      const std::string path = "ofile/bench-db.pdf";
      const report::PdfResult r = report::WriteTaskPdf(*pool, sel, {"冷库验证任务 benchmark", "", ""}, path);
      if (!r.ok()) {
        note = r.error;
        return std::nullopt;
      }
      return path;
    });
  } else {
    f.pdf.note = "fonts not installed";
  }
  ServerStatement(*server, std::string("DROP DATABASE IF EXISTS `") + kBenchDatabase + "`", error);
  return f;
}


// ---- Whole export requests over HTTP, next to the peers ----

// The table goes to the terminal; the service's own output (statement echoes) to /dev/null.
std::FILE* g_table = stdout;

void Table(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Table(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(g_table, format, ap);
  va_end(ap);
  std::fflush(g_table);
}

double CpuSeconds(const rusage& ru) {
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs a program to its end and measures it (wall, CPU of the process, peak RSS).
Measurement RunProgram(const std::vector<std::string>& argv, const std::string& output) {
  Measurement m;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    m.note = "fork failed";
    return m;
  }
  if (pid == 0) {
    if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.cpu = CpuSeconds(ru);
  m.peak_kb = ru.ru_maxrss;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!m.ok) m.note = argv.size() > 1 ? argv[1] + " failed" : "program failed";
  std::error_code ec;
  if (!output.empty()) m.bytes = static_cast<long long>(fs::file_size(output, ec));
  return m;
}

std::optional<fs::path> PeersDir() {
  if (const char* env = std::getenv("KEM_PEERS_DIR"); env && *env) return fs::path(env);
  for (fs::path p = fs::path(KEM_SOURCE_DIR); !p.empty(); p = p.parent_path()) {
    if (fs::exists(p / "shared/peers/reportlab_peer.py")) return p / "shared/peers";
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

// The rows of make_rows.py's CSV ("编号,SN,温度℃,湿度%,记录时间" and plain fields).
std::vector<report::ReportRow> ReadCsv(const std::string& path) {
  std::vector<report::ReportRow> rows;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string f[5];
    for (auto& field : f) std::getline(ss, field, ',');
    report::ReportRow r;
    r.T_id = std::atoi(f[0].c_str());
    r.T_sn = f[1];
    r.T_t = std::strtof(f[2].c_str(), nullptr);
    r.T_rh = std::strtof(f[3].c_str(), nullptr);
    r.T_time = f[4];
    rows.push_back(std::move(r));
  }
  return rows;
}

// The workbook of the export written by a plain libxlsxwriter program (constant memory).
std::optional<std::string> PlainXlsx(const std::vector<report::ReportRow>& rows, std::string& note) {
  const std::string path = "ofile/plain.xlsx";
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
  if (!wb) {
    note = "workbook_new_opt failed";
    return std::nullopt;
  }
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Sheet1");
  const double widths[] = {7, 20, 10, 10, 22};
  for (lxw_col_t c = 0; c < 5; ++c) worksheet_set_column(ws, c, c, widths[c], nullptr);
  const char* head[] = {"编号", "SN", "温度℃", "湿度%", "记录时间"};
  for (lxw_col_t c = 0; c < 5; ++c) worksheet_write_string(ws, 0, c, head[c], nullptr);
  lxw_row_t r = 1;
  char buf[32];
  for (const auto& row : rows) {
    worksheet_write_number(ws, r, 0, row.T_id, nullptr);
    worksheet_write_string(ws, r, 1, row.T_sn.c_str(), nullptr);
    std::snprintf(buf, sizeof buf, "%.1f", row.T_t);
    worksheet_write_string(ws, r, 2, buf, nullptr);
    std::snprintf(buf, sizeof buf, "%.1f", row.T_rh);
    worksheet_write_string(ws, r, 3, buf, nullptr);
    worksheet_write_string(ws, r, 4, row.T_time.c_str(), nullptr);
    ++r;
  }
  if (workbook_close(wb) != LXW_NO_ERROR) {
    note = "workbook_close failed";
    return std::nullopt;
  }
  return path;
}

// Peak RSS and CPU of this process around one request (the server runs in this process).
Measurement MeasureRequest(const std::function<std::optional<std::string>(std::string& note)>& work) {
  std::ofstream("/proc/self/clear_refs") << "5";
  Measurement m;
  m.start_kb = StatusKb("VmRSS");
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto t0 = std::chrono::steady_clock::now();
  const auto out = work(m.note);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &after);
  m.cpu = CpuSeconds(after) - CpuSeconds(before);
  m.peak_kb = StatusKb("VmHWM");
  m.ok = out.has_value();
  if (out) m.bytes = static_cast<long long>(std::stoll(*out));
  return m;
}

void PrintRow(const char* what, const Measurement& m) {
  if (!m.ok) {
    Table("  %-34s FAILED: %s\n", what, m.note.c_str());
    return;
  }
  Table("  %-34s %8.2f %8.2f %9.1f %9.2f\n", what, m.seconds, m.cpu, m.peak_kb / 1024.0,
        m.bytes / 1048576.0);
}

void PrintRatio(const char* what, const Measurement& a, const Measurement& b) {
  if (!a.ok || !b.ok || b.seconds <= 0 || b.cpu <= 0) return;
  Table("  %-34s %8.3f %8.3f %9.3f %9.3f\n", what, a.seconds / b.seconds, a.cpu / b.cpu,
        b.peak_kb > 0 ? static_cast<double>(a.peak_kb) / b.peak_kb : 0.0,
        b.bytes > 0 ? static_cast<double>(a.bytes) / b.bytes : 0.0);
}

Measurement Sum(const Measurement& a, const Measurement& b) {
  Measurement m;
  m.ok = a.ok && b.ok;
  m.seconds = a.seconds + b.seconds;
  m.cpu = a.cpu + b.cpu;
  m.peak_kb = std::max(a.peak_kb, b.peak_kb);
  m.bytes = b.bytes;
  m.note = a.ok ? b.note : a.note;
  return m;
}

void MeasureHttp(const std::vector<int>& sizes, bool fonts) {
  Table("\n== whole export requests over HTTP (rows in 30 series, uploaded to oss_local) ==\n");
  if (!std::getenv("KEM_MYSQL_ADDR") || !std::getenv("KEM_REDIS_ADDR")) {
    Table("not measured: KEM_MYSQL_ADDR / KEM_REDIS_ADDR not set (source .run/env)\n");
    return;
  }
  const auto peers = PeersDir();
  if (!peers || !fs::exists("/usr/bin/python3")) {
    Table("not measured: peers not found (set KEM_PEERS_DIR) or /usr/bin/python3 missing\n");
    return;
  }
  if (!fonts) {
    Table("not measured: report fonts not installed\n");
    return;
  }
  constexpr const char* kAk = "bench-ak";
  constexpr const char* kSk = "bench-sk";
  constexpr const char* kBucket = "kem";
  testenv::OssLocalProcess oss(fs::current_path() / "store", kAk, kSk, kBucket);
  if (!oss.error().empty()) {
    Table("not measured: %s\n", oss.error().c_str());
    return;
  }
  testenv::TestServer srv("kb_report_http", 7);
  app::Context& ctx = srv.ctx();
  ctx.qiniu = std::make_shared<storage::Qiniu>(storage::Credentials{kAk, kSk}, kBucket, oss.url());

  auto make_account = [&](auto& table, auto account, const std::string& name) {
    account.T_uuid = util::NewUuid();
    account.T_name = name;
    account.T_user = name;
    account.T_pass = "pw-" + name;
    account.T_State = 1;
    db::Insert(ctx.db(), table, account);
    return account.T_uuid;
  };
  make_account(account::AdminTable(), account::Admin{}, "bench_admin");
  const std::string user_uuid = make_account(account::UserTable(), account::User{}, "bench_user");
  auto login = [&](const std::string& route, const std::string& name) {
    const auto r = srv.Post(route, {{"kem_username", name}, {"kem_password", "pw-" + name}});
    return r.value("Code", 0) == 200 ? r["Data"].get<std::string>() : std::string();
  };
  const std::string admin_token = login("/Login_Admin_verification", "bench_admin");
  const std::string user_token = login("/Login_verification", "bench_user");
  const auto added = srv.Post("/Task/Add", {{"T_name", "冷库温湿度分布验证 2022-03"}, {"T_uuid", user_uuid}}, admin_token);
  if (admin_token.empty() || user_token.empty() || added.value("Code", 0) != 200) {
    Table("not measured: cannot log in or add the task: %s\n", added.dump().c_str());
    return;
  }
  const std::string task_id = added["Data"].get<std::string>();
  const std::string table = std::string(task::kTaskDataPrefix) + task_id;

  for (const int n : sizes) {
    const std::string csv = "rows_" + std::to_string(n) + ".csv";
    const Measurement made = RunProgram({"/usr/bin/python3", (*peers / "make_rows.py").string(),
                                         std::to_string(n), csv}, csv);
    if (!made.ok) {
      Table("not measured: make_rows.py failed\n");
      return;
    }
    std::vector<report::ReportRow> rows = ReadCsv(csv);
    std::vector<std::string> serials;
    for (const auto& r : rows)
      if (std::find(serials.begin(), serials.end(), r.T_sn) == serials.end()) serials.push_back(r.T_sn);
    std::string sn_list;
    for (const auto& sn : serials) sn_list += (sn_list.empty() ? "" : ",") + sn;
    db::Exec(ctx.db(), "DELETE FROM `" + table + "`", {});
    for (std::size_t i = 0; i < rows.size();) {
      std::string sql = "INSERT INTO `" + table + "` (t_sn, t_id, t_t, t_rh, t_time) VALUES ";
      std::vector<db::Value> args;
      for (int k = 0; k < 1000 && i < rows.size(); ++k, ++i) {
        const auto& r = rows[i];
        sql += k ? ",(?,?,?,?,?)" : "(?,?,?,?,?)";
        args.insert(args.end(), {r.T_sn, int64_t{r.T_id}, double{r.T_t}, double{r.T_rh}, r.T_time});
      }
      db::Exec(ctx.db(), sql, args);
    }

    // The service's peak below is that of this whole process: drop the loaded rows first.
    std::vector<report::ReportRow>().swap(rows);

    auto request = [&](const std::string& route, const std::string& token) {
      return [&, route, token](std::string& note) -> std::optional<std::string> {
        const auto r = srv.Post(route, {{"T_task_id", task_id}, {"T_sn_list", sn_list}}, token);
        if (r.value("Code", 0) != 200 || !r["Data"].is_string()) {
          note = r.dump();
          return std::nullopt;
        }
        const std::string link = r["Data"];
        const std::string key = link.substr(std::string(core::OssQiniu).size() + 1);
        httplib::Client store(oss.url());
        const auto got = store.Get("/" + key);
        if (!got || got->status != 200) {
          note = "object " + key + " not in the store";
          return std::nullopt;
        }
        return std::to_string(got->body.size());
      };
    };
    // The uploads' bytes are fetched back after the clock stops (only their size is kept).
    const Measurement pdf = MeasureRequest(request("/TaskData/Export_Data_PDF", user_token));
    const Measurement reportlab = RunProgram(
        {"/usr/bin/python3", (*peers / "reportlab_peer.py").string(), csv, "ofile/peer.pdf", "--font",
         kSystemTableFont, "--title-font", kSystemTitleFont},
        "ofile/peer.pdf");
    const Measurement xlsx = MeasureRequest(request("/TaskData/Export_Data_Excel", admin_token));
    const Measurement openpyxl = RunProgram(
        {"/usr/bin/python3", (*peers / "openpyxl_peer.py").string(), csv, "ofile/peer.xlsx"}, "ofile/peer.xlsx");
    db::ConnConfig cc;
    db::SplitHostPort(std::getenv("KEM_MYSQL_ADDR"), cc.host, cc.port);
    if (const char* user = std::getenv("KEM_MYSQL_USER")) cc.user = user;
    if (const char* password = std::getenv("KEM_MYSQL_PASSWORD")) cc.password = password;
    cc.database = "kb_report_http";
    const Measurement plain_read = MeasureInChild([&](std::string& note) -> std::optional<std::string> {
      db::MysqlPtr conn = db::Connect(cc, &note);
      if (!conn) return std::nullopt;
      for (const auto& sn : serials) {
        // make_rows.py serial numbers are letters and digits: safe to write into the text.
        const std::string sql = "SELECT `ID`, `t_sn`, `t_id`, `t_t`, `t_rh`, DATE_FORMAT(`t_time`, "
                                "'%Y-%c-%d %H:%i:%s') AS `t_times` FROM `" + table + "` WHERE `t_sn` = '" +
                                sn + "' ORDER BY `t_time` DESC, `ID` DESC";
        if (mysql_query(conn.get(), sql.c_str()) != 0) {
          note = mysql_error(conn.get());
          return std::nullopt;
        }
        MYSQL_RES* res = mysql_use_result(conn.get());
        if (!res) return std::nullopt;
        while (mysql_fetch_row(res)) {
        }
        mysql_free_result(res);
      }
      return std::string();
    });
    rows = ReadCsv(csv);  // in memory before the plain writer starts, as a program's input
    const Measurement plain_write = MeasureInChild([&](std::string& note) { return PlainXlsx(rows, note); });
    const Measurement plain = Sum(plain_read, plain_write);

    Table("\n%d rows, %zu series                  wall s    cpu s   peak MB   file MB\n", n, serials.size());
    PrintRow("service PDF request", pdf);
    PrintRow("reportlab peer", reportlab);
    PrintRow("service XLSX request", xlsx);
    PrintRow("openpyxl peer", openpyxl);
    PrintRow("plain read", plain_read);
    PrintRow("plain libxlsxwriter write", plain_write);
    PrintRow("plain read + write", plain);
    Table("  ratios (service / other)            wall      cpu      peak      file\n");
    PrintRatio("PDF / reportlab", pdf, reportlab);
    PrintRatio("XLSX / openpyxl", xlsx, openpyxl);
    PrintRatio("XLSX / (plain read + write)", xlsx, plain);
    if (pdf.ok && reportlab.ok && pdf.seconds > 0 && pdf.cpu > 0)
      Table("  reportlab / PDF (times faster)      %8.1f %8.1f\n", reportlab.seconds / pdf.seconds,
            reportlab.cpu / pdf.cpu);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 100000;
  bool http = true, local = true;
  std::vector<int> http_sizes = {10000, 100000};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-http") http = false;
    else if (a == "--http-only") local = false;
    else if (a == "--http-rows" && i + 1 < argc) {
      http_sizes.clear();
      std::stringstream ss(argv[++i]);
      for (std::string n; std::getline(ss, n, ',');) http_sizes.push_back(std::atoi(n.c_str()));
    } else rows = std::atoi(a.c_str());
  }
  if (rows < 0) {
    std::fprintf(stderr, "usage: %s [rows] [--no-http] [--http-only] [--http-rows N,N]\n", argv[0]);
    return 2;
  }

  // A private working directory laid out like the service's: ofile/ and static/fonts/.
  char tmpl[] = "/tmp/kem_report_bench_XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  fs::create_directories(dir / "ofile");
  fs::create_directories(dir / "static/fonts");
  const bool fonts = fs::exists(kSystemTitleFont) && fs::exists(kSystemTableFont);
  if (fonts) {
    fs::create_symlink(kSystemTitleFont, dir / report::kTitleFontFile);
    fs::create_symlink(kSystemTableFont, dir / report::kTableFontFile);
  }
  fs::current_path(dir);

  bool ok = true;
  if (local) {
    const Measurement xlsx = MeasureInChild([rows](std::string& note) -> std::optional<std::string> {
      const std::string path = "ofile/bench.xlsx";
      const report::XlsxResult r = report::WriteXlsxReport(path, SyntheticRows(rows));
      if (!r.ok) {
        note = r.error;
        return std::nullopt;
      }
      return path;
    });
    Print("xlsx", rows, xlsx);
    ok = xlsx.ok;
    // The data sheet with its source column (a summary export): every fourth row not extracted.
    const Measurement xlsx_source = MeasureInChild([rows](std::string& note) -> std::optional<std::string> {
      const std::string path = "ofile/bench_source.xlsx";
      const report::RowSource plain = SyntheticRows(rows);
      int n = 0;
      const report::XlsxResult r = report::WriteXlsxReport(
          path,
          [&](report::ReportRow& row) {
            if (!plain(row)) return false;
            row.origin = static_cast<task::Origin>(n++ % 4);
            return true;
          },
          "", report::XlsxSheet::kWithSource);
      if (!r.ok) {
        note = r.error;
        return std::nullopt;
      }
      return path;
    });
    Print("xlsx+src", rows, xlsx_source);
    ok = ok && xlsx_source.ok;

    if (fonts) {
      const Measurement pdf = MeasureInChild([rows](std::string& note) -> std::optional<std::string> {
        const std::string path = "ofile/bench.pdf";
        const report::PdfResult r =
            report::WritePdfReport(path, {"冷库验证任务 benchmark", "2024-01-01 00:00:00", "2024-12-31 23:59:59"},
                                   SyntheticRows(rows));
        if (!r.ok()) {
          note = r.error;
          return std::nullopt;
        }
        return path;
      });
      Print("pdf", rows, pdf);
      // The standalone form: footers, a header row per page and the source column.
      const Measurement standalone = MeasureInChild([rows](std::string& note) -> std::optional<std::string> {
        const std::string path = "ofile/bench_standalone.pdf";
        const report::RowSource plain = SyntheticRows(rows);
        int n = 0;
        const report::PdfResult r = report::WritePdfReport(
            path, {"冷库验证任务 benchmark", "2024-01-01 00:00:00", "2024-12-31 23:59:59"},
            [&](report::ReportRow& row) {
              if (!plain(row)) return false;
              row.origin = static_cast<task::Origin>(n++ % 4);
              return true;
            },
            {}, report::PdfStandalone{true, "BENCHTASK001", "bench", ""});
        if (!r.ok()) {
          note = r.error;
          return std::nullopt;
        }
        return path;
      });
      Print("pdf+std", rows, standalone);
    } else {
      std::printf("pdf      skipped: fonts %s / %s not installed (scripts/bootstrap.sh)\n",
                  kSystemTitleFont, kSystemTableFont);
    }

    std::string why;
    if (const auto db = MeasureDatabase(rows, fonts, why)) {
      Print("db read", rows, db->read);
      Print("db+xlsx", rows, db->xlsx);
      Print("db+pdf", rows, db->pdf);
    } else {
      std::printf("db read  not measured: %s\n", why.c_str());
    }
  }

  if (http) {
    std::fflush(stdout);
    g_table = fdopen(dup(STDOUT_FILENO), "w");
    if (!g_table || !std::freopen("/dev/null", "w", stdout)) {
      std::perror("stdout");
      return 1;
    }
    MeasureHttp(http_sizes, fonts);
  }

  std::error_code ec;
  fs::current_path("/", ec);
  fs::remove_all(dir, ec);
  return ok ? 0 : 1;
}
