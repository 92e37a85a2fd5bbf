/*
 * Works out which calibration certificates cover the readings of a task's probes and renders the
 * result as JSON. Certificates become records with wall-clock bounds and correction curves, and
 * the TaskCertificates constructor lays them out once per logger as a timeline of stretches.
 * Calibration judges a whole period against that timeline, while a Cursor walks it reading by
 * reading. Read_TaskData_Calibration ties this together: it queries the first and last time of
 * each series, loads the certificates of the loggers found, judges each series and sorts the list.
 */
#include "task/calibration.h"

#include <algorithm>
#include <climits>
#include <set>

#include "db/mysql.h"
#include "logs/println.h"
#include "task/selection.h"
#include "task/stats.h"
#include "task/task_data_model.h"
#include "task/task_table.h"
#include "util/json.h"

namespace task {
namespace {

// A missing value becomes JSON null, so it stays distinct from a correction of 0.
util::Json OptionalNumber(const std::optional<double>& v) { return v ? util::Json(*v) : util::Json(nullptr); }

// The wall-clock seconds of a stored time; an unset one is 0000-01-01 00:00:00, before every reading.
int64_t WallSecondsOf(const util::Time& t) {
  if (!t.set) return util::WallTime::FromFields({0, 1, 1, 0, 0, 0})->Seconds();
  return util::WallTime::FromUnix(t.UnixSeconds()).Seconds();
}

}  // namespace

const char* CalibrationStateText(CalibrationState s) {
  switch (s) {
    case CalibrationState::kValid: return "有效";
    case CalibrationState::kNone: return "无证书";
    case CalibrationState::kExpired: return "已过期";
    case CalibrationState::kNotYet: return "未生效";
  }
  return "";
}

util::Json SeriesCalibrationJson(const SeriesCalibration& c) {
  util::Json certs = util::Json::array();
  for (const auto& u : c.Certs) {
    util::Json j = util::Json::object();
    j["Id"] = u.Id;
    j["Cert_no"] = u.Cert_no;
    j["Lab"] = u.Lab;
    j["Cal_date"] = u.Cal_date.Rfc3339();
    j["Due_date"] = u.Due_date.Rfc3339();
    j["T_corr_max"] = OptionalNumber(u.T_corr_max);
    j["RH_corr_max"] = OptionalNumber(u.RH_corr_max);
    j["Whole"] = u.Whole;
    certs.push_back(std::move(j));
  }
  util::Json out = util::Json::object();
  out["State"] = CalibrationStateText(c.State);
  out["Valid"] = c.Valid();
  out["Uncovered"] = c.Uncovered;
  out["Certs"] = std::move(certs);
  return out;
}

// Does the per-certificate work up front: both dates become wall-clock seconds, comparable with
// reading times as plain integers, and the points are turned into one curve for temperature and
// one for humidity.
CertificateRecord RecordOf(const device::DeviceCalibration& c) {
  CertificateRecord r;
  r.Id = c.Id;
  r.T_sn = c.T_sn;
  r.Cert_no = c.Cert_no;
  r.Lab = c.Lab;
  r.Cal_date = c.Cal_date;
  r.Due_date = c.Due_date;
  r.from = WallSecondsOf(c.Cal_date);
  r.to = WallSecondsOf(c.Due_date);
  const auto points = device::PointsOf(c);
  r.t = device::CorrectionCurve(points, device::Quantity::kT);
  r.rh = device::CorrectionCurve(points, device::Quantity::kRH);
  return r;
}

// nullopt means the read failed. Loggers without certificates are no failure: they just get no
// timeline, and Of answers null for them.
std::optional<TaskCertificates> TaskCertificates::Read(db::Target target, const std::vector<std::string>& sns) {
  const auto rows = device::Read_DeviceCalibration_Of(target, sns);
  if (!rows) return std::nullopt;
  std::vector<CertificateRecord> certs;
  certs.reserve(rows->size());
  for (const auto& c : *rows) certs.push_back(RecordOf(c));
  return TaskCertificates(std::move(certs));
}

TaskCertificates::TaskCertificates(std::vector<CertificateRecord> certs) : certs_(std::move(certs)) {
  std::map<std::string, std::vector<device::CertificateSpan>> spans;
  for (size_t i = 0; i < certs_.size(); ++i) {
    const CertificateRecord& c = certs_[i];
    // The index i travels with the span, so that a segment of the timeline can be led back to its
    // record in certs_.
    spans[c.T_sn].push_back(device::CertificateSpan{c.from, c.to, c.from, c.Id, i});
  }
  // The whole line: from the earliest Cal_date to the latest Due_date of the logger.
  for (const auto& [sn, list] : spans) {
    // Start values that any span replaces; list holds at least one span, since an entry of spans
    // is created by pushing to it.
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (const auto& s : list) {
      lo = std::min(lo, s.from);
      hi = std::max(hi, s.to);
    }
    Logger& logger = loggers_[sn];
    for (const auto& seg : device::CoverTimeline(list, lo, hi)) {
      const CertificateRecord& c = certs_[seg.index];
      // The stretch points at curves inside certs_, so that vector must not grow or be reordered
      // once the timelines exist. An empty curve is stored as null, so users of a stretch have to
      // test the pointer.
      logger.stretches.push_back(
          Stretch{seg.from, seg.to, seg.index, c.t.empty() ? nullptr : &c.t, c.rh.empty() ? nullptr : &c.rh});
    }
  }
}

const TaskCertificates::Logger* TaskCertificates::Of(const std::string& T_sn) const {
  const auto it = loggers_.find(T_sn);
  return it == loggers_.end() ? nullptr : &it->second;
}

// Finds the stretch holding a reading, or null in a gap. k_ remembers the last position, so
// readings in ascending time just step forward; a step back in time costs a binary search. With
// stretches 100-200 and 300-400, time 250 leaves k_ at the first and gives null, and 150 after 350
// searches back to the first.
const TaskCertificates::Stretch* TaskCertificates::Cursor::At(util::WallTime wall) {
  const int64_t at = wall.Seconds();
  if (!logger_) return nullptr;
  const auto& s = logger_->stretches;
  if (s.empty()) return nullptr;
  if (k_ >= s.size() || at < s[k_].from) {
    // Out of order: look it up (the last stretch starting at or before `at`).
    const auto it = std::upper_bound(s.begin(), s.end(), at, [](int64_t v, const Stretch& x) { return v < x.from; });
    // Earlier than the first stretch: without this exit the subtraction below would wrap around.
    if (it == s.begin()) {
      k_ = 0;
      return nullptr;
    }
    k_ = static_cast<size_t>(it - s.begin()) - 1;
  }
  while (k_ + 1 < s.size() && s[k_ + 1].from <= at) ++k_;
  // The end second still belongs to the stretch. Where the next one starts on that same second,
  // the loop has already moved on to it.
  return at <= s[k_].to ? &s[k_] : nullptr;
}

// Judges the period from first_at to last_at, both ends included. Without a period, without a
// timeline or with no stretch touching the period, the result keeps its default state and an empty
// certificate list.
SeriesCalibration TaskCertificates::Calibration(const std::string& T_sn, std::optional<util::WallTime> first_at,
                                                std::optional<util::WallTime> last_at) const {
  SeriesCalibration out;
  const Logger* logger = Of(T_sn);
  if (!first_at || !last_at || !logger) return out;
  const std::optional<int64_t> first = first_at->Seconds(), last = last_at->Seconds();
  std::vector<device::CoverSegment> in_period;
  std::set<size_t> seen;
  for (const auto& s : logger->stretches) {
    if (s.to < *first || s.from > *last) continue;
    // Clipped to the period, so the gap search sees nothing outside it. This comes before the
    // duplicate test because each stretch counts towards cover, even when its certificate is
    // already listed.
    in_period.push_back(device::CoverSegment{std::max(s.from, *first), std::min(s.to, *last), s.cert});
    if (!seen.insert(s.cert).second) continue;
    const CertificateRecord& c = certs_[s.cert];
    // The last field compares the certificate's own dates, not the stretch: for a period 100-200,
    // a certificate of 50-250 counts as whole even if another one takes over part of its timeline.
    out.Certs.push_back(CertificateUse{c.Id, c.Cert_no, c.Lab, c.Cal_date, c.Due_date, c.t.Largest(), c.rh.Largest(),
                                       c.from <= *first && c.to >= *last});
  }
  if (in_period.empty()) return out;
  const auto uncovered = device::FirstUncovered(in_period, *first, *last);
  if (!uncovered) {
    out.State = CalibrationState::kValid;
    return out;
  }
  out.Uncovered = util::WallTime::FromSeconds(*uncovered).ListText();
  // The place of the first gap picks the state. For a period 100-200, a certificate starting at
  // 150 leaves 100 uncovered, hence kNotYet; one ending at 150 leaves a later gap, hence kExpired.
  // A hole between two certificates also gives kExpired.
  out.State = *uncovered == *first ? CalibrationState::kNotYet : CalibrationState::kExpired;
  return out;
}

std::optional<std::vector<ProbeCalibration>> Read_TaskData_Calibration(db::Pool& pool, const std::string& T_task_id,
                                                                       const std::vector<std::string>& sns,
                                                                       const std::string& Time_start,
                                                                       const std::string& Time_end) {
  const auto table = TaskDataTable::For(T_task_id);
  if (!table) return std::nullopt;
  const DataSelection sel = SelectTaskData(sns, Time_start, Time_end);
  // Series as the statistics tell them apart: serial numbers byte for byte.
  const std::string sql = table->Select("`t_sn`, `t_id`, MIN(`t_time`), MAX(`t_time`)") + sel.where +
                          " GROUP BY CAST(`t_sn` AS BINARY), `t_id`";
  std::vector<ProbeCalibration> out;
  // Runs parallel to out, index by index, so out must not be sorted before the periods have been
  // used.
  std::vector<std::pair<std::optional<util::WallTime>, std::optional<util::WallTime>>> periods;
  const bool ok = db::Query(pool, sql, sel.binds, [&](const db::Row& row) {
    const auto& v = row.values;
    if (v.size() < 4) return false;
    ProbeCalibration p;
    p.T_sn = v[0] ? *v[0] : "";
    p.T_id = v[1] ? static_cast<int32_t>(db::ParseInt64(*v[1])) : 0;
    out.push_back(std::move(p));
    // A NULL or unreadable time becomes nullopt; the series stays in the list, with an empty text
    // for that end and a default calibration.
    periods.emplace_back(v[2] ? util::WallTime::ParseSql(*v[2]) : std::nullopt,
                         v[3] ? util::WallTime::ParseSql(*v[3]) : std::nullopt);
    return true;
  });
  if (!ok) {
    logs::Println("Read_TaskData_Calibration: series of", T_task_id, "could not be read");
    return std::nullopt;
  }
  // Several probes can share a logger, so each serial number is asked for once.
  std::vector<std::string> loggers;
  for (const auto& p : out)
    if (std::find(loggers.begin(), loggers.end(), p.T_sn) == loggers.end()) loggers.push_back(p.T_sn);
  const auto certs = TaskCertificates::Read(pool, loggers);
  // A failed certificate read fails the whole call, so it can't pass for loggers that have no
  // certificates.
  if (!certs) return std::nullopt;
  for (size_t i = 0; i < out.size(); ++i) {
    const auto& [first, last] = periods[i];
    if (first) out[i].Time_start = first->ListText();
    if (last) out[i].Time_end = last->ListText();
    out[i].Cal = certs->Calibration(out[i].T_sn, first, last);
  }
  // Order of the selection first, then probe id; the serial number settles ties between loggers of
  // equal rank.
  std::stable_sort(out.begin(), out.end(), [&](const ProbeCalibration& a, const ProbeCalibration& b) {
    const size_t ra = sel.Rank(a.T_sn), rb = sel.Rank(b.T_sn);
    if (ra != rb) return ra < rb;
    if (a.T_id != b.T_id) return a.T_id < b.T_id;
    return a.T_sn < b.T_sn;
  });
  return out;
}

// Keeps the order of probes as given; an empty list still yields an object with an empty "Series"
// array.
util::Json ProbeCalibrationJson(const std::vector<ProbeCalibration>& probes) {
  util::Json list = util::Json::array();
  for (const auto& p : probes) {
    util::Json j = util::Json::object();
    j["T_sn"] = p.T_sn;
    j["T_id"] = p.T_id;
    j["Time_start"] = p.Time_start;
    j["Time_end"] = p.Time_end;
    j["Calibration"] = SeriesCalibrationJson(p.Cal);
    list.push_back(std::move(j));
  }
  util::Json out = util::Json::object();
  out["Series"] = std::move(list);
  return out;
}

}  // namespace task
