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
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/context.h"
#include "db/mysql.h"
#include "report/export_controller.h"
#include "report/pdf_export.h"
#include "report/pdf_font.h"
#include "report/report_row.h"
#include "report/xlsx_export.h"
#include "task/task_data_model.h"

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

// A context holding only a pool on the scratch database (all the exports need).
std::unique_ptr<app::Context> OpenContext(const db::ConnConfig& cc, std::string& error) {
  auto ctx = std::make_unique<app::Context>();
  ctx->pool = std::make_unique<db::Pool>(cc, 2, 4);
  if (!ctx->pool->Open(&error)) return nullptr;
  return ctx;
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
  const auto ctx = OpenContext(cc, error);
  if (!ctx) return false;
  if (!task::CREATE_TaskData(*ctx, kBenchTask)) {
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
    if (n && !db::Exec(ctx->db(), sql, args)) {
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
    const auto ctx = OpenContext(cc, note);
    if (!ctx) return std::nullopt;
    const std::string path = "ofile/bench-db.xlsx";
    const report::XlsxResult r = report::WriteTaskXlsx(*ctx, sel, path);
    if (!r.ok) {
      note = r.error;
      return std::nullopt;
    }
    return path;
  });
  if (fonts) {
    f.pdf = MeasureInChild([&](std::string& note) -> std::optional<std::string> {
      const auto ctx = OpenContext(cc, note);
      if (!ctx) return std::nullopt;
      const std::string path = "ofile/bench-db.pdf";
      const report::PdfResult r = report::WriteTaskPdf(*ctx, sel, {"冷库验证任务 benchmark", "", ""}, path);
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

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  if (rows < 0) {
    std::fprintf(stderr, "usage: %s [rows]\n", argv[0]);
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

  std::error_code ec;
  fs::current_path("/", ec);
  fs::remove_all(dir, ec);
  return xlsx.ok ? 0 : 1;
}
