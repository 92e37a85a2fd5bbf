// What the summary (T_summary=1) adds to the exports: a 100 000-row task table (10 series x
// 10 000 readings) written as PDF and as XLSX with and without the summary, in the same run.
//
//   source .run/env && bench_summary_bench [series] [readings] [runs]     (defaults 10 10000 3)
//
// The summary carries every verification figure (moments of 60 s, set points, limits and a door
// opening); the statistics pass is also timed without them.
//
// Needs the report fonts: run it from a directory holding static/fonts/ (as the service's) or
// let it link the Debian fonts that scripts/bootstrap.sh installs into a scratch directory.
// Uses a scratch database kb_summary (and Redis database 12).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "db/mapper.h"
#include "db/mysql.h"
#include "report/export_controller.h"
#include "report/pdf_font.h"
#include "report/pdf_summary.h"
#include "report/summary.h"
#include "support/test_env.h"
#include "task/stats.h"
#include "task/task_data_model.h"
#include "task/task_model.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void Die(const std::string& what) {
  std::fprintf(stderr, "summary_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Stat {
  std::vector<double> runs;
  double Median() const {
    auto v = runs;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int series = argc > 1 ? std::atoi(argv[1]) : 10;
  const int readings = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  if (series < 1 || readings < 1 || runs < 1) Die("usage: bench_summary_bench [series] [readings] [runs]");

  // A scratch working directory with ofile/ and the fonts.
  char tmpl[] = "/tmp/kem_summary_bench_XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp");
  const fs::path dir = tmpl;
  const fs::path old = fs::current_path();
  fs::create_directories(dir / "ofile");
  fs::create_directories(dir / "static/fonts");
  std::error_code ec;
  for (const auto& [name, system] :
       {std::pair<std::string, std::string>{report::kTitleFontFile, "/usr/share/fonts/truetype/arphic-gkai00mp/gkai00mp.ttf"},
        {report::kTableFontFile, "/usr/share/fonts/truetype/arphic-gbsn00lp/gbsn00lp.ttf"}}) {
    const fs::path own = old / name;
    fs::create_symlink(fs::exists(own) ? own : fs::path(system), dir / name, ec);
  }

  testenv::TestServer srv("kb_summary", 12);
  app::Context& ctx = srv.ctx();
  fs::current_path(dir);

  const std::string id = "SummaryBench";
  if (!task::CREATE_TaskData(ctx.db(), id)) Die("create task table");
  // The task's row: the summary's signature block reads the record it heads.
  if (db::Count(ctx.db(), task::TaskTable(), db::Cond::Eq("T_task_id", id)).value_or(0) == 0) {
    task::Task t;
    t.T_task_id = id;
    t.T_name = "bench";
    if (!db::Insert(ctx.db(), task::TaskTable(), t)) Die("task row");
  }
  std::vector<std::string> sns;
  for (int i = 0; i < series; ++i) {
    const std::string sn = "BENCH" + std::to_string(1000 + i);
    sns.push_back(sn);
    const std::string sql = "INSERT INTO `Z_TaskData_" + id + "` (t_sn, t_id, t_t, t_rh, t_time) SELECT '" + sn +
                            "', " + std::to_string(i + 1) + ", (seq % 200) / 10 - 5 + " + std::to_string(i) +
                            ", 40 + (seq % 300) / 10, TIMESTAMP'2022-03-01 00:00:00' + INTERVAL (seq * 300) SECOND "
                            "FROM seq_0_to_" + std::to_string(readings - 1);
    if (!db::Exec(ctx.db(), sql, {})) Die("fill " + sn);
  }
  const report::ExportSelection sel{id, sns, "", ""};
  report::SummaryRequest req{"bench", {}};
  req.protocol.T_min = 0;
  req.protocol.T_max = 10;
  // Every verification figure and criterion: moments, set points, a door opening.
  req.protocol.Interval = 60;
  req.protocol.T_set = 4;
  req.protocol.RH_set = 55;
  req.protocol.T_uniformity_max = 2;
  req.protocol.T_fluct_max = 1;
  req.protocol.T_dev_max = 3;
  req.protocol.Probes_min = 1;
  req.protocol.Duration_min_s = 3600;
  req.protocol.Event_type = "door";
  req.protocol.Event_start = "2022-03-10 00:00:00";
  req.protocol.Event_end = "2022-03-10 00:10:00";
  req.protocol.Recover_max_s = 1800;

  Stat pdf_plain, pdf_summary, xlsx_plain, xlsx_summary, stats_pass, draw_pass;
  int pages_plain = 0, pages_summary = 0;
  for (int run = 0; run < runs; ++run) {
    const std::string n = std::to_string(run);
    auto t0 = Clock::now();
    const auto a = report::WriteTaskPdf(ctx.db(), sel, report::PdfHeading{"bench", "", ""}, "ofile/p" + n + ".pdf");
    pdf_plain.runs.push_back(Since(t0));
    if (!a.ok()) Die("pdf: " + a.error);
    pages_plain = static_cast<int>(a.pages);

    t0 = Clock::now();
    const auto b =
        report::WriteTaskPdf(ctx.db(), sel, report::PdfHeading{"bench", "", ""}, "ofile/s" + n + ".pdf", {}, &req);
    pdf_summary.runs.push_back(Since(t0));
    if (!b.ok()) Die("pdf with summary: " + b.error);
    pages_summary = static_cast<int>(b.pages);

    // The summary's own parts: the statistics pass with the curves, and drawing the pages.
    t0 = Clock::now();
    report::CurveCollector curves;
    report::Summary summary;
    summary.title = "bench";
    auto stats = task::Read_TaskData_Stats(ctx.db(), id, sns, "", "", req.protocol, curves.Sink());
    if (!stats) Die("stats");
    summary.stats = std::move(*stats);
    std::vector<std::pair<std::string, int32_t>> order;
    for (const auto& x : summary.stats.Series) order.emplace_back(x.T_sn, x.T_id);
    curves.Finish(order, summary.temperature, summary.humidity);
    stats_pass.runs.push_back(Since(t0));
    t0 = Clock::now();
    {
      report::PdfReport pdf;
      if (!pdf.Begin("ofile/d" + n + ".pdf", report::PdfHeading{"bench", "", ""}).ok()) Die("pdf begin");
      report::DrawSummaryPages(pdf, summary);
      if (!pdf.Finish().ok()) Die("pdf finish");
    }
    draw_pass.runs.push_back(Since(t0));

    t0 = Clock::now();
    if (!report::WriteTaskXlsx(ctx.db(), sel, "ofile/p" + n + ".xlsx").ok) Die("xlsx");
    xlsx_plain.runs.push_back(Since(t0));
    t0 = Clock::now();
    if (!report::WriteTaskXlsx(ctx.db(), sel, "ofile/s" + n + ".xlsx", &req).ok) Die("xlsx with summary");
    xlsx_summary.runs.push_back(Since(t0));
  }

  std::printf("\n== summary_bench: %d series x %d readings, %d runs ==\n", series, readings, runs);
  std::printf("pdf pages: plain %d, with summary %d\n", pages_plain, pages_summary);
  std::printf("%-6s %12s %14s %10s %8s\n", "export", "plain s", "summary s", "added s", "ratio");
  auto line = [](const char* what, const Stat& a, const Stat& b) {
    std::printf("%-6s %12.3f %14.3f %10.3f %7.2fx\n", what, a.Median(), b.Median(), b.Median() - a.Median(),
                b.Median() / a.Median());
  };
  line("pdf", pdf_plain, pdf_summary);
  line("xlsx", xlsx_plain, xlsx_summary);
  std::printf("summary parts: statistics and curves %.3f s, drawing the summary pages alone %.3f s\n",
              stats_pass.Median(), draw_pass.Median());
  std::fflush(stdout);

  fs::current_path(old);
  fs::remove_all(dir, ec);
  db::Exec(ctx.db(), "DROP DATABASE IF EXISTS `kb_summary`", {});
  return 0;
}
