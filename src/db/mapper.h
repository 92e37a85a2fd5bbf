#pragma once
// Statements generated from a record's table declaration. Every value is a bound parameter;
// column names come only from the declaration. Errors are logged once where they happen. Each
// runs on a Target: the pool (a connection leased per statement) or a held connection.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/mysql.h"
#include "db/table.h"
#include "logs/println.h"
#include "util/result.h"

namespace db {

// Outcome of a read that must tell "absent" from "failed".
enum class Status { Ok, NotFound, Error };

template <class R>
struct Found {
  Status status = Status::NotFound;
  R value{};
  bool ok() const { return status == Status::Ok; }
};

// The read as a util::Result: Error is a database that could not be asked (kConnection).
template <class R>
util::Result<R> AsResult(Found<R>&& f, std::string cause = {}) {
  if (f.ok()) return std::move(f.value);
  return util::Fail(f.status == Status::NotFound ? util::Failure::kNotFound : util::Failure::kConnection,
                    std::move(cause));
}

// A condition tree over a table's fields.
class Cond {
 public:
  enum class Op { True, Eq, Ne, Gt, Ge, Lt, Le, Contains, And, Or };

  Cond() = default;  // matches every row
  static Cond Eq(std::string field, Value v) { return Leaf(Op::Eq, std::move(field), std::move(v)); }
  static Cond Ne(std::string field, Value v) { return Leaf(Op::Ne, std::move(field), std::move(v)); }
  static Cond Gt(std::string field, Value v) { return Leaf(Op::Gt, std::move(field), std::move(v)); }
  static Cond Ge(std::string field, Value v) { return Leaf(Op::Ge, std::move(field), std::move(v)); }
  static Cond Lt(std::string field, Value v) { return Leaf(Op::Lt, std::move(field), std::move(v)); }
  static Cond Le(std::string field, Value v) { return Leaf(Op::Le, std::move(field), std::move(v)); }
  // Case-insensitive substring test; "%" and "_" in the text match only themselves.
  static Cond Contains(std::string field, std::string text) {
    return Leaf(Op::Contains, std::move(field), std::move(text));
  }
  friend Cond operator&&(Cond a, Cond b) { return Join(Op::And, std::move(a), std::move(b)); }
  friend Cond operator||(Cond a, Cond b) { return Join(Op::Or, std::move(a), std::move(b)); }

  // Appends the SQL (with "?" placeholders) and the binds; false when a field is unknown.
  bool Render(const TableInfo& table, std::string& sql, std::vector<Value>& binds) const;

 private:
  static Cond Leaf(Op op, std::string field, Value v) {
    Cond c;
    c.op_ = op;
    c.field_ = std::move(field);
    c.value_ = std::move(v);
    return c;
  }
  static Cond Join(Op op, Cond a, Cond b);
  Op op_ = Op::True;
  std::string field_;
  Value value_;
  std::vector<Cond> kids_;
};

// "a%b_c" -> "%a!%b!_c%" for LIKE ... ESCAPE '!'.
std::string LikeContains(std::string_view text);

struct ListArgs {
  Cond where;
  std::vector<std::string> order;  // field names; a leading "-" means descending
  int64_t offset = 0;
  int64_t limit = -1;  // -1 = no limit
};

// Statement text pieces (exposed for the typed helpers below and for tests).
// with_total adds one last column: the number of rows matching args.where, whatever the page.
bool BuildSelect(const TableInfo& t, const ListArgs& args, std::string& sql, std::vector<Value>& binds,
                 bool with_total = false);

// The record of a row whose first columns are the table's fields, in order.
template <class R>
R RecordOf(const Table<R>& table, const Row& row) {
  R r{};
  for (size_t i = 0; i < table.fields().size(); ++i) table.fields()[i].SetText(r, row.values[i]);
  return r;
}

template <class R>
bool ForEachRow(Target target, const Table<R>& table, const ListArgs& args,
                const std::function<bool(R&&)>& on_record) {
  std::string sql;
  std::vector<Value> binds;
  if (!BuildSelect(table.info(), args, sql, binds)) return false;
  return Query(target, sql, binds, [&](const Row& row) { return on_record(RecordOf(table, row)); });
}

// Rows matching args; absent on error.
template <class R>
std::optional<std::vector<R>> List(Target target, const Table<R>& table, const ListArgs& args) {
  std::vector<R> out;
  if (!ForEachRow<R>(target, table, args, [&](R&& r) {
        out.push_back(std::move(r));
        return true;
      }))
    return std::nullopt;
  return out;
}

// Number of rows matching where; absent on error.
template <class R>
std::optional<int64_t> Count(Target target, const Table<R>& table, const Cond& where);

// A page of rows (as ForEachRow) and the number of rows that match args.where, which a page list
// reports beside it. The count comes with the page's rows in the same statement, so both are read
// in one round trip and from one snapshot. A page that holds no rows carries no count: past the
// first page it is counted on its own, on the first it means nothing matched. When the page
// cannot be read its rows are none and the count is still asked for on its own. Returns the
// count; absent when it could not be read. *failed (when given) is set when the page or the count
// could not be read in full: the records handed over may then be only some of the page (a
// connection lost part way through the rows), or none although rows match.
template <class R>
std::optional<int64_t> ForEachRowCounted(Target target, const Table<R>& table, const ListArgs& args,
                                         const std::function<bool(R&&)>& on_record, bool* failed = nullptr) {
  std::string sql;
  std::vector<Value> binds;
  if (!BuildSelect(table.info(), args, sql, binds, true)) {
    if (failed) *failed = true;
    return std::nullopt;
  }
  const size_t n = table.fields().size();
  std::optional<int64_t> total;
  const bool ok = Query(target, sql, binds, [&](const Row& row) {
    if (!total) total = row.values.size() > n && row.values[n] ? ParseInt64(*row.values[n]) : 0;
    return on_record(RecordOf(table, row));
  });
  if (!ok && failed) *failed = true;
  if (total) return total;
  if (ok && args.offset == 0 && args.limit != 0) return int64_t{0};
  auto counted = Count(target, table, args.where);
  if (!counted && failed) *failed = true;
  return counted;
}

// ForEachRowCounted that appends the page's records to out; the count, 0 when it could not be read
// (*failed, when given, as there).
template <class R>
int64_t ListCounted(Target target, const Table<R>& table, const ListArgs& args, std::vector<R>& out,
                    bool* failed = nullptr) {
  out.reserve(out.size() + static_cast<size_t>(std::clamp<int64_t>(args.limit, 0, 100)));
  return ForEachRowCounted<R>(
             target, table, args,
             [&](R&& r) {
               out.push_back(std::move(r));
               return true;
             },
             failed)
      .value_or(0);
}

template <class R>
std::optional<int64_t> Count(Target target, const Table<R>& table, const Cond& where) {
  std::string sql = "SELECT COUNT(*) FROM `" + table.name() + "` WHERE ";
  std::vector<Value> binds;
  if (!where.Render(table.info(), sql, binds)) return std::nullopt;
  return QueryInt(target, sql, binds);
}

// First row matching where (no order asked for unless given).
template <class R>
Found<R> ReadOne(Target target, const Table<R>& table, Cond where, std::vector<std::string> order = {}) {
  ListArgs args;
  args.where = std::move(where);
  args.order = std::move(order);
  args.limit = 1;
  auto rows = List(target, table, args);
  if (!rows) return {Status::Error, R{}};
  if (rows->empty()) return {Status::NotFound, R{}};
  return {Status::Ok, std::move(rows->front())};
}

template <class R>
Found<R> ReadById(Target target, const Table<R>& table, int64_t id) {
  return ReadOne(target, table, Cond::Eq("Id", id));
}

// The INSERT of every field but the primary key into sql and binds; sets CreateTime/UpdateTime
// of r to now. Returns the primary-key field (null when the table has none).
template <class R>
const Field<R>* InsertStatement(const Table<R>& table, R& r, std::string& sql, std::vector<Value>& binds) {
  const util::Time now = util::Time::Now();
  const util::Time now_s = util::Time::FromUnixSeconds(now.UnixSeconds());  // DATETIME holds seconds
  std::string cols, marks;
  const Field<R>* primary = nullptr;
  for (const auto& f : table.fields()) {
    if (f.info().primary) {
      primary = &f;
      continue;
    }
    if (f.info().set_on_insert) f.SetTime(r, now_s);
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += "`" + f.info().column + "`";
    marks += "?";
    binds.push_back(f.Get(r));
  }
  sql = "INSERT INTO `" + table.name() + "` (" + cols + ") VALUES (" + marks + ")";
  return primary;
}

// Inserts every field but the primary key; sets CreateTime/UpdateTime to now and r's Id to the
// new row id. Absent on error.
template <class R>
std::optional<int64_t> Insert(Target target, const Table<R>& table, R& r) {
  std::string sql;
  std::vector<Value> binds;
  const Field<R>* primary = InsertStatement(table, r, sql, binds);
  auto res = Exec(target, sql, binds);
  if (!res) return std::nullopt;
  if (primary) primary->SetText(r, std::to_string(res->insert_id));
  return res->insert_id;
}

// Writes the named fields (plus UpdateTime, set to now in r) to the row whose Id is r's Id.
// Returns the number of rows changed; absent on error or on an unknown field name.
template <class R>
std::optional<int64_t> Update(Target target, const Table<R>& table, R& r, const std::vector<std::string>& fields) {
  const util::Time now_s = util::Time::FromUnixSeconds(util::Time::Now().UnixSeconds());
  std::string sets;
  std::vector<Value> binds;
  std::vector<std::string> names = fields;
  for (const auto& f : table.fields())
    if (f.info().set_on_update && std::find(names.begin(), names.end(), f.info().field) == names.end())
      names.push_back(f.info().field);
  for (const auto& name : names) {
    const Field<R>* f = table.ByField(name);
    if (!f || f->info().primary) {
      logs::Println("update", table.name(), "unknown field", name);
      return std::nullopt;
    }
    if (f->info().set_on_update) f->SetTime(r, now_s);
    if (!sets.empty()) sets += ", ";
    sets += "`" + f->info().column + "` = ?";
    binds.push_back(f->Get(r));
  }
  const Field<R>* primary = table.ByField("Id");
  if (!primary) return std::nullopt;
  binds.push_back(primary->Get(r));
  const std::string sql = "UPDATE `" + table.name() + "` SET " + sets + " WHERE `" +
                          primary->info().column + "` = ?";
  auto res = Exec(target, sql, binds);
  if (!res) return std::nullopt;
  return res->affected;
}

// Deletes the row with r's Id. Returns the number of rows deleted; absent on error.
template <class R>
std::optional<int64_t> DeleteById(Target target, const Table<R>& table, const R& r) {
  const Field<R>* primary = table.ByField("Id");
  if (!primary) return std::nullopt;
  const std::string sql = "DELETE FROM `" + table.name() + "` WHERE `" + primary->info().column + "` = ?";
  auto res = Exec(target, sql, {primary->Get(r)});
  if (!res) return std::nullopt;
  return res->affected;
}

}  // namespace db
