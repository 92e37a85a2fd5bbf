/*
 * Lays a request's parameters over a stored protocol and checks that the result can be judged.
 * Strict mode first validates the raw values, which fixes the order of the messages, then merges
 * them and checks the merged event. Lenient mode skips that first pass and merges what it can
 * read.
 */
#include "http/outcomes.h"
#include "task/stats_params.h"

#include <optional>
#include <utility>

namespace task {

bool ReadStatsLimits(const http::Params& p, ParamMode mode, StatsLimits& limits, std::string& bad) {
  const std::pair<const char*, std::optional<double>*> fields[] = {
      {"T_min", &limits.T_min}, {"T_max", &limits.T_max}, {"RH_min", &limits.RH_min}, {"RH_max", &limits.RH_max}};
  for (const auto& [name, slot] : fields) {
    const std::string text = p.Text(name);
    if (text.empty()) continue;
    const auto v = http::ParseFloat(text);
    // In lenient mode a malformed value leaves its slot as it was and the loop goes on.
    if (v.ok) {
      *slot = v.value;
    } else if (mode == ParamMode::kStrict) {
      bad = name;
      return false;
    }
  }
  return true;
}

std::string EffectiveProtocol(const http::Params& p, ParamMode mode, TaskProtocol& protocol) {
  const bool strict = mode == ParamMode::kStrict;
  if (strict) {
    // The request's own values first, with the messages the statistics routes always gave.
    StatsLimits limits;
    std::string bad;
    // The limits read here are dropped; the call only finds the first malformed name.
    if (!ReadStatsLimits(p, mode, limits, bad)) return http::outcome::WrongText(bad);
    if (const std::string text = p.Text("Interval"); !text.empty()) {
      const auto v = http::ParseInt(text);
      if (!v.ok || v.value < 1 || v.value > 3600) return http::outcome::WrongText("Interval");
    }
    for (const char* name : {"T_set", "RH_set"})
      if (const std::string text = p.Text(name); !text.empty() && !http::ParseFloat(text).ok)
        return http::outcome::WrongText(name);
    if (!ParseEventType(p.Text("Event_type"))) return http::outcome::WrongText("Event_type");
    for (const char* name : {"Event_start", "Event_end"})
      if (const std::string text = p.Text(name); !text.empty() && !util::WallTime::Parse(text))
        return http::outcome::WrongText(name);
  }
  // Merging into a copy keeps the caller's protocol unchanged when a criterion is refused; the
  // event errors further down return after it has been replaced.
  TaskProtocol merged = protocol;
  const std::string error = ApplyProtocolParams(p, /*empty_clears=*/false, merged, /*skip_malformed=*/!strict);
  if (strict && !error.empty()) return error;
  protocol = merged;

  if (protocol.Event_type.empty()) return "";
  const auto type = ParseEventType(protocol.Event_type);
  // The times may come from the stored protocol, so an unreadable one counts as missing here.
  const auto start = protocol.Event_start.empty() ? std::nullopt : util::WallTime::Parse(protocol.Event_start);
  const auto end = protocol.Event_end.empty() ? std::nullopt : util::WallTime::Parse(protocol.Event_end);
  const bool door = type == StatsEventType::kDoor;
  if (!start) {
    if (strict) return http::outcome::WrongText("Event_start");
    return "";
  }
  // An end equal to the start passes: 10:00 to 10:00 is accepted, 10:00 to 09:59 is not.
  if ((door && !end) || (end && *end < *start)) {
    if (strict) return http::outcome::WrongText("Event_end");
    return "";
  }
  // Both modes report these.
  if (!protocol.T_min) return http::outcome::WrongText("T_min");
  if (!protocol.T_max) return http::outcome::WrongText("T_max");
  return "";
}

}  // namespace task
