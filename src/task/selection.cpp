/*
 * Turns the serial numbers and time bounds asked for into a WHERE clause with its bind values, and
 * ranks series by the order of the request.
 */
#include "task/selection.h"

#include <algorithm>

#include "util/text.h"
#include "util/time.h"

namespace task {

size_t DataSelection::Rank(const std::string& T_sn) const {
  for (size_t i = 0; i < sns.size(); ++i)
    if (sns[i] == T_sn) return i;
  // A second pass of its own: with ab1, AB1 asked for, AB1 ranks 1, not 0.
  for (size_t i = 0; i < sns.size(); ++i)
    if (util::AsciiIEquals(sns[i], T_sn)) return i;
  return sns.size();
}

DataSelection SelectTaskData(const std::vector<std::string>& sns, const std::string& Time_start,
                             const std::string& Time_end, const std::string& first) {
  DataSelection sel;
  for (const auto& sn : sns)
    if (std::find(sel.sns.begin(), sel.sns.end(), sn) == sel.sns.end()) sel.sns.push_back(sn);

  auto add = [&](const std::string& cond) { sel.where += (sel.where.empty() ? " WHERE " : " AND ") + cond; };
  // Goes in as plain SQL text without a bind, so it must hold no placeholder of its own.
  if (!first.empty()) add(first);
  if (util::UsableTimeBound(Time_start)) {
    add("`t_time` >= ?");
    sel.binds.emplace_back(Time_start);
  }
  if (util::UsableTimeBound(Time_end)) {
    add("`t_time` <= ?");
    sel.binds.emplace_back(Time_end);
  }
  if (!sel.sns.empty()) {
    std::string in;
    for (const auto& sn : sel.sns) {
      in += in.empty() ? "?" : ", ?";
      sel.binds.emplace_back(sn);
    }
    add("`t_sn` IN (" + in + ")");
  }
  return sel;
}

}  // namespace task
