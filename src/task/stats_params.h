#pragma once
// The request parameters of the statistics: the storage limits (T_min, T_max, RH_min, RH_max), the
// verification's own (Interval, T_set, RH_set, Event_type, Event_start, Event_end) and the
// criteria of the protocol, each in place of the stored protocol's field. The statistics routes
// refuse a malformed value; the exports' summary leaves it out.
#include <string>

#include "http/params.h"
#include "task/protocol.h"
#include "task/stats.h"

namespace task {

enum class ParamMode {
  kStrict,   // a malformed value is an error naming the parameter
  kLenient,  // a malformed value counts as not given
};

// The limits; an absent or empty one is not given. Strict: false and `bad` = the first malformed
// parameter's name.
bool ReadStatsLimits(const http::Params& p, ParamMode mode, StatsLimits& limits, std::string& bad);

// The effective protocol of a statistics request or an export's summary: `protocol` (the stored
// one) with each parameter the request sends (not empty) in its field's place; nothing is stored.
// Strict: "" or the message of the first fault, in this order: a malformed storage limit
// ("T_min 错误!", ...), "Interval 错误!" (not an integer 1..3600), "T_set 错误!", "RH_set 错误!"
// (not a decimal), "Event_type 错误!" (not "", "power" or "door"), "Event_start 错误!",
// "Event_end 错误!" (not a readable time), a malformed criterion parameter ("T_fluct_max 错误!", ...), then an
// event of the merged protocol that cannot be judged ("Event_start 错误!" without a start,
// "Event_end 错误!" for a door without its end or an end before the start, "T_min 错误!" /
// "T_max 错误!" without that limit). Lenient: a malformed value is left out and only the missing
// temperature limits of an event with a usable start are reported.
std::string EffectiveProtocol(const http::Params& p, ParamMode mode, TaskProtocol& protocol);

}  // namespace task
