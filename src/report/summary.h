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
#include "task/stats.h"

namespace report {

// One curve: readings in time order; x is the reading time in seconds on a zone-free time line
// (1970-01-01 00:00 = 0), as the time text reads.
struct Curve {
  std::string name;  // the serial number (with "/" and the member number when a serial has several)
  std::vector<std::pair<int64_t, float>> points;
};

struct Summary {
  std::string title;         // the task's name
  task::StatsResult stats;   // as the statistics routes answer them (limits included)
  std::vector<Curve> temperature, humidity;  // one curve per series, in the statistics' order
};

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
  // One reading as the statistics pass sees it (time as MySQL's TO_SECONDS).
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
