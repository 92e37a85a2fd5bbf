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
    if (!ReadStatsLimits(p, mode, limits, bad)) return bad + " 错误!";
    if (const std::string text = p.Text("Interval"); !text.empty()) {
      const auto v = http::ParseInt(text);
      if (!v.ok || v.value < 1 || v.value > 3600) return "Interval 错误!";
    }
    for (const char* name : {"T_set", "RH_set"})
      if (const std::string text = p.Text(name); !text.empty() && !http::ParseFloat(text).ok)
        return std::string(name) + " 错误!";
    if (!ParseEventType(p.Text("Event_type"))) return "Event_type 错误!";
    for (const char* name : {"Event_start", "Event_end"})
      if (const std::string text = p.Text(name); !text.empty() && !util::WallTime::Parse(text))
        return std::string(name) + " 错误!";
  }
  TaskProtocol merged = protocol;
  const std::string error = ApplyProtocolParams(p, /*empty_clears=*/false, merged, /*skip_malformed=*/!strict);
  if (strict && !error.empty()) return error;
  protocol = merged;

  if (protocol.Event_type.empty()) return "";
  const auto type = ParseEventType(protocol.Event_type);
  const auto start = protocol.Event_start.empty() ? std::nullopt : util::WallTime::Parse(protocol.Event_start);
  const auto end = protocol.Event_end.empty() ? std::nullopt : util::WallTime::Parse(protocol.Event_end);
  const bool door = type == StatsEventType::kDoor;
  if (!start) {
    if (strict) return "Event_start 错误!";
    return "";
  }
  if ((door && !end) || (end && *end < *start)) {
    if (strict) return "Event_end 错误!";
    return "";
  }
  if (!protocol.T_min) return "T_min 错误!";
  if (!protocol.T_max) return "T_max 错误!";
  return "";
}

}  // namespace task
