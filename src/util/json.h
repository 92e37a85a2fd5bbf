#pragma once
// JSON as the service writes it: keys in insertion order, "<", ">" and "&" escaped as \u003c,
// \u003e and \u0026, other non-ASCII characters raw, invalid UTF-8 replaced (never an error).
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/json_fwd.h"

namespace util {

// Makes room for n members in object j. An object's members are kept in a vector whose keys are
// const, so growing it copies every member value (a whole list included): reserve before adding
// large members.
inline void ReserveMembers(Json& j, size_t n) { j.get_ref<Json::object_t&>().reserve(n); }

// indent < 0: compact; otherwise pretty-printed with that many spaces per level.
std::string DumpJson(const Json& value, int indent = -1);

// DumpJson appended to out, with no text in between. A pretty-printed value may start at a depth
// of current_indent spaces (its inner lines are indented from there, as when it is a member of an
// enclosing object that is printed with the same indent).
void AppendJson(std::string& out, const Json& value, int indent = -1, unsigned current_indent = 0);

// A 32-bit float as the JSON number whose text is the shortest decimal that reads back as the
// same float (23.1f prints as 23.1, not 23.100000381469727).
Json Float32(float value);

// Pieces of DumpJson's text for writers that produce it without building a document; each appends
// exactly what DumpJson writes for the same value.
void AppendJsonString(std::string& out, std::string_view text);
void AppendJsonFloat32(std::string& out, float value);
// A new line and depth spaces (pretty printing only).
inline void AppendJsonBreak(std::string& out, unsigned depth) {
  out += '\n';
  out.append(depth, ' ');
}

// Shortest decimal text of a 32-bit float ("23.1", "5", "-0.5").
std::string FormatFloat32(float value);

}  // namespace util
