#include "report/export_name.h"

#include <cstdio>
#include <random>

#include "util/wall_time.h"

namespace report {

std::string ExportStamp(std::time_t t) {
  // "yyyyMMddHHmmss": the local DATETIME text's digits.
  std::string stamp;
  for (const char c : util::WallTime::FromUnix(static_cast<int64_t>(t)).SqlText())
    if (c >= '0' && c <= '9') stamp += c;
  return stamp;
}

std::string RandomSuffix(int length) {
  static constexpr std::string_view kAlphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // One generator per thread, seeded from the OS random source; no locking on the hot path.
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  out.reserve(length > 0 ? length : 0);
  for (int i = 0; i < length; ++i) out.push_back(kAlphabet[pick(gen)]);
  return out;
}

std::string NewExportName(std::string_view extension) {
  std::string name(kExportDir);
  name += '/';
  name += ExportStamp(std::time(nullptr));
  name += '-';
  name += RandomSuffix();
  name += '.';
  name += extension;
  return name;
}

}  // namespace report
