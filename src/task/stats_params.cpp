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

std::string ReadStatsOptions(const http::Params& p, ParamMode mode, const StatsLimits& limits, StatsOptions& options) {
  const bool strict = mode == ParamMode::kStrict;
  if (strict)
    for (const char* name : {"Interval", "T_set", "RH_set", "Event_type", "Event_start", "Event_end"})
      if (p.Has(name)) options.on = true;

  if (const std::string text = p.Text("Interval"); !text.empty()) {
    const auto v = http::ParseInt(text);
    if (v.ok && v.value >= 1 && v.value <= 3600)
      options.interval = v.value;
    else if (strict)
      return "Interval 错误!";
  }
  for (const auto& [name, slot] : {std::make_pair("T_set", &options.T_set), std::make_pair("RH_set", &options.RH_set)}) {
    const std::string text = p.Text(name);
    if (text.empty()) continue;
    const auto v = http::ParseFloat(text);
    if (v.ok)
      *slot = v.value;
    else if (strict)
      return std::string(name) + " 错误!";
  }

  StatsEvent ev;
  const auto type = ParseEventType(p.Text("Event_type"));
  if (!type && strict) return "Event_type 错误!";
  ev.type = type.value_or(StatsEventType::kNone);
  std::optional<int64_t> start, end;
  if (const std::string text = p.Text("Event_start"); !text.empty()) {
    start = ToSecondsOfText(text);
    if (!start && strict) return "Event_start 错误!";
  }
  if (const std::string text = p.Text("Event_end"); !text.empty()) {
    end = ToSecondsOfText(text);
    if (!end && strict) return "Event_end 错误!";
  }
  if (ev.type == StatsEventType::kNone) return "";

  // An event starts somewhere; a door closes after it opened; a power cut ends (when given) after it began.
  bool usable = true;
  if (!start) {
    if (strict) return "Event_start 错误!";
    usable = false;
  } else if ((ev.type == StatsEventType::kDoor && !end) || (end && *end < *start)) {
    if (strict) return "Event_end 错误!";
    usable = false;
  }
  if (!usable) return "";
  if (!limits.T_min) return "T_min 错误!";
  if (!limits.T_max) return "T_max 错误!";
  ev.start = *start;
  ev.end = end;
  options.event = ev;
  return "";
}

}  // namespace task
