#pragma once
// The loggers' calibration certificates as the task data sees them: which certificate is in
// force at each reading (device/calibration.h has the rules: latest Cal_date wins, Due_date
// included, a date alone covering its whole day), the corrected value of a reading, and each
// series' calibration state over its period, from its first to its last reading time.
//
// Corrections are a layer over the readings: the table's rows are never changed. With the
// protocol's Corrected=1 the statistics (and so the exports' summaries) and the series routes
// use corrected values; a reading no certificate covers, or of a quantity its certificate has no
// points for, keeps its raw value. Corrected values are rounded to one decimal (device/calibration.h).
//
// The state of a series is the criterion "校准有效" of the verdict: a series passes when
// certificates cover every second of its period. A series with a reading outside every
// certificate fails, named with the first such instant.
//
// For the report's probe table: each series' SeriesCalibration is in SeriesStats::Cal of
// Read_TaskData_Stats; Read_TaskData_Calibration gives the same without the statistics. Per series
// it names every certificate in force during the period (number, laboratory, dates, largest
// correction per quantity, whether that certificate alone covers the period) and the state.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/mysql.h"
#include "device/calibration.h"
#include "device/calibration_model.h"
#include "util/json_fwd.h"
#include "util/time.h"
#include "util/wall_time.h"

namespace task {

// One certificate in force during part of a series' period.
struct CertificateUse {
  int64_t Id = 0;
  std::string Cert_no, Lab;
  util::Time Cal_date, Due_date;
  std::optional<double> T_corr_max, RH_corr_max;  // the largest correction per quantity, signed
  bool Whole = false;  // this certificate alone covers the whole period (else it starts or expires inside it)
};

enum class CalibrationState {
  kValid,    // certificates cover the whole period
  kNone,     // no certificate covers any of it (or the series has no reading time)
  kExpired,  // covered from the start, but the cover ends before the last reading
  kNotYet,   // the first reading comes before any certificate covers the logger
};
// "有效", "无证书", "已过期", "未生效".
const char* CalibrationStateText(CalibrationState s);

struct SeriesCalibration {
  CalibrationState State = CalibrationState::kNone;
  std::vector<CertificateUse> Certs;  // in the order they come into force over the period
  std::string Uncovered;              // first instant without cover ("2022-3-05 08:00:00"), "" when none
  bool Valid() const { return State == CalibrationState::kValid; }
};

// {"State": "有效", "Valid": true, "Uncovered": "" | "...", "Certs": [{"Id", "Cert_no", "Lab",
// "Cal_date", "Due_date", "T_corr_max", "RH_corr_max", "Whole"}, ...]} (dates in RFC 3339).
util::Json SeriesCalibrationJson(const SeriesCalibration& c);

// A certificate with its curves and its dates on the task data's time line.
struct CertificateRecord {
  int64_t Id = 0;
  std::string T_sn, Cert_no, Lab;
  util::Time Cal_date, Due_date;
  int64_t from = 0, to = 0;  // Cal_date and Due_date as wall-clock seconds (util::WallTime)
  device::CorrectionCurve t, rh;
};

// The record of a stored certificate (its curves from its points).
CertificateRecord RecordOf(const device::DeviceCalibration& c);

// The certificates of a set of loggers, laid out on the time line of the task data (wall-clock
// seconds, util::WallTime::Seconds). Built once per request; read-only afterwards.
class TaskCertificates {
 public:
  // One stretch over which one certificate is in force.
  struct Stretch {
    int64_t from = 0, to = 0;  // both included
    size_t cert = 0;           // index into the certificates
    const device::CorrectionCurve* t = nullptr;   // null: the quantity is not corrected
    const device::CorrectionCurve* rh = nullptr;
  };
  // The whole time line of one logger's certificates, in time order.
  struct Logger {
    std::vector<Stretch> stretches;
  };

  // Finds the stretch of an instant; fastest when the instants come in time order.
  class Cursor {
   public:
    explicit Cursor(const Logger* logger = nullptr) : logger_(logger) {}
    const Stretch* At(util::WallTime at);

   private:
    const Logger* logger_;
    size_t k_ = 0;
  };

  TaskCertificates() = default;
  TaskCertificates(const TaskCertificates&) = delete;
  TaskCertificates& operator=(const TaskCertificates&) = delete;
  TaskCertificates(TaskCertificates&&) = default;
  TaskCertificates& operator=(TaskCertificates&&) = default;

  // The certificates of the serial numbers (byte for byte); absent when they could not be read.
  static std::optional<TaskCertificates> Read(db::Target target, const std::vector<std::string>& sns);
  // From records already read (tests, benches).
  explicit TaskCertificates(std::vector<CertificateRecord> certs);

  // The time line of a logger; null when it has no certificate.
  const Logger* Of(const std::string& T_sn) const;

  // The state of a series of logger T_sn whose readings run from `first` to `last`;
  // absent times: a series without a reading time.
  SeriesCalibration Calibration(const std::string& T_sn, std::optional<util::WallTime> first,
                                std::optional<util::WallTime> last) const;

 private:
  std::vector<CertificateRecord> certs_;
  std::map<std::string, Logger> loggers_;
};

// The corrected value of a reading in tenths at a stretch (null: none in force): raw otherwise.
inline int64_t CorrectT10(const TaskCertificates::Stretch* s, int64_t raw10) {
  return s && s->t ? s->t->Apply10(raw10) : raw10;
}
inline int64_t CorrectRH10(const TaskCertificates::Stretch* s, int64_t raw10) {
  return s && s->rh ? s->rh->Apply10(raw10) : raw10;
}

// One row of the probe table.
struct ProbeCalibration {
  std::string T_sn;
  int32_t T_id = 0;
  std::string Time_start, Time_end;  // the period ("2022-3-05 08:00:00"), "" without a reading time
  SeriesCalibration Cal;
};

// The calibration of the series of serial numbers `sns` (each exactly as stored, in the order
// given, every series of a serial number by member number), or of every series of the task (by
// member number, then serial number) when `sns` is empty, over the window's readings (each time
// bound applies when longer than one character). Absent when the id is not of the table form or
// a statement failed (logged).
std::optional<std::vector<ProbeCalibration>> Read_TaskData_Calibration(db::Pool& pool, const std::string& T_task_id,
                                                                       const std::vector<std::string>& sns,
                                                                       const std::string& Time_start,
                                                                       const std::string& Time_end);

// {"Series": [{"T_sn", "T_id", "Time_start", "Time_end", "Calibration": {...}}, ...]}.
util::Json ProbeCalibrationJson(const std::vector<ProbeCalibration>& probes);

}  // namespace task
