#pragma once
// Which rows of a task's data table the statistics and the curves read, and the order their
// series are given in.
#include <cstddef>
#include <string>
#include <vector>

#include "db/mysql.h"

namespace task {

struct DataSelection {
  std::vector<std::string> sns;  // each serial number asked for once, in the order asked
  std::string where;             // " WHERE ..." over `t_time` and `t_sn`, or empty
  std::vector<db::Value> binds;  // the values of where's placeholders, in order

  // Place of a series among those asked for: the first exact match, else the first that differs
  // only in the case of ASCII letters (the table compares serial numbers without regard to case),
  // else sns.size().
  size_t Rank(const std::string& T_sn) const;
};

// The rows of the serial numbers (all when none is given) within [Time_start, Time_end], each
// bound applied when usable (util::UsableTimeBound). first, when not empty, is the first condition.
DataSelection SelectTaskData(const std::vector<std::string>& sns, const std::string& Time_start,
                             const std::string& Time_end, const std::string& first = "");

}  // namespace task
