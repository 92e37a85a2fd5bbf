#pragma once
// The request parameters of the statistics: the storage limits (T_min, T_max, RH_min, RH_max) and
// the verification's own (Interval, T_set, RH_set, Event_type, Event_start, Event_end). The
// statistics routes refuse a malformed value; the exports' summary leaves it out.
#include <string>

#include "http/params.h"
#include "task/stats.h"

namespace task {

enum class ParamMode {
  kStrict,   // a malformed value is an error naming the parameter
  kLenient,  // a malformed value counts as not given
};

// The limits; an absent or empty one is not given. Strict: false and `bad` = the first malformed
// parameter's name.
bool ReadStatsLimits(const http::Params& p, ParamMode mode, StatsLimits& limits, std::string& bad);

// The verification parameters; each is optional (empty = not given). options.on is set when the
// request names any of them (strict mode) and left as it is otherwise. Answers "" or the message
// of the first error, in this order: "Interval 错误!" (not an integer 1..3600), "T_set 错误!",
// "RH_set 错误!" (not a decimal), "Event_type 错误!" (not "", "power" or "door"), "Event_start 错误!"
// (malformed, or missing for an event), "Event_end 错误!" (malformed, before Event_start, or
// missing for a door opening), then "T_min 错误!" / "T_max 错误!" for an event without that limit.
// Lenient mode reports only the missing limits; the other faults drop the value (an event without
// a readable start, or a door opening without a readable end after its start, is dropped).
std::string ReadStatsOptions(const http::Params& p, ParamMode mode, const StatsLimits& limits, StatsOptions& options);

}  // namespace task
