// What a local-time conversion costs through the offsets each thread keeps (util::ToLocal,
// util::FromLocal, util::WallTime::ToUnix) next to the C library's own calls (localtime_r, mktime)
// on the same values, in one run, paired: each round times both sides one after the other, in
// alternating order.
//
//   build/bench_local_time_bench [zone] [rounds]          (defaults Asia/Shanghai 7)
//
// Rows timed, 1 000 000 values each:
//   readings    a series of readings a minute apart (what the series and statistics reads meet)
//   scattered   instants spread over ten years (what a page of records of many ages meets)
// Prints each side's median ns per value and the ratio kept / library.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "util/time.h"
#include "util/wall_time.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kValues = 1000000;

volatile int64_t sink = 0;

double NsPerValue(const std::function<int64_t(int)>& f) {
  const auto t0 = Clock::now();
  int64_t sum = 0;
  for (int i = 0; i < kValues; ++i) sum += f(i);
  sink = sink + sum;
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kValues;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const char* zone = argc > 1 ? argv[1] : "Asia/Shanghai";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: bench_local_time_bench [zone] [rounds>=1]\n");
    return 1;
  }
  setenv("TZ", zone, 1);
  tzset();

  const int64_t t0 = 1646438400;  // 2022-03-05 00:00:00Z
  std::vector<int64_t> scattered(kValues);
  uint64_t x = 88172645463325252ULL;
  for (auto& s : scattered) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s = t0 - static_cast<int64_t>(x % (10ULL * 365 * 86400));
  }
  auto library_local = [](int64_t u) {
    const time_t t = static_cast<time_t>(u);
    struct tm tm {};
    localtime_r(&t, &tm);
    return static_cast<int64_t>(tm.tm_min + tm.tm_hour);
  };
  auto library_unix = [](int64_t wall) {
    const util::WallTime::Fields f = util::WallTime::FromSeconds(wall).Parts();
    struct tm tm {};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
  };
  auto kept_unix = [](int64_t wall) {
    const util::WallTime::Fields f = util::WallTime::FromSeconds(wall).Parts();
    return util::FromLocal(f.year, f.month, f.day, f.hour, f.minute, f.second).value_or(0);
  };
  const int64_t wall0 = util::WallTime::FromUnix(t0).Seconds();

  struct Row {
    const char* name;
    std::function<int64_t(int)> kept, library;
    std::vector<double> kept_ns, library_ns;
  };
  std::vector<Row> rows;
  rows.push_back({"to local, readings",
                  [&](int i) { return static_cast<int64_t>(util::ToLocal(t0 + i * 60LL).minute); },
                  [&](int i) { return library_local(t0 + i * 60LL); }, {}, {}});
  rows.push_back({"to local, scattered",
                  [&](int i) { return static_cast<int64_t>(util::ToLocal(scattered[i]).minute); },
                  [&](int i) { return library_local(scattered[i]); }, {}, {}});
  rows.push_back({"from local, readings", [&](int i) { return kept_unix(wall0 + i * 60LL); },
                  [&](int i) { return library_unix(wall0 + i * 60LL); }, {}, {}});
  rows.push_back({"wall time to unix, readings",
                  [&](int i) { return util::WallTime::FromSeconds(wall0 + i * 60LL).ToUnix(); },
                  [&](int i) { return library_unix(wall0 + i * 60LL); }, {}, {}});
  for (int r = 0; r < rounds; ++r) {
    for (Row& row : rows) {
      if (r % 2 == 0) {
        row.kept_ns.push_back(NsPerValue(row.kept));
        row.library_ns.push_back(NsPerValue(row.library));
      } else {
        row.library_ns.push_back(NsPerValue(row.library));
        row.kept_ns.push_back(NsPerValue(row.kept));
      }
    }
  }
  std::printf("== local_time_bench: TZ=%s, %d values per row, %d rounds ==\n", zone, kValues, rounds);
  std::printf("%-30s %12s %12s %8s\n", "row", "kept ns", "library ns", "ratio");
  for (const Row& row : rows) {
    const double k = Median(row.kept_ns), l = Median(row.library_ns);
    std::printf("%-30s %12.1f %12.1f %7.2fx\n", row.name, k, l, k / l);
  }
  return 0;
}
