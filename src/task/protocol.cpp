/*
 * Converts a task's protocol between request parameters, the TaskProtocol struct and the JSON
 * object stored in one row per task. The table kFields drives each conversion: std::visit on a
 * field's member pointer selects the code for its type, and its rule narrows the values a
 * parameter may take. A change usually runs through ApplyProtocolParams, then CheckProtocol for
 * conditions between fields, then Up_TaskProtocol. Neither the first nor the last calls
 * CheckProtocol, so the caller has to. Read_TaskProtocol turns the stored JSON back into the
 * struct, and ProtocolJson adds the defaults for output.
 */
#include "task/protocol.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "db/mapper.h"
#include "http/outcomes.h"
#include "logs/println.h"
#include "task/stats.h"
#include "util/json.h"

namespace task {
namespace {

// How a parameter's text becomes its field's value.
enum class Rule {
  kStudyType,    // text of at most kStudyTypeMax characters
  kDecimal,      // finite decimal
  kMaximum,      // finite decimal >= 0
  kInterval,     // integer 1..3600
  kCount,        // whole number >= 1
  kSeconds,      // whole number >= 0
  kEventType,    // "", "power", "door"
  kTime,         // date-time text, kept as "2022-03-05 08:00:00"
  kFlag,         // 0 or 1
};

// Counted in code points, not bytes: 64 characters of three bytes each make 192 bytes and still
// pass.
inline constexpr size_t kStudyTypeMax = 64;

// The type of member picks the parser (ParseText, ParseDecimal or ParseWhole) and rule only
// refines it, so the two must fit. A numeric rule on a text member, for example, would make
// ParseText refuse every value.
struct ProtocolField {
  const char* name;
  std::variant<std::string TaskProtocol::*, std::optional<double> TaskProtocol::*, std::optional<int64_t> TaskProtocol::*>
      member;
  Rule rule;
};

// Every field, in declaration order: the parameters, the JSON keys and the order of the checks.
const ProtocolField kFields[] = {
    {"Study_type", &TaskProtocol::Study_type, Rule::kStudyType},
    {"T_set", &TaskProtocol::T_set, Rule::kDecimal},
    {"RH_set", &TaskProtocol::RH_set, Rule::kDecimal},
    {"T_min", &TaskProtocol::T_min, Rule::kDecimal},
    {"T_max", &TaskProtocol::T_max, Rule::kDecimal},
    {"RH_min", &TaskProtocol::RH_min, Rule::kDecimal},
    {"RH_max", &TaskProtocol::RH_max, Rule::kDecimal},
    {"Interval", &TaskProtocol::Interval, Rule::kInterval},
    {"T_uniformity_max", &TaskProtocol::T_uniformity_max, Rule::kMaximum},
    {"T_fluct_max", &TaskProtocol::T_fluct_max, Rule::kMaximum},
    {"T_dev_max", &TaskProtocol::T_dev_max, Rule::kMaximum},
    {"Probes_min", &TaskProtocol::Probes_min, Rule::kCount},
    {"Duration_min_s", &TaskProtocol::Duration_min_s, Rule::kSeconds},
    {"Event_type", &TaskProtocol::Event_type, Rule::kEventType},
    {"Event_start", &TaskProtocol::Event_start, Rule::kTime},
    {"Event_end", &TaskProtocol::Event_end, Rule::kTime},
    {"Hold_min_s", &TaskProtocol::Hold_min_s, Rule::kSeconds},
    {"Recover_max_s", &TaskProtocol::Recover_max_s, Rule::kSeconds},
    {"Corrected", &TaskProtocol::Corrected, Rule::kFlag},
};

// Number of code points of well-formed UTF-8 text; absent for a malformed, overlong or surrogate
// sequence (the JSON writer would replace such bytes, so the stored text would not be the sent one).
std::optional<size_t> CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    char32_t cp = 0;
    // The lead byte gives the length. 0xC0 and 0xC1 could only begin overlong forms, and bytes
    // from 0xF5 up lie beyond U+10FFFF, so both fall through to the refusal.
    if (b < 0x80) len = 1, cp = b;
    else if (b >= 0xC2 && b <= 0xDF) len = 2, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) len = 3, cp = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4) len = 4, cp = b & 0x07;
    else return std::nullopt;
    // Must come before the loop, which would otherwise read past the end of a sequence that is cut
    // short.
    if (i + len > s.size()) return std::nullopt;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Some bad sequences show only once decoded: E0 80 80 gives 0, below 0x800, so it is overlong,
    // and ED A0 80 gives 0xD800, a surrogate. Two-byte forms need no such test, since a lead of
    // 0xC2 already means at least 0x80.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return std::nullopt;
    i += len;
  }
  return n;
}

// "2022-03-05 08:00:00" of a date-time text that util::WallTime::Parse reads; absent otherwise.
std::optional<std::string> NormalTime(const std::string& text) {
  const auto t = util::WallTime::Parse(text);
  if (!t) return std::nullopt;
  return t->SqlText();
}

std::optional<std::string> ParseText(Rule rule, const std::string& text) {
  switch (rule) {
    case Rule::kStudyType: {
      const auto n = CodePoints(text);
      if (!n || *n > kStudyTypeMax) return std::nullopt;
      return text;
    }
    case Rule::kEventType: {
      const auto type = ParseEventType(text);
      if (!type) return std::nullopt;
      // Keeps the name that belongs to the parsed type rather than the text as sent, so the stored
      // value has one spelling per type.
      return std::string(EventTypeName(*type));
    }
    case Rule::kTime: return NormalTime(text);
    default: return std::nullopt;
  }
}

std::optional<double> ParseDecimal(Rule rule, const std::string& text) {
  const auto v = http::ParseFloat(text);
  // A maximum sent as -0 passes here, because -0.0 < 0 is false; the addition below then removes
  // the sign.
  if (!v.ok || (rule == Rule::kMaximum && v.value < 0)) return std::nullopt;
  return v.value + 0.0;  // -0 is kept as 0
}

std::optional<int64_t> ParseWhole(Rule rule, const std::string& text) {
  const auto v = http::ParseInt(text);
  if (!v.ok) return std::nullopt;
  switch (rule) {
    case Rule::kInterval:
      if (v.value < 1 || v.value > 3600) return std::nullopt;
      break;
    case Rule::kCount:
      if (v.value < 1) return std::nullopt;
      break;
    case Rule::kFlag:
      if (v.value != 0 && v.value != 1) return std::nullopt;
      break;
    // Takes in kSeconds: 0 is accepted and -1 refused.
    default:
      if (v.value < 0) return std::nullopt;
  }
  return v.value;
}

// Every field, null where unset (an unset Interval too: the stored form).
util::Json StoredJson(const TaskProtocol& p) {
  // Empty text and an absent number are both written as null, which ProtocolOfJson reads back as
  // unset. The defaults are left to ProtocolJson, so the stored form still tells an unset interval
  // from one that was given.
  util::Json j = util::Json::object();
  for (const auto& f : kFields) {
    std::visit(
        [&](auto m) {
          const auto& v = p.*m;
          using T = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) j[f.name] = v.empty() ? util::Json(nullptr) : util::Json(v);
          else j[f.name] = v ? util::Json(*v) : util::Json(nullptr);
        },
        f.member);
  }
  return j;
}

// The protocol of its stored JSON; a field that is missing or of another JSON type is unset.
std::optional<TaskProtocol> ProtocolOfJson(const std::string& text) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw, and
  // that fails the object test below like an array or a bare number would.
  const util::Json j = util::Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  TaskProtocol p;
  // The rules of kFields are not applied again here; a value of the right JSON type is taken as
  // stored.
  for (const auto& f : kFields) {
    const auto it = j.find(f.name);
    if (it == j.end()) continue;
    std::visit(
        [&](auto m) {
          auto& v = p.*m;
          using T = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (it->is_string()) v = it->template get<std::string>();
          } else if constexpr (std::is_same_v<T, std::optional<double>>) {
            // Any JSON number will do, so a stored 5 is read as 5.0. The whole-number fields below
            // are stricter: 60 is read, but 60.0 leaves the field unset.
            if (it->is_number()) v = it->template get<double>();
          } else {
            if (it->is_number_integer()) v = it->template get<int64_t>();
          }
        },
        f.member);
  }
  return p;
}

// The insert of a task's protocol, or the rewrite of its row when the task has one: the primary
// key keeps it to one row per task whatever the order of two racing writes. CreateTime stays.
std::string UpsertSql(std::string insert) {
  std::string sets;
  for (const auto& c : TaskProtocolTable().info().columns) {
    // Skips the key, which is what matched, and columns set on insert only, so rewriting a
    // protocol keeps its creation time.
    if (c.key || (c.set_on_insert && !c.set_on_update)) continue;
    if (!sets.empty()) sets += ", ";
    sets += "`" + c.column + "` = VALUES(`" + c.column + "`)";
  }
  return insert + " ON DUPLICATE KEY UPDATE " + sets;
}

constexpr const char* kDeleteSql = "DELETE FROM `TaskProtocol` WHERE `t_task_id` = ?";

}  // namespace

const db::Table<TaskProtocolRecord>& TaskProtocolTable() {
  using F = db::Field<TaskProtocolRecord>;
  // Built once and shared; UpsertSql walks the same columns, so a column added here joins the
  // rewrite by itself. The varbinary key compares ids byte for byte, with case and trailing spaces
  // counting.
  static const db::Table<TaskProtocolRecord> t(
      "TaskProtocol", {F("T_task_id", &TaskProtocolRecord::T_task_id).Type("varbinary(64)").Key(),
                       F("T_protocol", &TaskProtocolRecord::T_protocol).Long().NotNull(),
                       F::Created(&TaskProtocolRecord::CreateTime),
                       F::Updated(&TaskProtocolRecord::UpdateTime)});
  return t;
}

util::Json ProtocolJson(const TaskProtocol& p) {
  util::Json j = StoredJson(p);
  j["Interval"] = p.IntervalOrDefault();  // in its place: the object keeps its key order
  j["Corrected"] = p.Corrected.value_or(0);
  return j;
}

std::string ApplyProtocolParams(const http::Params& p, bool empty_clears, TaskProtocol& into, bool skip_malformed) {
  // Works on a copy, so a refused parameter leaves `into` unchanged even when earlier ones were
  // accepted.
  TaskProtocol out = into;
  for (const auto& f : kFields) {
    if (!p.Has(f.name)) continue;
    const std::string text = p.Text(f.name);
    // An empty parameter either leaves the field alone or, with empty_clears, resets it below
    // without going through its rule.
    if (text.empty() && !empty_clears) continue;
    bool ok = true;
    std::visit(
        [&](auto m) {
          auto& v = out.*m;
          using T = std::remove_cvref_t<decltype(v)>;
          if (text.empty()) {
            v = T{};
            return;
          }
          const auto assign = [&](auto parsed) {
            if (parsed) v = std::move(*parsed);
            else ok = false;
          };
          if constexpr (std::is_same_v<T, std::string>) assign(ParseText(f.rule, text));
          else if constexpr (std::is_same_v<T, std::optional<double>>) assign(ParseDecimal(f.rule, text));
          else assign(ParseWhole(f.rule, text));
        },
        f.member);
    // Parameters are tried in kFields order, so the first bad one there is named, whatever the
    // order in the request. With skip_malformed the field keeps its earlier value, since assign
    // writes only on success, and the loop goes on.
    if (!ok && !skip_malformed) return http::outcome::WrongText(f.name);
  }
  into = std::move(out);
  return "";
}

bool HasProtocolParams(const http::Params& p) {
  // Presence is enough, even with empty text, which ApplyProtocolParams may still pass over.
  for (const auto& f : kFields)
    if (p.Has(f.name)) return true;
  return false;
}

// Returns the answer for the first condition broken, or empty text. Limits are compared only when
// both are set, and equal ones pass: T_min 5 with T_max 5 is accepted.
std::string CheckProtocol(const TaskProtocol& p) {
  if (p.T_min && p.T_max && *p.T_min > *p.T_max) return http::outcome::WrongText("T_max");
  if (p.RH_min && p.RH_max && *p.RH_min > *p.RH_max) return http::outcome::WrongText("RH_max");
  const auto start = util::WallTime::Parse(p.Event_start);
  const auto end = util::WallTime::Parse(p.Event_end);
  const bool event = !p.Event_type.empty();
  if (event && !start) return http::outcome::WrongText("Event_start");
  // A door event must have an end, while another type may leave it open. An end before the start
  // is refused even with no event type; an end equal to the start passes.
  if ((p.Event_type == "door" && !end) || (start && end && *end < *start)) return http::outcome::WrongText("Event_end");
  // An event needs both temperature limits; the humidity limits stay optional.
  if (event && !p.T_min) return http::outcome::WrongText("T_min");
  if (event && !p.T_max) return http::outcome::WrongText("T_max");
  return "";
}

std::optional<TaskProtocol> ParseStoredProtocol(const std::string& text) { return ProtocolOfJson(text); }


// On kFailed `out` is left as it was, so the answer must be looked at before the protocol is used.
// Absent resets it to an empty protocol.
ProtocolRead Read_TaskProtocol(db::Target target, const std::string& T_task_id, TaskProtocol& out) {
  const auto row = db::ReadOne(target, TaskProtocolTable(), db::Cond::Eq("T_task_id", T_task_id));
  if (row.status == db::Status::Error) {
    logs::Println("Read_TaskProtocol: read failed for", T_task_id);
    return ProtocolRead::kFailed;
  }
  if (row.status == db::Status::NotFound) {
    out = TaskProtocol{};
    return ProtocolRead::kAbsent;
  }
  auto p = ProtocolOfJson(row.value.T_protocol);
  // A row that cannot be read as an object counts as failed, not absent, so the caller can tell it
  // from a task without a protocol.
  if (!p) {
    logs::Println("Read_TaskProtocol: stored protocol of", T_task_id, "is not a JSON object");
    return ProtocolRead::kFailed;
  }
  out = std::move(*p);
  return ProtocolRead::kFound;
}


util::Status Up_TaskProtocol(db::Target target, const std::string& T_task_id, const TaskProtocol& p) {
  TaskProtocolRecord r;
  r.T_task_id = T_task_id;
  r.T_protocol = util::DumpJson(StoredJson(p));
  std::string insert;
  std::vector<db::Value> binds;
  db::InsertStatement(TaskProtocolTable(), r, insert, binds);
  // The update part refers to the inserted values through VALUES() and adds no placeholders, so
  // the binds made for the insert fit the longer statement unchanged.
  if (!db::Exec(target, UpsertSql(std::move(insert)), binds)) {
    logs::Println("Up_TaskProtocol: write failed for", T_task_id);
    return util::Fail(util::Failure::kRefused, "protocol not written");
  }
  return util::Ok();
}

util::Status Delete_TaskProtocol(db::Pool& pool, const std::string& T_task_id) {
  if (!db::Exec(pool, kDeleteSql, {T_task_id})) {
    logs::Println("Delete_TaskProtocol: delete failed for", T_task_id);
    return util::Fail(util::Failure::kRefused, "protocol not dropped");
  }
  return util::Ok();
}

}  // namespace task
