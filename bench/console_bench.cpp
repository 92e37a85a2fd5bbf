// The console's task page over 30 series x 10 000 readings: the time headless Chromium takes to
// read and draw every curve (through /TaskData/Series thinned to the chart width), next to merely
// fetching the same readings the old way (/TaskData/List, page_z 9999, one series at a time) and
// through /TaskData/Series unthinned, in the same run.
//
//   source .run/env && bench_console_bench [series] [readings] [runs]     (defaults 30 10000 3)
//
// Uses a scratch database kb_console (and Redis database 12). Needs chromium, chromium-driver and
// python3-selenium (scripts/bootstrap.sh).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/console/console_env.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int series = argc > 1 ? std::atoi(argv[1]) : 30;
  const int readings = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;

  testenv::TestServer srv("kb_console", 12);
  console_test::MakeAccount(srv, account::AdminTable(), "bench_admin");
  const std::string token = console_test::Login(srv, "/Login_Admin_verification", "bench_admin");
  const std::string task = console_test::AddTask(srv, token, "bench", "");
  if (token.empty() || task.empty()) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  const auto fill0 = Clock::now();
  for (int s = 0; s < series; ++s) {
    char sn[32];
    std::snprintf(sn, sizeof sn, "B-%02d", s + 1);
    console_test::InsertReadings(srv, task, sn, s + 1, 0, 60, readings);
  }
  std::printf("table: %d series x %d readings (filled in %.1f s)\n", series, readings, Since(fill0));

  auto client = srv.Client();
  for (int run = 0; run < runs; ++run) {
    auto t0 = Clock::now();
    size_t bytes = 0;
    for (int s = 0; s < series; ++s) {
      char sn[32];
      std::snprintf(sn, sizeof sn, "B-%02d", s + 1);
      const auto r = client->Post("/TaskData/List", httplib::Params{{"T_task_id", task}, {"T_sn", sn}, {"page_z", "9999"}, {"User_tokey", token}});
      if (r) bytes += r->body.size();
    }
    const double list_s = Since(t0);
    t0 = Clock::now();
    const auto all = client->Post("/TaskData/Series", httplib::Params{{"T_task_id", task}, {"User_tokey", token}});
    const double series_s = Since(t0);
    t0 = Clock::now();
    const auto thin = client->Post("/TaskData/Series", httplib::Params{{"T_task_id", task}, {"Width", "1200"}, {"User_tokey", token}});
    const double thin_s = Since(t0);
    std::printf("fetch only   /TaskData/List x%d: %.2f s, %.1f MB | /TaskData/Series: %.2f s, %.1f MB | Width=1200: %.2f s, %.2f MB\n",
                series, list_s, bytes / 1e6, series_s, all ? all->body.size() / 1e6 : 0.0, thin_s,
                thin ? thin->body.size() / 1e6 : 0.0);
  }
  std::fflush(stdout);

  const std::string cmd = "/usr/bin/python3 " + console_test::BrowserScript() + " draw --base http://127.0.0.1:" +
                          std::to_string(srv.port()) + "/console/ --admin bench_admin:pw-bench_admin --task " + task +
                          " --runs " + std::to_string(runs);
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
