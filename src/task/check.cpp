#include "task/check.h"

#include <cstdio>

#include "task/task_data_model.h"

namespace task {
namespace {

constexpr int64_t kMinInterval = 60;
constexpr int64_t kMaxGap = 1800;

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads min_digits..max_digits decimal digits at pos.
bool Digits(std::string_view s, size_t& pos, size_t min_digits, size_t max_digits, int& out) {
  size_t n = 0;
  int v = 0;
  while (pos + n < s.size() && n < max_digits && s[pos + n] >= '0' && s[pos + n] <= '9') {
    v = v * 10 + (s[pos + n] - '0');
    ++n;
  }
  if (n < min_digits) return false;
  pos += n;
  out = v;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

std::string Dec(int64_t v) { return std::to_string(v); }

void WriteStderr(const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

util::Json ToJson(const SeriesCheck& r) {
  util::Json j = util::Json::object();
  j["T_sn"] = r.T_sn;
  j["T_id"] = r.T_id;
  j["T_unm"] = r.T_unm;
  j["T_time_interval"] = r.T_time_interval;
  j["Time_start"] = r.Time_start;
  j["Time_end"] = r.Time_end;
  j["Result"] = r.Result;
  j["Result_str"] = r.Result_str;
  j["Result_Time_start"] = r.Result_Time_start;
  j["Result_Time_defect"] = r.Result_Time_defect;
  return j;
}

util::Json ListJson(const std::vector<SeriesCheck>& list) {
  if (list.empty()) return nullptr;
  util::Json arr = util::Json::array();
  for (const auto& r : list) arr.push_back(ToJson(r));
  return arr;
}

std::optional<int64_t> ParseMinuteTime(std::string_view s) {
  size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  if (!Digits(s, pos, 4, 4, y) || !Expect(s, pos, '-') || !Digits(s, pos, 1, 2, mo) || !Expect(s, pos, '-') ||
      !Digits(s, pos, 1, 2, d) || !Expect(s, pos, ' ') || !Digits(s, pos, 1, 2, h) || !Expect(s, pos, ':') ||
      !Digits(s, pos, 2, 2, mi) || pos != s.size())
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59) return std::nullopt;
  return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60;
}

int64_t MinuteTimeSeconds(std::string_view text) {
  static const int64_t kYearOne = DaysFromCivil(1, 1, 1) * 86400;
  return ParseMinuteTime(text).value_or(kYearOne);
}

SeriesWalker::SeriesWalker(std::string T_sn, int32_t T_id) {
  r_.T_sn = std::move(T_sn);
  r_.T_id = T_id;
}

void SeriesWalker::Add(const std::string& time_text) { AddAt(time_text, MinuteTimeSeconds(time_text)); }

void SeriesWalker::AddAt(const std::string& time_text, int64_t t) {
  const int64_t n = ++r_.T_unm;
  last_text_ = time_text;
  if (n == 1) {
    first_text_ = time_text;
    first_ = t;
    return;
  }
  if (n == 2) {
    b_ = t - first_;
    stopped_ = b_ < kMinInterval || b_ > kMaxGap;
    prev_ = t;
    prev_text_ = time_text;
    return;
  }
  if (stopped_) return;
  const int64_t g = t - prev_;
  walk_trace_ += "formatTime_x-: " + Dec(g) + "\n";
  const std::string head = "开始时间：" + prev_text_ + "  离下一条时间间隔:" + Dec(g) + "秒";
  if (g < b_) {
    r_.Result = 202;
    r_.Result_str = head + "，间隔小于时间间隔，不能自动补充";
    stopped_ = true;
  } else if (g == b_) {
    prev_ = t;
    prev_text_ = time_text;
  } else if (g <= kMaxGap) {
    r_.Result = 201;
    r_.Result_str = head;
    r_.Result_Time_start = prev_text_;
    r_.Result_Time_defect = g;
    walk_trace_ += r_.Result_str + "\n";
    stopped_ = true;
  } else {
    r_.Result = 202;
    r_.Result_str = head + "，相差时间大于30分钟，不能自动补充";
    stopped_ = true;
  }
}

SeriesCheck SeriesWalker::Finish() {
  trace_.clear();
  if (r_.T_unm <= 2) {
    SeriesCheck out;
    out.T_sn = r_.T_sn;
    out.T_id = r_.T_id;
    out.T_unm = r_.T_unm;
    out.Result = 202;
    out.Result_str = "数据量太少 必须大于 2条以上！";
    return out;
  }
  r_.Time_start = first_text_;
  r_.Time_end = last_text_;
  r_.T_time_interval = b_;
  trace_ = "formatTime_x: " + Dec(r_.T_id) + " " + r_.T_sn + " " + Dec(b_) + "\n";
  if (b_ < kMinInterval || b_ > kMaxGap) {
    r_.Result = 202;
    r_.Result_str = "数据异常（数据的第一个时间与第二个时间相差 " + Dec(b_) + "秒）,必须大于60秒，小于30分钟";
    r_.Result_Time_start.clear();
    r_.Result_Time_defect = 0;
    return r_;
  }
  trace_ += walk_trace_;
  return r_;
}

SeriesCheck CheckSeries(const std::string& T_sn, int32_t T_id, const std::vector<std::string>& times) {
  SeriesWalker w(T_sn, T_id);
  for (const auto& t : times) w.Add(t);
  return w.Finish();
}

std::vector<SeriesCheck> Check_TaskData(app::Context& ctx, const std::string& T_task_id) {
  std::vector<SeriesCheck> out;
  for (const auto& series : Read_TaskData_ById_ClassList(ctx, T_task_id)) {
    SeriesWalker w(series.T_sn, series.T_id);
    ForEach_TaskData_Series(ctx, T_task_id, series.T_sn, series.T_id, [&](const TaskData_& row) {
      w.Add(row.T_time);
      return true;
    });
    out.push_back(w.Finish());
    WriteStderr(w.trace());
  }
  return out;
}

}  // namespace task
