#pragma once
// The summary that the exports add on request (T_summary=1): the series statistics as tables and
// the temperature and humidity curves of the exported series. Built once per export from the
// statistics and the rows the export streams, then drawn by the workbook (sheet "统计" with a
// native line chart) and by the PDF report (summary pages before the table).
#include <cstdint>
#include <climits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "report/report_row.h"
#include "task/origin.h"
#include "task/signoff.h"
#include "task/stats.h"

namespace report {

// One curve: readings in time order; x is the reading time in seconds on a zone-free time line
// (1970-01-01 00:00 = 0), as the time text reads.
struct Curve {
  std::string name;  // the serial number (with "/" and the member number when a serial has several)
  std::vector<std::pair<int64_t, float>> points;
};

// What the summary opens with besides the figures: which study this is, who it belongs to, where
// its readings came from and who made the report when. The probes, the period covered, the study
// type, the criteria and the verdict come from the statistics.
struct ReportIdentity {
  std::string T_task_id;
  std::string owner;     // "name (account)" of the task's user; "无" without one
  std::optional<task::ExtractionRecord> extraction;  // the last extraction; absent: "未提取"
  std::string made;      // "2024-03-05 08:15:02 (UTC+08:00)": the moment of making, local, with the offset
  std::string exporter;  // "name (account)" of the exporting account
};

struct Summary {
  std::string title;         // the task's name
  task::StatsResult stats;   // as the statistics routes answer them (protocol, criteria and verdict included)
  std::vector<Curve> temperature, humidity;  // one curve per series, in the statistics' order
  ReportIdentity identity;
  // The signature block (heading "签署"), read once per export; absent: no block is printed.
  std::optional<task::SignOffBlock> signoff;
};

// The probe table's calibration columns, after the probe's readings and period: each certificate
// in force during the period (one per line), its laboratory, calibration date, due date and
// largest correction, then the state ("有效", "无证书", "已过期" with the first instant without
// cover, "未生效").
inline constexpr const char* kProbeCalibrationColumns[] = {"校准证书", "校准机构", "校准日期", "有效期至", "最大修正",
                                                           "校准状态"};
// The cells under kProbeCalibrationColumns, several certificates joined by `separator`; "-" where
// there is none. Dates print as the day alone when they fall at its start (a due date at its
// last second), else with the time; corrections signed, "+0.25 ℃", "-1.0 %RH", both quantities
// of one certificate separated by " / ".
std::vector<std::string> ProbeCalibrationCells(const task::SeriesCalibration& cal, const std::string& separator);

// The line a summary prints when its figures use corrected values (protocol Corrected=1).
inline constexpr const char* kCorrectedNote = "统计与判定使用按校准证书修正的读数; 数据页原始读数旁列出修正值";

// The fixed texts of the signature block.
inline constexpr const char* kSignOffHeading = "签署";
inline constexpr const char* kSignOffNone = "未签署";
inline constexpr const char* kSignOffMatches = "本报告数据与签署记录一致";
inline constexpr const char* kSignOffDiffers = "本报告数据与签署记录不一致";
// The block's table header: 含义 | 签署人 | 账户 | 时间 | 说明.
inline constexpr const char* kSignOffColumns[] = {"含义", "签署人", "账户", "时间", "说明"};
// One signature's cells under kSignOffColumns, the time as MadeText prints it; a void one's
// 说明 ends with "作废: <reason>".
std::vector<std::string> SignOffCells(const task::SignOffBlock::Line& line);
// "记录摘要: <digest_now>".
std::string SignOffDigestText(const task::SignOffBlock& block);

// "name (account)", or the one that is not empty, or "无" when both are.
std::string AccountText(const std::string& name, const std::string& account);
// "2024-03-05 08:15:02 (UTC+08:00)" of a Unix second count, in the local zone at that instant.
std::string MadeText(int64_t unix_seconds);
// "2022-3-05 08:00:00 ~ 2022-3-05 08:20:00": the earliest first and the latest last reading of
// the series (by time, not by text); "无数据" without readings.
std::string PeriodText(const std::vector<task::SeriesStats>& series);
// "类别名 (3)" and "2022-03-05 08:00:00 ~ 2022-03-06 08:00:00" of an extraction record; an empty
// bound reads "不限". "未提取" for both without a record.
std::string ClassText(const std::optional<task::ExtractionRecord>& e);
std::string ExtractionWindowText(const std::optional<task::ExtractionRecord>& e);

// Seconds of a task data time text ("2022-3-05 08:07:00", seconds optional); absent when unreadable.
std::optional<int64_t> CurveSeconds(const std::string& time_text);
// Back to the lists' text form ("2022-3-05 08:07:00").
std::string CurveTimeText(int64_t seconds);

// Collects the curves from the rows an export streams (any order, any series interleaving).
class CurveCollector {
 public:
  void Add(const ReportRow& row);
  // One reading by its time in seconds (1970-01-01 00:00 = 0) and its values in tenths.
  void Add(const std::string& T_sn, int32_t T_id, int64_t seconds, int64_t t10, int64_t h10);
  // One reading as the statistics pass sees it (its wall-clock time).
  task::StatsRowFn Sink();
  // Curves in the order of `order` (series as the statistics list them); series without a place
  // there follow in the order first seen. Each curve sorted by time.
  void Finish(const std::vector<std::pair<std::string, int32_t>>& order, std::vector<Curve>& temperature,
              std::vector<Curve>& humidity);

 private:
  struct Points {
    std::vector<std::pair<int64_t, float>> t, rh;
  };
  std::map<std::pair<std::string, int32_t>, size_t> index_;
  std::vector<std::pair<std::pair<std::string, int32_t>, Points>> series_;
  size_t last_ = SIZE_MAX;  // the series of the previous reading (rows come in runs)
};

}  // namespace report
