// Series statistics and gap filling over a task table of 30 series x 10 000 readings, timed next
// to the plain work on the same table in the same run.
//
//   source .run/env && bench_stats_bench [series] [readings] [runs]     (defaults 30 10000 5)
//
// Uses a scratch database kb_stats (and Redis database 11). The task table is filled inside the
// database from a number sequence: readings 5 minutes apart, every tenth slot missing (a 10 %
// gap rate, each gap one reading long, so every gap can be filled).
//
// Rows timed:
//   stats     service   POST /TaskData/Stats (every series, no limits)
//             +limits   the same with T_min/T_max/RH_min/RH_max (adds each reading's successor)
//             +verify   the same with Interval=60, set points and a door opening (the verification
//                       figures: uniformity, fluctuation, deviation, verdict, runs outside, the event)
//             +corrected the first request with Corrected=1: every series' logger has two
//                       overlapping certificates (5 T and 3 RH points each, the newer from the
//                       middle of the window), so each reading is corrected by the one in force
//             plain     one aggregate query over the same table (COUNT, MIN, MAX, AVG of both
//                       measures, grouped by series) from a plain client
//   fill      service   POST /TaskData/Fill (all series, one transaction); the added rows are
//                       deleted again before the next run
// Ratios are service / plain; the corrected run is also given against the uncorrected one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "account/account_model.h"
#include "db/driver.h"
#include "device/calibration_model.h"
#include "db/mapper.h"
#include "support/test_env.h"
#include "task/task_data_model.h"
#include "task/task_model.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void Die(const std::string& what) {
  std::fprintf(stderr, "stats_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Stat {
  std::vector<double> runs;
  double Min() const { return *std::min_element(runs.begin(), runs.end()); }
  double Median() const {
    auto v = runs;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int series = argc > 1 ? std::atoi(argv[1]) : 30;
  const int readings = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  if (series < 1 || readings < 10 || runs < 1) Die("usage: bench_stats_bench [series>=1] [readings>=10] [runs>=1]");

  testenv::TestServer srv("kb_stats", 11);
  app::Context& ctx = srv.ctx();

  account::Admin admin;
  admin.T_uuid = "bench-admin";
  admin.T_user = "bench";
  admin.T_pass = "bench-pass";
  admin.T_State = 1;
  if (!db::Insert(ctx.db(), account::AdminTable(), admin)) Die("admin insert");
  const auto login = srv.Post("/Login_Admin_verification", {{"kem_username", "bench"}, {"kem_password", "bench-pass"}});
  if (!login.is_object() || login["Code"] != 200) Die("login");
  const std::string token = login["Data"].get<std::string>();

  task::Task t;
  t.T_name = "bench";
  t.T_State = 1;
  const auto task_id = task::Add_Task(ctx.db(), ctx.tasks, t);
  if (!task_id) Die("task add");
  const std::string table = "Z_TaskData_" + *task_id;

  // Slots seq = 0 .. readings*10/9; every slot with seq % 10 == 5 is missing.
  const auto t_fill = Clock::now();
  const int slots = readings + readings / 9 + 1;
  long long stored = 0;
  for (int i = 0; i < series; ++i) {
    const std::string sn = "BENCH" + std::to_string(1000 + i);
    const std::string sql = "INSERT INTO `" + table +
                            "` (t_sn, t_id, t_t, t_rh, t_time) SELECT '" + sn + "', " + std::to_string(i + 1) +
                            ", (seq % 200) / 10 - 5 + " + std::to_string(i % 7) +
                            ", 40 + (seq % 300) / 10, TIMESTAMP'2022-03-01 00:00:00' + INTERVAL (seq * 300) SECOND "
                            "FROM seq_0_to_" + std::to_string(slots - 1) + " WHERE seq % 10 <> 5 LIMIT " +
                            std::to_string(readings);
    if (!db::Exec(ctx.db(), sql, {})) Die("fill " + sn);
  }
  stored = db::QueryInt(ctx.db(), "SELECT COUNT(*) FROM `" + table + "`", {}).value_or(-1);
  const int64_t max_id = db::QueryInt(ctx.db(), "SELECT MAX(ID) FROM `" + table + "`", {}).value_or(0);
  const double fill_s = Since(t_fill);

  // Two certificates per logger: one for the year, and a newer one from the window's middle.
  const char* points = R"([{"Quantity":"T","Reference":-19.8,"Indicated":-20},{"Quantity":"T","Reference":0.1,"Indicated":0},)"
                       R"({"Quantity":"T","Reference":4.9,"Indicated":5},{"Quantity":"T","Reference":10.3,"Indicated":10},)"
                       R"({"Quantity":"T","Reference":30.4,"Indicated":30},{"Quantity":"RH","Reference":31,"Indicated":30},)"
                       R"({"Quantity":"RH","Reference":60,"Indicated":60},{"Quantity":"RH","Reference":88.5,"Indicated":90}])";
  for (int i = 0; i < series; ++i) {
    for (const auto& [cal, due] : {std::pair{"2022-01-01 00:00:00", "2022-12-31 23:59:59"},
                                   std::pair{"2022-03-10 00:00:00", "2023-03-09 23:59:59"}}) {
      device::DeviceCalibration c;
      c.T_sn = "BENCH" + std::to_string(1000 + i);
      c.Cert_no = "B-" + std::to_string(i);
      c.Lab = "bench";
      c.Cal_date = *util::Time::ParseSql(cal);
      c.Due_date = *util::Time::ParseSql(due);
      c.Points = points;
      if (!device::Add_DeviceCalibration(ctx.db(), c)) Die("certificate add");
    }
  }

  std::string err;
  db::MysqlPtr client = db::Connect(ctx.db().config(), &err);
  if (!client) Die("client connect: " + err);
  const std::string plain = "SELECT `t_sn`, `t_id`, COUNT(*), MIN(`t_t`), MAX(`t_t`), AVG(`t_t`), MIN(`t_rh`), "
                            "MAX(`t_rh`), AVG(`t_rh`) FROM `" + table + "` GROUP BY `t_sn`, `t_id`";

  Stat stats_service, stats_corrected, stats_limits, stats_verify, stats_plain, fill_service;
  long long plain_groups = 0, added = 0;
  size_t stats_series = 0;
  for (int run = 0; run < runs; ++run) {
    auto t0 = Clock::now();
    if (mysql_real_query(client.get(), plain.data(), plain.size()) != 0) Die(mysql_error(client.get()));
    MYSQL_RES* res = mysql_store_result(client.get());
    if (!res) Die("plain: no result");
    plain_groups = static_cast<long long>(mysql_num_rows(res));
    mysql_free_result(res);
    stats_plain.runs.push_back(Since(t0));

    t0 = Clock::now();
    const auto s = srv.Post("/TaskData/Stats", {{"T_task_id", *task_id}}, token);
    stats_service.runs.push_back(Since(t0));
    if (!s.is_object() || s["Code"] != 200) Die("stats: " + s.dump());
    stats_series = s["Data"]["Series"].size();

    t0 = Clock::now();
    const auto sc = srv.Post("/TaskData/Stats", {{"T_task_id", *task_id}, {"Corrected", "1"}}, token);
    stats_corrected.runs.push_back(Since(t0));
    if (!sc.is_object() || sc["Code"] != 200) Die("stats corrected: " + sc.dump());
    if (sc["Data"]["Task"]["T_avg"] == s["Data"]["Task"]["T_avg"]) Die("stats corrected: nothing was corrected");

    t0 = Clock::now();
    const auto sl = srv.Post("/TaskData/Stats", {{"T_task_id", *task_id}, {"T_min", "0"}, {"T_max", "8"},
                                                 {"RH_min", "45"}, {"RH_max", "65"}},
                             token);
    stats_limits.runs.push_back(Since(t0));
    if (!sl.is_object() || sl["Code"] != 200) Die("stats with limits: " + sl.dump());

    t0 = Clock::now();
    const auto sv = srv.Post("/TaskData/Stats",
                             {{"T_task_id", *task_id}, {"T_min", "0"}, {"T_max", "8"}, {"RH_min", "45"},
                              {"RH_max", "65"}, {"Interval", "60"}, {"T_set", "4"}, {"RH_set", "55"},
                              {"Event_type", "door"}, {"Event_start", "2022-03-10 00:00:00"},
                              {"Event_end", "2022-03-10 00:10:00"}},
                             token);
    stats_verify.runs.push_back(Since(t0));
    if (!sv.is_object() || sv["Code"] != 200 || !sv["Data"].contains("Event")) Die("stats with verification: " + sv.dump());

    t0 = Clock::now();
    const auto f = srv.Post("/TaskData/Fill", {{"T_task_id", *task_id}}, token);
    fill_service.runs.push_back(Since(t0));
    if (!f.is_object() || f["Code"] != 200) Die("fill: " + f.dump());
    added = 0;
    for (const auto& e : f["Data"]) added += e["Added"].get<long long>();
    if (!db::Exec(ctx.db(), "DELETE FROM `" + table + "` WHERE ID > ?", {max_id})) Die("undo fill");
  }

  std::printf("\n== stats_bench: %d series x %d readings (%lld rows, fill %.2f s), %d runs ==\n", series, readings,
              stored, fill_s, runs);
  std::printf("series: stats %zu, plain aggregate %lld; fill added %lld rows per run\n", stats_series, plain_groups,
              added);
  std::printf("%-26s %10s %10s %12s\n", "step", "min s", "median s", "ratio (med)");
  const double base = stats_plain.Median();
  auto line = [&](const char* step, const Stat& s, bool ratio) {
    if (ratio)
      std::printf("%-26s %10.3f %10.3f %11.2fx\n", step, s.Min(), s.Median(), s.Median() / base);
    else
      std::printf("%-26s %10.3f %10.3f %12s\n", step, s.Min(), s.Median(), "-");
  };
  line("plain aggregate", stats_plain, true);
  line("stats service", stats_service, true);
  line("stats service +corrected", stats_corrected, true);
  line("stats service +limits", stats_limits, true);
  line("stats service +verify", stats_verify, true);
  line("fill service", fill_service, false);
  std::printf("corrected / uncorrected: %.2fx (median), %.2fx (min)\n", stats_corrected.Median() / stats_service.Median(),
              stats_corrected.Min() / stats_service.Min());
  std::fflush(stdout);

  db::Exec(ctx.db(), "DROP DATABASE IF EXISTS `kb_stats`", {});
  return 0;
}
