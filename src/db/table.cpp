#include "db/table.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace db {

std::string ColumnName(std::string_view field) {
  std::string out;
  out.reserve(field.size() + 8);
  bool seen_non_underscore = false;
  for (size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    const bool upper = c >= 'A' && c <= 'Z';
    if (upper && i > 0 && seen_non_underscore) out += '_';
    out += upper ? static_cast<char>(c - 'A' + 'a') : c;
    if (c != '_') seen_non_underscore = true;
  }
  return out;
}

std::string ColumnInfo::Definition() const {
  std::string d = "`" + column + "` " + type;
  if (primary) return d + " NOT NULL AUTO_INCREMENT PRIMARY KEY";
  if (key) return d + " NOT NULL PRIMARY KEY";
  if (!nullable) {
    const bool number = kind == Kind::Int32 || kind == Kind::Int64 || kind == Kind::Float32;
    d += number ? " NOT NULL DEFAULT 0" : (kind == Kind::Text && type != "longtext" ? " NOT NULL DEFAULT ''" : " NOT NULL");
  } else {
    d += " NULL";
  }
  return d;
}

const ColumnInfo* TableInfo::ByField(std::string_view field) const {
  for (const auto& c : columns)
    if (c.field == field) return &c;
  return nullptr;
}

std::string TableInfo::CreateSql() const {
  std::string sql = "CREATE TABLE IF NOT EXISTS `" + name + "` (\n";
  for (size_t i = 0; i < columns.size(); ++i) {
    sql += "    " + columns[i].Definition();
    sql += i + 1 < columns.size() ? ",\n" : "\n";
  }
  sql += ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  return sql;
}

int64_t ParseInt64(std::string_view s) {
  int64_t v = 0;
  if (std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc()) return v;
  // Decimal text in an integer field (e.g. "3.0"): take its whole part.
  return static_cast<int64_t>(std::strtod(std::string(s).c_str(), nullptr));
}

float ParseFloat32(std::string_view s) {
  // A whole decimal text (what the server sends) reads the same either way, both correctly
  // rounded; anything else keeps strtof's reading (blanks, a sign, a partial number).
  float v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return v;
  return std::strtof(std::string(s).c_str(), nullptr);
}

}  // namespace db
