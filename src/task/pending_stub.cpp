// Stand-ins until the protocol and origin stores land.
#include "task/origin.h"
#include "task/protocol.h"

namespace task {
// Each field has its key in the object even when unset: an absent number or an empty text is
// written as null, so a reader can rely on the key being there.
util::Json ProtocolJson(const TaskProtocol& p) {
  auto num = [](const std::optional<double>& v) { return v ? util::Json(*v) : util::Json(nullptr); };
  auto integer = [](const std::optional<int64_t>& v) { return v ? util::Json(*v) : util::Json(nullptr); };
  auto text = [](const std::string& v) { return v.empty() ? util::Json(nullptr) : util::Json(v); };
  util::Json j = util::Json::object();
  j["Study_type"] = text(p.Study_type);
  j["T_set"] = num(p.T_set);
  j["RH_set"] = num(p.RH_set);
  j["T_min"] = num(p.T_min);
  j["T_max"] = num(p.T_max);
  j["RH_min"] = num(p.RH_min);
  j["RH_max"] = num(p.RH_max);
  // Goes through IntervalOrDefault instead of the null helpers, so an unset interval is not shown
  // as null like the other numbers.
  j["Interval"] = p.IntervalOrDefault();
  j["T_uniformity_max"] = num(p.T_uniformity_max);
  j["T_fluct_max"] = num(p.T_fluct_max);
  j["T_dev_max"] = num(p.T_dev_max);
  j["Probes_min"] = integer(p.Probes_min);
  j["Duration_min_s"] = integer(p.Duration_min_s);
  j["Event_type"] = text(p.Event_type);
  j["Event_start"] = text(p.Event_start);
  j["Event_end"] = text(p.Event_end);
  j["Hold_min_s"] = integer(p.Hold_min_s);
  j["Recover_max_s"] = integer(p.Recover_max_s);
  return j;
}
// Answers absent without touching the protocol passed in, so the caller keeps whatever it held
// before.
ProtocolRead Read_TaskProtocol(core::Context&, const std::string&, TaskProtocol&) { return ProtocolRead::kAbsent; }
// The empty text is the answer for no error; the protocol passed in stays as it is.
std::string ApplyProtocolParams(const http::Params&, bool, TaskProtocol&) { return ""; }
}  // namespace task
