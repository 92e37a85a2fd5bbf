#pragma once
// One declaration per record: the field list drives the column names and types, the schema sync,
// the statements of the mapper, and the JSON form (field names as keys, in declaration order).
//
//   struct Device { int64_t Id = 0; std::string T_sn; int32_t T_State = 0; util::Time CreateTime, UpdateTime; };
//   const db::Table<Device>& DeviceTable() {
//     static const db::Table<Device> t("Device", {
//         db::Field<Device>::Id(&Device::Id),
//         db::Field<Device>("T_sn", &Device::T_sn),
//         db::Field<Device>("T_State", &Device::T_State).NotNull(),
//         db::Field<Device>::Created(&Device::CreateTime),
//         db::Field<Device>::Updated(&Device::UpdateTime)});
//     return t;
//   }
//
// A table of that usual shape (Id first, the two stamps last) is declared with its own fields only:
//   static const auto t = db::Table<Device>::Stamped("Device", {db::Field<Device>("T_sn", &Device::T_sn), ...});
#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/mysql.h"
#include "util/json.h"
#include "util/time.h"

namespace db {

enum class Kind { Int32, Int64, Float32, Text, Time };

// Column name of a field: lower case, with "_" before every capital letter that is not the first
// character and follows at least one character other than "_" (T_State -> t__state,
// T_MSISDN -> t__m_s_i_s_d_n, Logs_Txt -> logs__txt).
std::string ColumnName(std::string_view field);

// Type-erased description of one column, for schema sync and statement text.
struct ColumnInfo {
  std::string field;   // field name (JSON key)
  std::string column;  // column name
  std::string type;    // "integer", "double precision", "varchar(256)", "longtext", "datetime"
  Kind kind = Kind::Text;
  bool nullable = true;
  bool primary = false;  // integer AUTO_INCREMENT primary key
  bool key = false;      // primary key of values the service chooses (no AUTO_INCREMENT)
  bool set_on_insert = false;
  bool set_on_update = false;

  // Column definition for CREATE TABLE / ADD COLUMN, e.g. "`t__state` integer NOT NULL DEFAULT 0".
  std::string Definition() const;
};

struct TableInfo {
  std::string name;
  std::vector<ColumnInfo> columns;
  // "`a`, `b`, ..." of every column, kept by the typed tables (SelectList builds it otherwise).
  std::string select_list;

  const ColumnInfo* ByField(std::string_view field) const;
  std::string CreateSql() const;
};

// "`a`, `b`, ..." of t's columns: the kept text when there is one.
std::string SelectList(const TableInfo& t);

template <class R>
class Field {
 public:
  using Member = std::variant<int32_t R::*, int64_t R::*, float R::*, std::string R::*, util::Time R::*>;

  Field(std::string name, int32_t R::*m) : member_(m) { Init(std::move(name), Kind::Int32, "integer"); }
  Field(std::string name, int64_t R::*m) : member_(m) { Init(std::move(name), Kind::Int64, "integer"); }
  Field(std::string name, float R::*m) : member_(m) { Init(std::move(name), Kind::Float32, "double precision"); }
  Field(std::string name, std::string R::*m) : member_(m) { Init(std::move(name), Kind::Text, "varchar(256)"); }
  Field(std::string name, util::Time R::*m) : member_(m) { Init(std::move(name), Kind::Time, "datetime"); }

  // The integer primary key "Id" in column "ID".
  static Field Id(int64_t R::*m) {
    Field f("Id", m);
    f.info_.column = "ID";
    f.info_.primary = true;
    f.info_.nullable = false;
    return f;
  }
  static Field Created(util::Time R::*m) {
    Field f("CreateTime", m);
    f.info_.column = "create_time";
    f.info_.set_on_insert = true;
    return f;
  }
  static Field Updated(util::Time R::*m) {
    Field f("UpdateTime", m);
    f.info_.column = "update_time";
    f.info_.set_on_insert = f.info_.set_on_update = true;
    return f;
  }

  Field&& Column(std::string c) && { info_.column = std::move(c); return std::move(*this); }
  Field&& Size(int n) && { info_.type = "varchar(" + std::to_string(n) + ")"; return std::move(*this); }
  Field&& Long() && { info_.type = "longtext"; return std::move(*this); }
  Field&& NotNull() && { info_.nullable = false; return std::move(*this); }
  // A column type other than the mapping's ("varbinary(64)", "datetime(6)").
  Field&& Type(std::string t) && { info_.type = std::move(t); return std::move(*this); }
  // The table's primary key, filled by the service itself.
  Field&& Key() && {
    info_.key = true;
    info_.nullable = false;
    return std::move(*this);
  }

  const ColumnInfo& info() const { return info_; }

  // Value for a statement bind.
  Value Get(const R& r) const {
    return std::visit(
        [&](auto m) -> Value {
          using T = std::remove_cvref_t<decltype(r.*m)>;
          if constexpr (std::is_same_v<T, float>) return static_cast<double>(r.*m);
          else if constexpr (std::is_integral_v<T>) return static_cast<int64_t>(r.*m);
          else return r.*m;
        },
        member_);
  }
  // Sets the field from a column's text (NULL leaves the zero value).
  void SetText(R& r, const std::optional<std::string>& text) const;
  util::Json ToJson(const R& r) const;
  // Appends the JSON text of ToJson(r) as DumpJson writes it.
  void AppendJson(std::string& out, const R& r) const;
  void FromJson(R& r, const util::Json& j) const;
  void SetTime(R& r, util::Time t) const {
    if (auto* m = std::get_if<util::Time R::*>(&member_)) r.**m = t;
  }

 private:
  void Init(std::string name, Kind kind, const char* type) {
    info_.column = ColumnName(name);
    info_.field = std::move(name);
    info_.kind = kind;
    info_.type = type;
  }
  Member member_;
  ColumnInfo info_;
};

template <class R>
class Table {
 public:
  Table(std::string name, std::vector<Field<R>> fields) : fields_(std::move(fields)) {
    info_.name = std::move(name);
    keys_.reserve(fields_.size());
    for (const auto& f : fields_) {
      info_.columns.push_back(f.info());
      Key& k = keys_.emplace_back();
      util::AppendJsonString(k.compact, f.info().field);
      k.compact += ':';
      k.pretty = k.compact + ' ';
    }
    info_.select_list = SelectList(info_);
  }
  // A table of the records' usual shape: the Id key, then `fields`, then the CreateTime and
  // UpdateTime stamps (R's members Id, CreateTime and UpdateTime).
  static Table Stamped(std::string name, std::vector<Field<R>> fields) {
    fields.insert(fields.begin(), Field<R>::Id(&R::Id));
    fields.push_back(Field<R>::Created(&R::CreateTime));
    fields.push_back(Field<R>::Updated(&R::UpdateTime));
    return Table(std::move(name), std::move(fields));
  }
  // The same records with only `fields` (this table's field names, in the order given): the JSON
  // form of a reply that shows part of a record. Never registered as a table.
  Table View(std::string name, std::initializer_list<std::string_view> fields) const {
    std::vector<Field<R>> shown;
    shown.reserve(fields.size());
    for (std::string_view f : fields)
      if (const Field<R>* found = ByField(f)) shown.push_back(*found);
    return Table(std::move(name), std::move(shown));
  }
  const std::string& name() const { return info_.name; }
  const TableInfo& info() const { return info_; }
  const std::vector<Field<R>>& fields() const { return fields_; }
  const Field<R>* ByField(std::string_view name) const {
    for (const auto& f : fields_)
      if (f.info().field == name) return &f;
    return nullptr;
  }

  util::Json ToJson(const R& r) const {
    util::Json j = util::Json::object();
    // Field names are unique within a table: members go straight to the end of the object's list,
    // without the key search of operator[].
    auto& members = static_cast<util::Json::object_t::Container&>(j.get_ref<util::Json::object_t&>());
    members.reserve(fields_.size());
    for (const auto& f : fields_) members.emplace_back(f.info().field, f.ToJson(r));
    return j;
  }
  // util::AppendJson(out, ToJson(r), indent, depth), written straight from the record: a page of
  // records goes into a reply without a document per record.
  void AppendJson(std::string& out, const R& r, int indent = -1, unsigned depth = 0) const {
    if (fields_.empty()) {
      out += "{}";
      return;
    }
    const bool pretty = indent >= 0;
    const unsigned inner = depth + static_cast<unsigned>(pretty ? indent : 0);
    // What goes between two members: the comma, then (indented) the line break and the indent.
    char sep[2 + 64] = {',', '\n'};
    size_t sep_size = 1;
    if (pretty && inner <= 64) {
      std::fill_n(sep + 2, inner, ' ');
      sep_size = 2 + inner;
    }
    out += '{';
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (!pretty || inner <= 64) {
        out.append(sep + (i == 0), sep_size - (i == 0));
      } else {
        if (i > 0) out += ',';
        util::AppendJsonBreak(out, inner);
      }
      out += pretty ? keys_[i].pretty : keys_[i].compact;
      fields_[i].AppendJson(out, r);
    }
    if (pretty) util::AppendJsonBreak(out, depth);
    out += '}';
  }
  // Fields missing from j, or of the wrong JSON type, stay as they are in r.
  void FromJson(R& r, const util::Json& j) const {
    if (!j.is_object()) return;
    for (const auto& f : fields_) f.FromJson(r, j);
  }

 private:
  TableInfo info_;
  std::vector<Field<R>> fields_;
  // Each field's name as a JSON key with its colon, quoted once: followed by a space for the
  // indented form, without for the compact one.
  struct Key {
    std::string pretty, compact;
  };
  std::vector<Key> keys_;
};

// Text -> value conversions shared by the field templates.
int64_t ParseInt64(std::string_view s);
float ParseFloat32(std::string_view s);

template <class R>
void Field<R>::SetText(R& r, const std::optional<std::string>& text) const {
  std::visit(
      [&](auto m) {
        using T = std::remove_cvref_t<decltype(r.*m)>;
        if (!text) {
          r.*m = T{};
          return;
        }
        if constexpr (std::is_same_v<T, std::string>) r.*m = *text;
        else if constexpr (std::is_same_v<T, float>) r.*m = ParseFloat32(*text);
        else if constexpr (std::is_integral_v<T>) r.*m = static_cast<T>(ParseInt64(*text));
        else r.*m = util::Time::ParseSql(*text).value_or(util::Time{});
      },
      member_);
}

template <class R>
util::Json Field<R>::ToJson(const R& r) const {
  return std::visit(
      [&](auto m) -> util::Json {
        using T = std::remove_cvref_t<decltype(r.*m)>;
        if constexpr (std::is_same_v<T, float>) return util::Float32(r.*m);
        else if constexpr (std::is_same_v<T, util::Time>) return (r.*m).Rfc3339();
        else return r.*m;
      },
      member_);
}

template <class R>
void Field<R>::AppendJson(std::string& out, const R& r) const {
  std::visit(
      [&](auto m) {
        using T = std::remove_cvref_t<decltype(r.*m)>;
        if constexpr (std::is_same_v<T, float>) {
          util::AppendJsonFloat32(out, r.*m);
        } else if constexpr (std::is_same_v<T, util::Time>) {
          out += '"';  // the text is ASCII digits and separators: nothing to escape
          (r.*m).AppendRfc3339(out);
          out += '"';
        } else if constexpr (std::is_same_v<T, std::string>) {
          util::AppendJsonString(out, r.*m);
        } else {
          char buf[24];
          out.append(buf, std::to_chars(buf, buf + sizeof buf, r.*m).ptr);
        }
      },
      member_);
}

template <class R>
void Field<R>::FromJson(R& r, const util::Json& j) const {
  const auto it = j.find(info_.field);
  if (it == j.end()) return;
  std::visit(
      [&](auto m) {
        using T = std::remove_cvref_t<decltype(r.*m)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (it->is_string()) r.*m = it->template get<std::string>();
        } else if constexpr (std::is_same_v<T, float>) {
          if (it->is_number()) r.*m = it->template get<float>();
        } else if constexpr (std::is_integral_v<T>) {
          if (it->is_number_integer()) r.*m = it->template get<T>();
        } else {
          if (it->is_string())
            r.*m = util::Time::ParseRfc3339(it->template get<std::string>()).value_or(util::Time{});
        }
      },
      member_);
}

}  // namespace db
