#include "task/check.h"

#include <map>
#include <utility>

#include "logs/println.h"
#include "task/task_data_model.h"
#include "util/civil.h"
#include "util/json.h"

namespace task {
namespace {

constexpr int64_t kMinInterval = 60;
constexpr int64_t kMaxGap = 1800;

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
  return util::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60;
}

int64_t MinuteTimeSeconds(std::string_view text) {
  static const int64_t kYearOne = util::DaysFromCivil(1, 1, 1) * 86400;
  return ParseMinuteTime(text).value_or(kYearOne);
}

SeriesWalker::SeriesWalker(std::string T_sn, int32_t T_id, bool trace) : trace_on_(trace) {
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
  if (trace_on_) {
    walk_trace_ += "formatTime_x-: ";
    walk_trace_ += Dec(g);
    walk_trace_ += '\n';
  }
  if (g == b_) {  // the common case: the interval holds
    prev_ = t;
    prev_text_ = time_text;
    return;
  }
  const std::string head = "开始时间：" + prev_text_ + "  离下一条时间间隔:" + Dec(g) + "秒";
  if (g < b_) {
    r_.Result = 202;
    r_.Result_str = head + "，间隔小于时间间隔，不能自动补充";
  } else if (g <= kMaxGap) {
    r_.Result = 201;
    r_.Result_str = head;
    r_.Result_Time_start = prev_text_;
    r_.Result_Time_defect = g;
    if (trace_on_) walk_trace_ += r_.Result_str + "\n";
  } else {
    r_.Result = 202;
    r_.Result_str = head + "，相差时间大于30分钟，不能自动补充";
  }
  stopped_ = true;
}

SeriesCheck SeriesWalker::Finish() { return FinishAs(r_.T_sn, r_.T_id, trace_); }

SeriesCheck SeriesWalker::FinishAs(const std::string& T_sn, int32_t T_id, std::string& trace) const {
  trace.clear();
  if (r_.T_unm <= 2) {
    SeriesCheck out;
    out.T_sn = T_sn;
    out.T_id = T_id;
    out.T_unm = r_.T_unm;
    out.Result = 202;
    out.Result_str = "数据量太少 必须大于 2条以上！";
    return out;
  }
  SeriesCheck out = r_;
  out.T_sn = T_sn;
  out.T_id = T_id;
  out.Time_start = first_text_;
  out.Time_end = last_text_;
  out.T_time_interval = b_;
  trace = "formatTime_x: " + Dec(T_id) + " " + T_sn + " " + Dec(b_) + "\n";
  if (b_ < kMinInterval || b_ > kMaxGap) {
    out.Result = 202;
    out.Result_str = "数据异常（数据的第一个时间与第二个时间相差 " + Dec(b_) + "秒）,必须大于60秒，小于30分钟";
    out.Result_Time_start.clear();
    out.Result_Time_defect = 0;
    return out;
  }
  trace += walk_trace_;
  return out;
}

SeriesCheck CheckSeries(const std::string& T_sn, int32_t T_id, const std::vector<std::string>& times) {
  SeriesWalker w(T_sn, T_id);
  for (const auto& t : times) w.Add(t);
  return w.Finish();
}

namespace {

// The weights of a serial in the task tables' collation (utf8mb4_general_ci) as HEX(WEIGHT_STRING())
// writes them, trailing space weights dropped (the collation pads with spaces). An ASCII serial's
// weights are its characters with a-z raised to A-Z, two bytes each; a serial with other bytes
// comes with the server's weights.
std::string CollationKey(const std::string& sn, const std::optional<std::string>& weight) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string key;
  if (weight) {
    key = *weight;
  } else {
    key.reserve(sn.size() * 4);
    for (const char ch : sn) {
      auto c = static_cast<unsigned char>(ch);
      if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
      key += "00";
      key += kHex[c >> 4];
      key += kHex[c & 0xf];
    }
  }
  while (key.size() >= 4 && key.size() % 4 == 0 && key.compare(key.size() - 4, 4, "0020") == 0) key.resize(key.size() - 4);
  return key;
}

// One distinct (t_sn, t_id) pair of the table, as the database tells them apart, with the walk of
// its rows.
struct Group {
  std::optional<std::string> first_sn;  // the serial as stored in the pair's first row
  std::string key;                      // CollationKey of the serial ("" for NULL)
  std::optional<int32_t> T_id;
  int64_t min_id = 0;
  std::string listed_sn;  // the serial of the row with the lowest ID: the name the pair is listed under
  SeriesWalker walker{"", 0};
};

}  // namespace

std::vector<SeriesCheck> Check_TaskData(db::Pool& pool, const std::string& T_task_id) {
  std::vector<Group> groups;
  ForEach_TaskData_Ordered(pool, T_task_id, [&](const TaskDataSeriesRow& row) {
    Group* g = groups.empty() ? nullptr : &groups.back();
    bool same = g && g->T_id == row.T_id && g->first_sn.has_value() == row.T_sn.has_value();
    if (same && row.T_sn && *row.T_sn != *g->first_sn) same = CollationKey(*row.T_sn, row.sn_weight) == g->key;
    if (!same) {
      Group n;
      n.first_sn = row.T_sn;
      n.key = row.T_sn ? CollationKey(*row.T_sn, row.sn_weight) : "";
      n.T_id = row.T_id;
      n.min_id = row.ID;
      n.listed_sn = row.T_sn.value_or("");
      groups.push_back(std::move(n));
      g = &groups.back();
    } else if (row.ID < g->min_id) {
      g->min_id = row.ID;
      g->listed_sn = row.T_sn.value_or("");
    }
    g->walker.Add(row.T_time);
    return true;
  });

  // A pair is checked on the rows whose serial equals its listed name and whose member number
  // equals its number, NULL read as "" and 0: for a pair without NULLs its own rows, for one with a
  // NULL the rows of the pair ("", id) or (serial, 0), or none.
  std::map<std::pair<std::string, int32_t>, const Group*> by_name;
  for (const auto& g : groups)
    if (g.first_sn && g.T_id) by_name.emplace(std::make_pair(g.key, *g.T_id), &g);
  static const SeriesWalker kNoRows{"", 0};

  std::vector<SeriesCheck> out;
  out.reserve(groups.size());
  std::string trace, all_traces;
  for (const auto& g : groups) {
    const int32_t id = g.T_id.value_or(0);
    const SeriesWalker* rows = &g.walker;
    if (!g.first_sn || !g.T_id) {
      const auto it = by_name.find({g.key, id});
      rows = it == by_name.end() ? &kNoRows : &it->second->walker;
    }
    out.push_back(rows->FinishAs(g.listed_sn, id, trace));
    all_traces += trace;
  }
  logs::Trace(all_traces);
  return out;
}

}  // namespace task
