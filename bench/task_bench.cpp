// Extraction and continuity check of a class of loggers, timed through the service and next to
// plain-client work on the same data. Without arguments two shapes run one after the other: 30
// loggers x 10 000 readings and 300 loggers x 1 000 readings; with arguments, the one shape given.
//
//   source .run/env && bench_task_bench [loggers] [readings] [runs]     (default runs 3)
//
// Uses a scratch database kb_task (and Redis database 10), filled inside the database: every
// reading table gets its rows from one INSERT ... SELECT over a number sequence, 5 minutes apart,
// with a 10-minute gap half-way in every third logger (so some series stop their walk early).
//
// Rows timed:
//   extract  service  POST /TaskData/Extract_TaskData (token check, task and class reads, lock,
//                     truncate, one INSERT ... SELECT per logger, operation log)
//            client   the truncate and the INSERT ... SELECT statements alone, text protocol
//   check    service  POST /TaskData/Check (one ordered read of the whole table, each series
//                     walked as it streams by, reply)
//            client   the former statements: series list, then one read per series, no walk
//            ordered  ONE plain ordered read of the table's series columns (t_sn, t_id, t_time,
//                     ordered by series and time), every row fetched, no walk
// The summary ends with the ratios service / client for extraction and service / ordered read
// for the check (target for the check: at most 1.5).
// The service's statement echoes go to the standard output and its trace lines to the standard
// error stream; run with >/dev/null 2>&1 around them, or read the summary at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "account/account_model.h"
#include "db/driver.h"
#include "db/mapper.h"
#include "device/device_class_model.h"
#include "device/device_data_model.h"
#include "support/test_env.h"
#include "task/task_data_model.h"
#include "task/task_model.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void Die(const std::string& what) {
  std::fprintf(stderr, "task_bench: %s\n", what.c_str());
  std::exit(1);
}

// A plain client connection to the bench database (text protocol, no pool, no binds).
struct Client {
  db::MysqlPtr conn;

  explicit Client(const db::ConnConfig& cfg) {
    std::string err;
    conn = db::Connect(cfg, &err);
    if (!conn) Die("client connect: " + err);
  }
  void Run(const std::string& sql) {
    if (mysql_real_query(conn.get(), sql.data(), sql.size()) != 0) Die("client: " + std::string(mysql_error(conn.get())));
    if (MYSQL_RES* res = mysql_store_result(conn.get())) mysql_free_result(res);
  }
  // Fetches every row of a select (streamed); returns the number of rows.
  long long Fetch(const std::string& sql, std::vector<std::vector<std::string>>* keep = nullptr) {
    if (mysql_real_query(conn.get(), sql.data(), sql.size()) != 0) Die("client: " + std::string(mysql_error(conn.get())));
    MYSQL_RES* res = mysql_use_result(conn.get());
    if (!res) Die("client: no result");
    const unsigned n = mysql_num_fields(res);
    long long rows = 0;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      ++rows;
      if (keep) {
        std::vector<std::string> v;
        for (unsigned i = 0; i < n; ++i) v.emplace_back(row[i] ? row[i] : "");
        keep->push_back(std::move(v));
      }
    }
    mysql_free_result(res);
    return rows;
  }
};

struct Stat {
  std::vector<double> runs;
  double Min() const { return *std::min_element(runs.begin(), runs.end()); }
  double Median() const {
    auto v = runs;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};


struct ShapeResult {
  int loggers = 0, readings = 0;
  Stat extract_service, extract_client, check_service, check_client, check_ordered;
};

// One shape: loggers with their readings, a class, a task; then runs x (extraction, check) through
// the service and the plain client. Serial numbers carry the shape so shapes never share tables.
ShapeResult RunShape(testenv::TestServer& srv, const std::string& token, int loggers, int readings, int runs) {
  app::Context& ctx = srv.ctx();
  ShapeResult out;
  out.loggers = loggers;
  out.readings = readings;
  const std::string prefix = "B" + std::to_string(loggers) + "x" + std::to_string(readings) + "_";
  static int next_class = 1;
  // Loggers, their readings (generated inside the database) and the class.
  const auto t_fill = Clock::now();
  const int cls = next_class++;
  for (int i = 0; i < loggers; ++i) {
    const std::string sn = prefix + std::to_string(1000 + i);
    if (!device::CREATE_DeviceData(ctx.db(), sn)) Die("create reading table " + sn);
    const std::string gap = i % 3 == 0 ? "(seq >= " + std::to_string(readings / 2) + ") * 600" : "0";
    const std::string fill = "INSERT INTO `Z_DeviceData_" + sn +
                             "` (t_id, t_t, t_rh, t_time) SELECT 1, (seq % 200) / 10 - 5, 40 + (seq % 300) / 10, "
                             "TIMESTAMP'2022-03-01 00:00:00' + INTERVAL (seq * 300 + " + gap + ") SECOND "
                             "FROM seq_0_to_" + std::to_string(readings - 1);
    if (!db::Exec(ctx.db(), fill, {})) Die("fill " + sn);
    device::DeviceClassList m;
    m.T_class = cls;
    m.T_sn = sn;
    m.T_id = i + 1;
    m.T_State = 1;
    if (!db::Insert(ctx.db(), device::DeviceClassListTable(), m)) Die("member insert");
  }
  task::Task t;
  t.T_name = "bench";
  t.T_State = 1;
  const auto task_id = task::Add_Task(ctx.db(), ctx.tasks, t);
  if (!task_id) Die("task add");
  const double fill_s = Since(t_fill);

  const std::string start = "2022-03-01 00:00:00";
  const std::string end = "2023-03-01 00:00:00";
  const std::string table = "Z_TaskData_" + *task_id;

  db::ConnConfig cc = ctx.db().config();
  Client client(cc);

  Stat& extract_service = out.extract_service;
  Stat& extract_client = out.extract_client;
  Stat& check_service = out.check_service;
  Stat& check_client = out.check_client;
  long long ordered_rows = 0;
  long long rows_service = 0, rows_client = 0, series_fetched = 0;
  int results_200 = 0, results_201 = 0, results_other = 0;

  for (int run = 0; run < runs; ++run) {
    // Extraction through the service.
    auto t0 = Clock::now();
    const auto ex = srv.Post("/TaskData/Extract_TaskData", {{"T_task_id", *task_id},
                                                             {"T_Class_id", std::to_string(cls)},
                                                             {"Time_start", start},
                                                             {"Time_end", end}},
                             token);
    extract_service.runs.push_back(Since(t0));
    if (!ex.is_object() || ex["Code"] != 200) Die("extract: " + ex.dump());
    rows_service = db::QueryInt(ctx.db(), "SELECT COUNT(*) FROM `" + table + "`", {}).value_or(-1);

    // The same statements from a plain client.
    t0 = Clock::now();
    client.Run("TRUNCATE TABLE `" + table + "`");
    for (int i = 0; i < loggers; ++i) {
      const std::string sn = prefix + std::to_string(1000 + i);
      client.Run("INSERT INTO `" + table + "` (`t_sn`, `t_id`, `t_t`, `t_rh`, `t_time`) SELECT '" + sn + "', " +
                 std::to_string(i + 1) + ", `t_t`, `t_rh`, `t_time` FROM `Z_DeviceData_" + sn +
                 "` WHERE `t_time` >= '" + start + "' AND `t_time` <= '" + end + "'");
    }
    extract_client.runs.push_back(Since(t0));
    rows_client = db::QueryInt(ctx.db(), "SELECT COUNT(*) FROM `" + table + "`", {}).value_or(-1);

    // The check through the service.
    t0 = Clock::now();
    const auto ck = srv.Post("/TaskData/Check", {{"T_task_id", *task_id}}, token);
    check_service.runs.push_back(Since(t0));
    if (!ck.is_object() || ck["Code"] != 200 || !ck["Data"].is_array()) Die("check failed");
    results_200 = results_201 = results_other = 0;
    for (const auto& s : ck["Data"]) {
      const int r = s["Result"].get<int>();
      (r == 200 ? results_200 : r == 201 ? results_201 : results_other)++;
    }

    // The same reads from a plain client.
    t0 = Clock::now();
    std::vector<std::vector<std::string>> series;
    client.Fetch("SELECT DISTINCT `t_sn`, `t_id` FROM `" + table + "` ORDER BY `t_id`", &series);
    series_fetched = 0;
    for (const auto& s : series)
      series_fetched += client.Fetch(
          "SELECT `ID`, `t_sn`, `t_id`, `t_t`, `t_rh`, DATE_FORMAT(`t_time`, '%Y-%c-%d %H:%i') AS `t_times` FROM `" +
          table + "` WHERE `t_id` = " + s[1] + " AND `t_sn` = '" + s[0] + "' ORDER BY `t_time` ASC, `ID` ASC");
    check_client.runs.push_back(Since(t0));

    // One plain ordered read of the series columns.
    t0 = Clock::now();
    ordered_rows = client.Fetch("SELECT `t_sn`, `t_id`, `t_time` FROM `" + table +
                                "` ORDER BY `t_id`, `t_sn`, `t_time`, `ID`");
    out.check_ordered.runs.push_back(Since(t0));
  }

  std::printf("\n== task_bench: %d loggers x %d readings, %d runs (fill %.2f s) ==\n", loggers, readings, runs,
              fill_s);
  std::printf("rows extracted: service %lld, client %lld; series rows fetched by the client %lld, ordered %lld\n",
              rows_service, rows_client, series_fetched, ordered_rows);
  std::printf("check results: %d continuous, %d fillable gap, %d other\n", results_200, results_201, results_other);
  std::printf("%-8s %-8s %10s %10s\n", "step", "by", "min s", "median s");
  auto line = [](const char* step, const char* by, const Stat& s) {
    std::printf("%-8s %-8s %10.3f %10.3f\n", step, by, s.Min(), s.Median());
  };
  line("extract", "service", extract_service);
  line("extract", "client", extract_client);
  line("check", "service", check_service);
  line("check", "client", check_client);
  line("check", "ordered", out.check_ordered);
  std::fflush(stdout);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<int, int>> shapes = {{30, 10000}, {300, 1000}};
  if (argc > 2) shapes = {{std::atoi(argv[1]), std::atoi(argv[2])}};
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  for (const auto& [loggers, readings] : shapes)
    if (loggers < 1 || readings < 3 || runs < 1) Die("usage: bench_task_bench [loggers>=1 readings>=3 [runs>=1]]");

  testenv::TestServer srv("kb_task", 10);
  app::Context& ctx = srv.ctx();

  // An administrator to call the routes with.
  account::Admin admin;
  admin.T_uuid = "bench-admin";
  admin.T_user = "bench";
  admin.T_pass = "bench-pass";
  admin.T_State = 1;
  if (!db::Insert(ctx.db(), account::AdminTable(), admin)) Die("admin insert");
  const auto login = srv.Post("/Login_Admin_verification", {{"kem_username", "bench"}, {"kem_password", "bench-pass"}});
  if (!login.is_object() || login["Code"] != 200) Die("login");
  const std::string token = login["Data"].get<std::string>();

  std::vector<ShapeResult> results;
  for (const auto& [loggers, readings] : shapes) results.push_back(RunShape(srv, token, loggers, readings, runs));

  std::printf("\n== task_bench summary (median of %d runs; ratio = service / peer) ==\n", runs);
  std::printf("%-15s %-8s %10s %10s %8s   %s\n", "shape", "step", "service s", "peer s", "ratio", "peer");
  for (const auto& r : results) {
    const std::string shape = std::to_string(r.loggers) + " x " + std::to_string(r.readings);
    std::printf("%-15s %-8s %10.3f %10.3f %8.2f   %s\n", shape.c_str(), "extract", r.extract_service.Median(),
                r.extract_client.Median(), r.extract_service.Median() / r.extract_client.Median(),
                "same statements, plain client");
    std::printf("%-15s %-8s %10.3f %10.3f %8.2f   %s\n", shape.c_str(), "check", r.check_service.Median(),
                r.check_ordered.Median(), r.check_service.Median() / r.check_ordered.Median(),
                "one ordered read, plain client");
    std::printf("%-15s %-8s %10.3f %10.3f %8.2f   %s\n", shape.c_str(), "check", r.check_service.Median(),
                r.check_client.Median(), r.check_service.Median() / r.check_client.Median(),
                "former per-series statements, plain client");
  }
  std::fflush(stdout);

  db::Exec(ctx.db(), "DROP DATABASE IF EXISTS `kb_task`", {});
  return 0;
}
