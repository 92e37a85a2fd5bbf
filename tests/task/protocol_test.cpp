// The protocol of a task without a database: reading its parameters, the rules across fields and
// its JSON form.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/message.h"
#include "http/params.h"
#include "task/protocol.h"
#include "util/json.h"

namespace {

using Json = util::Json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Only the parameters are filled in; the rest of the request keeps its defaults. A pair with an
// empty value is added like the others, so the cases can tell a parameter sent empty from one not
// sent at all.
http::Request RequestOf(const Pairs& params) {
  http::Request req;
  for (const auto& [k, v] : params) req.params.emplace(k, v);
  return req;
}

// The protocol with every field set, as a stored one would be.
task::TaskProtocol Full() {
  // The values also meet the rules CheckProtocol is tested for below: each minimum lies under its
  // maximum, and the door event has both temperature limits and both times, the end five minutes
  // after the start. Changing one here can break the case that expects no error for this protocol,
  // and it shifts the baseline the parameter cases compare with.
  task::TaskProtocol p;
  p.Study_type = "满载";
  p.T_set = 5;
  p.RH_set = 50;
  p.T_min = 2;
  p.T_max = 8;
  p.RH_min = 35;
  p.RH_max = 75;
  p.Interval = 300;
  p.T_uniformity_max = 1.5;
  p.T_fluct_max = 0.5;
  p.T_dev_max = 2;
  p.Probes_min = 9;
  p.Duration_min_s = 86400;
  p.Event_type = "door";
  p.Event_start = "2022-03-05 08:00:00";
  p.Event_end = "2022-03-05 08:05:00";
  p.Hold_min_s = 3600;
  p.Recover_max_s = 900;
  p.Corrected = 1;
  return p;
}

TEST(ProtocolJson, EveryFieldInOrderNullWhereUnset) {
  const Json got = task::ProtocolJson(task::TaskProtocol{});
  const std::vector<std::string> want_keys = {"Study_type",     "T_set",       "RH_set",      "T_min",
                                              "T_max",          "RH_min",      "RH_max",      "Interval",
                                              "T_uniformity_max", "T_fluct_max", "T_dev_max", "Probes_min",
                                              "Duration_min_s", "Event_type",  "Event_start", "Event_end",
                                              "Hold_min_s",     "Recover_max_s", "Corrected"};
  std::vector<std::string> keys;
  // Walking the object instead of looking names up makes the order count: the collected keys must
  // equal the list position by position, so a missing, added or moved field fails.
  for (auto it = got.begin(); it != got.end(); ++it) {
    keys.push_back(it.key());
    // Unset, Interval shows its default and Corrected shows 0; the other seventeen fields have to
    // be null.
    if (it.key() == "Interval") EXPECT_EQ(*it, task::kDefaultInterval);
    else if (it.key() == "Corrected") EXPECT_EQ(*it, 0);  // raw readings unless asked
    else EXPECT_TRUE(it->is_null()) << it.key();
  }
  EXPECT_EQ(keys, want_keys);

  const Json full = task::ProtocolJson(Full());
  EXPECT_EQ(full["Study_type"], "满载");
  EXPECT_EQ(full["T_uniformity_max"], 1.5);
  EXPECT_EQ(full["Interval"], 300);
  EXPECT_EQ(full["Probes_min"], 9);
  EXPECT_EQ(full["Event_end"], "2022-03-05 08:05:00");
  // JSON numbers compare by value, so 9 and 9.0 are equal and the check of the value above would
  // accept either; this one pins the integer type.
  EXPECT_TRUE(full["Probes_min"].is_number_integer());
  EXPECT_EQ(full["Corrected"], 1);
}

// One parameter at a time on an empty protocol: the value it leaves (JSON of the field) or the
// error it answers.
TEST(ApplyProtocolParams, EachParameterAndItsEdges) {
  // An empty error marks a value that must be accepted, and it decides which check the loop makes.
  // In the refused cases want is nullptr and is not read.
  struct Case {
    const char* name;
    std::string value;
    Json want;         // the field's JSON afterwards (when no error)
    std::string error;  // expected answer
  };
  // Each of the 64 characters takes three bytes in UTF-8, 192 bytes in all. That this text is
  // accepted while one more "x" is refused shows that the limit of 64 counts characters and not
  // bytes.
  const std::string chars64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "冷";
    return s;
  }();
  // Numbers must fill the whole text: "1e2" is 100, but " 5", "60s" and "0x10" are refused, as are
  // infinities and NaN. Whole-number fields take a leading plus sign and refuse "2.0". Bounds are
  // tried on both sides where they matter: Interval takes 1 and 3600 but not 0 or 3601, Probes_min
  // starts at 1 and Duration_min_s at 0. Times are stored in one padded form whatever form was
  // sent, so "2022-3-5 8:00" becomes "2022-03-05 08:00:00", and a date the calendar lacks, such as
  // 2023-02-29, is refused.
  const std::vector<Case> cases = {
      {"Study_type", "空载", "空载", ""},
      {"Study_type", "<b>&", "<b>&", ""},
      {"Study_type", chars64, chars64, ""},
      {"Study_type", chars64 + "x", nullptr, "Study_type 错误!"},
      {"Study_type", std::string(64, 'a'), std::string(64, 'a'), ""},
      {"Study_type", "\xff\xfe", nullptr, "Study_type 错误!"},
      {"Study_type", "\xe5\x86", nullptr, "Study_type 错误!"},       // cut in the middle of a character
      {"Study_type", "\xed\xa0\x80", nullptr, "Study_type 错误!"},   // a surrogate
      {"Study_type", "\xc0\xaf", nullptr, "Study_type 错误!"},       // overlong
      {"T_set", "5.5", 5.5, ""},
      {"T_set", "-18", -18.0, ""},
      {"T_set", "1e2", 100.0, ""},
      {"T_set", "abc", nullptr, "T_set 错误!"},
      {"T_set", "5,5", nullptr, "T_set 错误!"},
      {"T_set", " 5", nullptr, "T_set 错误!"},
      {"T_set", "inf", nullptr, "T_set 错误!"},
      {"T_set", "nan", nullptr, "T_set 错误!"},
      {"T_set", "1e999", nullptr, "T_set 错误!"},
      {"T_set", "0x10", nullptr, "T_set 错误!"},
      {"RH_set", "x", nullptr, "RH_set 错误!"},
      {"T_min", "-25.5", -25.5, ""},
      {"T_min", "cold", nullptr, "T_min 错误!"},
      {"T_max", "warm", nullptr, "T_max 错误!"},
      {"RH_min", "?", nullptr, "RH_min 错误!"},
      {"RH_max", "100%", nullptr, "RH_max 错误!"},
      {"Interval", "1", 1, ""},
      {"Interval", "3600", 3600, ""},
      {"Interval", "0", nullptr, "Interval 错误!"},
      {"Interval", "3601", nullptr, "Interval 错误!"},
      {"Interval", "-60", nullptr, "Interval 错误!"},
      {"Interval", "1.5", nullptr, "Interval 错误!"},
      {"Interval", "60s", nullptr, "Interval 错误!"},
      {"T_uniformity_max", "0", 0.0, ""},
      {"T_uniformity_max", "-0", 0.0, ""},
      {"T_uniformity_max", "2.25", 2.25, ""},
      {"T_uniformity_max", "-0.1", nullptr, "T_uniformity_max 错误!"},
      {"T_fluct_max", "-1", nullptr, "T_fluct_max 错误!"},
      {"T_dev_max", "nan", nullptr, "T_dev_max 错误!"},
      {"Probes_min", "1", 1, ""},
      {"Probes_min", "0", nullptr, "Probes_min 错误!"},
      {"Probes_min", "2.0", nullptr, "Probes_min 错误!"},
      {"Duration_min_s", "0", 0, ""},
      {"Duration_min_s", "+86400", 86400, ""},
      {"Duration_min_s", "-1", nullptr, "Duration_min_s 错误!"},
      {"Duration_min_s", "99999999999999999999", nullptr, "Duration_min_s 错误!"},
      {"Hold_min_s", "1.5", nullptr, "Hold_min_s 错误!"},
      {"Recover_max_s", "-5", nullptr, "Recover_max_s 错误!"},
      {"Recover_max_s", "900", 900, ""},
      {"Event_type", "power", "power", ""},
      {"Event_type", "door", "door", ""},
      {"Event_type", "POWER", nullptr, "Event_type 错误!"},
      {"Event_type", "fire", nullptr, "Event_type 错误!"},
      {"Event_start", "2022-03-05 08:00:00", "2022-03-05 08:00:00", ""},
      {"Event_start", "2022-3-5 8:00", "2022-03-05 08:00:00", ""},
      {"Event_start", "2022-03-05T08:07:09", "2022-03-05 08:07:09", ""},
      {"Event_start", "2022-03-05", "2022-03-05 00:00:00", ""},
      {"Event_start", "1969-12-31 23:59:59", "1969-12-31 23:59:59", ""},
      {"Event_start", "2024-02-29 23:59", "2024-02-29 23:59:00", ""},
      {"Event_start", "2023-02-29", nullptr, "Event_start 错误!"},
      {"Event_start", "2022-03-05 24:00", nullptr, "Event_start 错误!"},
      {"Event_start", "yesterday", nullptr, "Event_start 错误!"},
      {"Event_end", "2022-03-05 08:00:60", nullptr, "Event_end 错误!"},
      {"Event_end", "2022-12-31 8:5", "2022-12-31 08:05:00", ""},
      {"Corrected", "1", 1, ""},
      {"Corrected", "0", 0, ""},
      {"Corrected", "+1", 1, ""},
      {"Corrected", "2", nullptr, "Corrected 错误!"},
      {"Corrected", "-1", nullptr, "Corrected 错误!"},
      {"Corrected", "1.0", nullptr, "Corrected 错误!"},
      {"Corrected", "yes", nullptr, "Corrected 错误!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    const http::Request req = RequestOf({{c.name, c.value}});
    // A fresh protocol for each case, so that whatever is set afterwards came from this one
    // parameter.
    task::TaskProtocol p;
    // The flag makes empty values clear their field. No value in this table is empty, so it has no
    // influence here; the next test tries it both ways.
    EXPECT_EQ(task::ApplyProtocolParams(http::Params(req), true, p), c.error);
    const Json got = task::ProtocolJson(p);
    if (c.error.empty()) {
      EXPECT_EQ(got[c.name], c.want);
    } else {
      EXPECT_EQ(got, task::ProtocolJson(task::TaskProtocol{}));  // nothing taken
    }
  }
}

TEST(ApplyProtocolParams, EmptyValuesAbsentParametersAndOrder) {
  const task::TaskProtocol full = Full();
  // The expected result is written as a difference: changes lists the fields that no longer have
  // their value from Full(), in their JSON form. An empty object means that the protocol must come
  // out exactly as it went in, which is what each case with an error expects.
  struct Case {
    const char* name;
    Pairs params;
    bool empty_clears;
    std::string error;
    Json changes;  // fields that differ from Full() afterwards
  };
  // Two rules need several parameters to show. Errors follow the order of the protocol's fields
  // and not that of the request: T_set is sent first with a bad value, yet the answer names
  // Study_type. And the parameters are taken all together or not at all: T_min "0" is good by
  // itself, but the bad Hold_min_s beside it leaves T_min at 2.
  const std::vector<Case> cases = {
      {"no parameters keep everything", {{"T_task_id", "x"}}, true, "", Json::object()},
      {"empty clears a number", {{"T_set", ""}}, true, "", {{"T_set", nullptr}}},
      {"empty clears a text", {{"Study_type", ""}, {"Event_end", ""}}, true, "", {{"Study_type", nullptr}, {"Event_end", nullptr}}},
      {"a cleared Interval shows its default", {{"Interval", ""}}, true, "", {{"Interval", task::kDefaultInterval}}},
      {"a cleared Corrected reads as raw readings", {{"Corrected", ""}}, true, "", {{"Corrected", 0}}},
      {"Corrected turned off", {{"Corrected", "0"}}, false, "", {{"Corrected", 0}}},
      {"empty is not sent without clearing", {{"T_set", ""}, {"Event_type", ""}}, false, "", Json::object()},
      {"one field changes, the others stay", {{"T_max", "10"}}, true, "", {{"T_max", 10.0}}},
      {"several fields", {{"T_min", "-20"}, {"Interval", "60"}, {"Event_type", "power"}}, false, "",
       {{"T_min", -20.0}, {"Interval", 60}, {"Event_type", "power"}}},
      {"the first bad value in declaration order", {{"T_set", "x"}, {"Study_type", std::string(65, 's')}}, true,
       "Study_type 错误!", Json::object()},
      {"a later field's error after good ones", {{"Recover_max_s", "-1"}, {"T_min", "1"}, {"Event_type", "boom"}}, true,
       "Event_type 错误!", Json::object()},
      {"an error leaves the protocol as it was", {{"T_min", "0"}, {"Hold_min_s", "x"}}, true, "Hold_min_s 错误!",
       Json::object()},
      {"a bad value is refused without clearing too", {{"T_dev_max", "-2"}}, false, "T_dev_max 错误!", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Request req = RequestOf(c.params);
    // Each case works on its own copy, so the changes of one case can't reach the next.
    task::TaskProtocol p = full;
    EXPECT_EQ(task::ApplyProtocolParams(http::Params(req), c.empty_clears, p), c.error);
    Json want = task::ProtocolJson(full);
    // The listed changes are laid over the JSON of the full protocol, so for T_max "10" the
    // expectation is the full object with 10.0 in place of 8. Comparing whole objects also catches
    // a field that changed without being listed.
    for (auto it = c.changes.begin(); it != c.changes.end(); ++it) want[it.key()] = *it;
    EXPECT_EQ(task::ProtocolJson(p), want);
  }
}

// Presence is what counts here, not the value: an empty Interval is still a protocol parameter,
// since it may be a request to clear the field. The parameters that select a task and its data
// don't count.
TEST(HasProtocolParams, AnyProtocolNameEvenEmpty) {
  const std::vector<std::pair<Pairs, bool>> cases = {
      {{}, false},
      {{{"T_task_id", "abc"}, {"Time_start", "2022-03-05"}, {"T_sn_list", "A"}}, false},
      {{{"Interval", ""}}, true},
      {{{"Recover_max_s", "1"}}, true},
      {{{"Study_type", "x"}}, true},
      {{{"t_min", "1"}}, false},  // names are case-sensitive
  };
  for (const auto& [params, want] : cases) {
    const http::Request req = RequestOf(params);
    // The cases have no names, so a failure prints the parameters themselves.
    EXPECT_EQ(task::HasProtocolParams(http::Params(req)), want) << Json(params).dump();
  }
}

TEST(CheckProtocol, RulesAcrossFields) {
  // Builds a protocol in one expression, so that it can stand inside the table: it starts from an
  // empty protocol and lets the given function change it. Any callable taking a protocol by
  // reference fits, including power itself.
  auto with = [](auto change) {
    task::TaskProtocol p;
    change(p);
    return p;
  };
  // The least a power cut needs to pass: its type, a start and both temperature limits, without an
  // end. The cases below start from it and alter what they are about, so the expected error can be
  // traced to that alteration.
  auto power = [](task::TaskProtocol& p) {
    p.Event_type = "power";
    p.Event_start = "2022-03-05 08:00:00";
    p.T_min = 2;
    p.T_max = 8;
  };
  struct Case {
    const char* name;
    task::TaskProtocol p;
    std::string want;
  };
  // The answer names one field even when several rules are broken, so the order of the rules
  // shows: with T_min 9 over T_max 8 and no Event_start the answer is T_max, and with both limits
  // missing it is T_min. Equal limits and an event that ends the second it began are allowed. A
  // door opening must have an end, a power cut need not, and the order of the two times is checked
  // even when no event type is set.
  const std::vector<Case> cases = {
      {"nothing set", {}, ""},
      {"every field set", Full(), ""},
      {"equal limits", with([](auto& p) { p.T_min = p.T_max = 4; p.RH_min = p.RH_max = 50; }), ""},
      {"one limit alone", with([](auto& p) { p.T_max = -30; p.RH_min = 90; }), ""},
      {"T_min above T_max", with([](auto& p) { p.T_min = 8.1; p.T_max = 8; }), "T_max 错误!"},
      {"RH_min above RH_max", with([](auto& p) { p.RH_min = 60; p.RH_max = 40; }), "RH_max 错误!"},
      {"limits before the event", with([&](auto& p) { power(p); p.Event_start = ""; p.T_min = 9; }), "T_max 错误!"},
      {"power cut without an end", with(power), ""},
      {"power cut without its start", with([&](auto& p) { power(p); p.Event_start = ""; }), "Event_start 错误!"},
      {"power cut ending before it began",
       with([&](auto& p) { power(p); p.Event_end = "2022-03-05 07:59:59"; }), "Event_end 错误!"},
      {"power cut ending as it began", with([&](auto& p) { power(p); p.Event_end = p.Event_start; }), ""},
      {"door opening without its end", with([&](auto& p) { power(p); p.Event_type = "door"; }), "Event_end 错误!"},
      {"door opening with its end",
       with([&](auto& p) { power(p); p.Event_type = "door"; p.Event_end = "2022-03-05 08:05:00"; }), ""},
      {"event without T_min", with([&](auto& p) { power(p); p.T_min.reset(); }), "T_min 错误!"},
      {"event without T_max", with([&](auto& p) { power(p); p.T_max.reset(); }), "T_max 错误!"},
      {"event without either limit", with([&](auto& p) { power(p); p.T_min.reset(); p.T_max.reset(); }), "T_min 错误!"},
      {"times without an event", with([](auto& p) { p.Event_start = "2022-03-05 08:00:00"; }), ""},
      {"times without an event, out of order",
       with([](auto& p) { p.Event_start = "2022-03-05 08:00:00"; p.Event_end = "2022-03-04 08:00:00"; }), "Event_end 错误!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(task::CheckProtocol(c.p), c.want);
  }
}

}  // namespace
