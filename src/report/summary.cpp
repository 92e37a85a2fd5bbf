/*
 * Turns statistics, sign-off and calibration records into the texts of a report summary, and
 * gathers readings into temperature and humidity curves. The text functions keep no state and put
 * a fixed word or a dash where data is absent. CurveCollector does keep state: both Add overloads
 * file readings under serial and member number in the same list, whether they come from report
 * rows or through Sink, and Finish then orders, names and sorts the curves, hands them over and
 * empties the collector.
 */
#include "report/summary.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "util/time.h"
#include "util/wall_time.h"

namespace report {
std::optional<int64_t> CurveSeconds(const std::string& time_text) {
  // A time of day is needed: a date alone has no place on the curves.
  if (time_text.find(':') == std::string::npos) return std::nullopt;
  const auto t = util::WallTime::Parse(time_text);
  if (!t) return std::nullopt;
  return t->Seconds();
}

std::string CurveTimeText(int64_t seconds) { return util::WallTime::FromSeconds(seconds).ListText(); }

std::string AccountText(const std::string& name, const std::string& account) {
  if (name.empty() && account.empty()) return "无";
  // With one part missing the other stands alone, and equal parts print once, so "li" and "li"
  // give "li" and not "li (li)".
  if (name.empty() || account.empty() || name == account) return name.empty() ? account : name;
  return name + " (" + account + ")";
}

std::string MadeText(int64_t unix_seconds) {
  const util::LocalParts t = util::ToLocal(unix_seconds);
  std::string out;
  util::AppendDateTime(out, t.year, t.month, t.day, ' ', t.hour, t.minute, t.second);
  // The sign is printed separately, so hours and minutes are taken from the magnitude: an offset
  // of -12600 seconds gives 3 and 30, printed as "-03:30".
  const long off = t.gmt_offset < 0 ? -t.gmt_offset : t.gmt_offset;
  char zone[48];
  std::snprintf(zone, sizeof zone, " (UTC%c%02ld:%02ld)", t.gmt_offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  return out + zone;
}

std::string PeriodText(const std::vector<task::SeriesStats>& series) {
  std::optional<int64_t> first, last;
  std::string first_text, last_text;
  for (const auto& s : series) {
    // Bounds are compared as seconds because the month is not padded: as text, "2022-10-01" would
    // sort before "2022-3-05". The original text is kept for printing, unreadable times are
    // skipped, and on a tie the first series seen stays.
    if (const auto a = CurveSeconds(s.Time_start); a && (!first || *a < *first)) {
      first = a;
      first_text = s.Time_start;
    }
    if (const auto b = CurveSeconds(s.Time_end); b && (!last || *b > *last)) {
      last = b;
      last_text = s.Time_end;
    }
  }
  if (!first || !last) return "无数据";
  return first_text + " ~ " + last_text;
}

std::string ClassText(const std::optional<task::ExtractionRecord>& e) {
  if (!e) return "未提取";
  return (e->Class_name.empty() ? std::string("-") : e->Class_name) + " (" + std::to_string(e->T_Class_id) + ")";
}

std::string ExtractionWindowText(const std::optional<task::ExtractionRecord>& e) {
  if (!e) return "未提取";
  return (e->Time_start.empty() ? std::string("不限") : e->Time_start) + " ~ " +
         (e->Time_end.empty() ? std::string("不限") : e->Time_end);
}

void CurveCollector::Add(const ReportRow& row) {
  const auto x = CurveSeconds(row.T_time);
  if (!x) return;  // a reading without a time has no place on a time axis
  auto key = std::make_pair(row.T_sn, row.T_id);
  // emplace inserts only when the key is new; otherwise it returns the existing entry. The map
  // holds positions in series_, not pointers, so they stay valid when the vector grows.
  auto [it, fresh] = index_.emplace(key, series_.size());
  if (fresh) series_.emplace_back(std::move(key), Points{});
  Points& p = series_[it->second].second;
  p.t.emplace_back(*x, row.T_t);
  p.rh.emplace_back(*x, row.T_rh);
}

void CurveCollector::Add(const std::string& T_sn, int32_t T_id, int64_t seconds, int64_t t10, int64_t h10) {
  // Rows come in runs, so the map is searched only when the series changes. SIZE_MAX fails the
  // bounds test first, which keeps an empty collector from indexing series_.
  if (last_ >= series_.size() || series_[last_].first.second != T_id || series_[last_].first.first != T_sn) {
    auto key = std::make_pair(T_sn, T_id);
    auto [it, fresh] = index_.emplace(key, series_.size());
    if (fresh) series_.emplace_back(std::move(key), Points{});
    last_ = it->second;
  }
  Points& p = series_[last_].second;
  p.t.emplace_back(seconds, static_cast<float>(t10 / 10.0));
  p.rh.emplace_back(seconds, static_cast<float>(h10 / 10.0));
}

task::StatsRowFn CurveCollector::Sink() {
  // The returned function holds a bare pointer to this collector, which must stay alive and in
  // place for as long as the function is called.
  return [this](const std::string& sn, int32_t id, util::WallTime at, int64_t t10, int64_t h10) {
    Add(sn, id, at.Seconds(), t10, h10);
  };
}

void CurveCollector::Finish(const std::vector<std::pair<std::string, int32_t>>& order, std::vector<Curve>& temperature,
                            std::vector<Curve>& humidity) {
  std::vector<size_t> picks;
  // Marks the series already picked, so a key repeated in `order` yields one curve and the loop
  // below adds just the leftovers. Keys without readings are passed over.
  std::vector<bool> taken(series_.size(), false);
  for (const auto& key : order) {
    const auto it = index_.find(key);
    if (it == index_.end() || taken[it->second]) continue;
    taken[it->second] = true;
    picks.push_back(it->second);
  }
  for (size_t i = 0; i < series_.size(); ++i)
    if (!taken[i]) picks.push_back(i);

  // A serial number with several member numbers names its curves with the member number too.
  std::map<std::string, int> per_sn;
  for (const auto& s : series_) ++per_sn[s.first.first];
  auto by_time = [](const auto& a, const auto& b) { return a.first < b.first; };
  for (size_t i : picks) {
    auto& [key, pts] = series_[i];
    const std::string name = per_sn[key.first] > 1 ? key.first + "/" + std::to_string(key.second) : key.first;
    // The sort is stable and compares times alone, so readings with the same second keep the order
    // in which they were added.
    std::stable_sort(pts.t.begin(), pts.t.end(), by_time);
    std::stable_sort(pts.rh.begin(), pts.rh.end(), by_time);
    temperature.push_back(Curve{name, std::move(pts.t)});
    humidity.push_back(Curve{name, std::move(pts.rh)});
  }
  // The points were moved out above. Clearing the list, the index and last_ together keeps them
  // consistent and lets the collector start afresh.
  series_.clear();
  index_.clear();
  last_ = SIZE_MAX;
}

std::vector<std::string> SignOffCells(const task::SignOffBlock::Line& line) {
  std::string note = line.Comment;
  if (line.Void) note += (note.empty() ? "" : "  ") + std::string("作废: ") + line.Void_reason;
  return {line.Meaning, line.Name, line.User, MadeText(line.Time.UnixSeconds()), note};
}

std::string SignOffDigestText(const task::SignOffBlock& block) { return "记录摘要: " + block.digest_now; }

namespace {

std::string CalDateText(const util::Time& t, bool due) {
  const util::LocalParts p = util::ToLocal(t.UnixSeconds());
  char buf[32];
  // The day's bounds are tested in local time, so an instant that prints as a bare date in one
  // zone may print with its time in another.
  const bool day_only = due ? (p.hour == 23 && p.minute == 59 && p.second == 59)
                            : (p.hour == 0 && p.minute == 0 && p.second == 0);
  if (day_only)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.year, p.month, p.day);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second);
  return buf;
}

// "+0.25", "-1.0", "+0.0": the sign, then the value to at most 4 decimals with at least one.
std::string SignedText(double v) {
  char buf[48];
  // Trailing zeros go until one digit is left after the point: 0.25 becomes "+0.2500", then
  // "+0.25". A tiny negative such as -0.00001 rounds to "-0.0000" and shrinks to "-0.0", which is
  // returned as "+0.0".
  std::snprintf(buf, sizeof buf, "%+.4f", v);
  std::string s = buf;
  while (s.size() > 1 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
  return s == "-0.0" ? "+0.0" : s;
}

}  // namespace

std::vector<std::string> ProbeCalibrationCells(const task::SeriesCalibration& cal, const std::string& separator) {
  std::string certs, labs, from, to, corrections;
  // Every certificate adds one piece to each of the five texts, with "-" for a missing one, so the
  // nth pieces of all columns belong to the same certificate.
  for (size_t i = 0; i < cal.Certs.size(); ++i) {
    const auto& c = cal.Certs[i];
    const std::string sep = i == 0 ? "" : separator;
    certs += sep + (c.Cert_no.empty() ? "-" : c.Cert_no);
    labs += sep + (c.Lab.empty() ? "-" : c.Lab);
    from += sep + CalDateText(c.Cal_date, false);
    to += sep + CalDateText(c.Due_date, true);
    std::string corr;
    if (c.T_corr_max) corr = SignedText(*c.T_corr_max) + " ℃";
    if (c.RH_corr_max) corr += (corr.empty() ? "" : " / ") + SignedText(*c.RH_corr_max) + " %RH";
    corrections += sep + (corr.empty() ? "-" : corr);
  }
  if (cal.Certs.empty()) certs = labs = from = to = corrections = "-";
  std::string state = task::CalibrationStateText(cal.State);
  if (cal.State == task::CalibrationState::kExpired && !cal.Uncovered.empty()) state += " (" + cal.Uncovered + " 起)";
  return {certs, labs, from, to, corrections, state};
}

}  // namespace report
