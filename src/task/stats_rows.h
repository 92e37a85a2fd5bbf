#pragma once
// The rows of a task's table gathered for the statistics: handed over in any order, kept per
// series in a compact form, then each series put in time order (rows without a time first, then
// by ID), corrected with the protocol's Corrected=1 and run through the accumulator.
// Read_TaskData_Stats fills one from its own statement; the record digest fills one from the
// statement it writes the readings with, so that the task's table is read once for both.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/mysql.h"
#include "task/origin.h"
#include "task/selection.h"
#include "task/stats.h"

namespace task {

class StatsRows {
 public:
  // One row: its serial number and member number (NULL read as "" and 0), the readings in tenths
  // and its time (absent: NULL), its ID and origin.
  void Add(const std::optional<std::string>& T_sn, std::optional<int64_t> T_id, std::optional<int64_t> t10,
           std::optional<int64_t> h10, std::optional<util::WallTime> at, int64_t id, Origin origin);

  // The statistics of the rows given, as Read_TaskData_Stats answers them for the selection `sel`
  // (its ranks order the series) ending at Time_end, judged against `protocol`; the loggers'
  // certificates are read through `target`. Absent when they could not be read (logged). Call once.
  std::optional<StatsResult> Finish(db::Target target, const std::string& T_task_id, const DataSelection& sel,
                                    const std::string& Time_end, const TaskProtocol& protocol,
                                    const StatsRowFn& on_row = nullptr);

 private:
  struct Compact {
    int64_t at = 0;  // util::WallTime seconds; INT64_MIN: no time
    int64_t id = 0;
    int32_t t10 = 0, h10 = 0;
    bool has_t = false, has_h = false;
    Origin origin = Origin::kExtracted;
  };
  struct Rows {
    std::string T_sn;
    int32_t T_id = 0;
    std::vector<Compact> rows;
    bool sorted = true;
  };
  std::vector<Rows> series_;
  std::map<std::pair<std::string, int32_t>, size_t> index_;
  size_t last_ = SIZE_MAX;
};

}  // namespace task
