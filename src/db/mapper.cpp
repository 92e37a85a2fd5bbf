/*
 * Turns condition trees and list arguments into SELECT text with placeholders, looking field names
 * up in the table's declaration. Text and binds grow together in one pass, so the nth value
 * belongs to the nth question mark. After a false return both may be partly filled, and the
 * header's templates then run nothing.
 */
#include "db/mapper.h"

namespace db {

Cond Cond::Join(Op op, Cond a, Cond b) {
  if (a.op_ == Op::True) return b;
  if (b.op_ == Op::True) return a;
  Cond c;
  c.op_ = op;
  for (Cond* part : {&a, &b}) {
    // A side with the same operator gives up its children instead of nesting: (a && b) && c
    // becomes one And of three.
    if (part->op_ == op) {
      for (auto& k : part->kids_) c.kids_.push_back(std::move(k));
    } else {
      c.kids_.push_back(std::move(*part));
    }
  }
  return c;
}

std::string LikeContains(std::string_view text) {
  std::string out = "%";
  for (const char c : text) {
    // The escape character is itself escaped, so "5!" becomes "%5!!%" and finds a literal
    // exclamation mark.
    if (c == '%' || c == '_' || c == '!') out += '!';
    out += c;
  }
  out += '%';
  return out;
}

bool Cond::Render(const TableInfo& table, std::string& sql, std::vector<Value>& binds) const {
  if (op_ == Op::True) {
    sql += "1 = 1";
    return true;
  }
  if (op_ == Op::And || op_ == Op::Or) {
    // The parentheses keep mixed operators grouped: a && (b || c) renders as (a AND (b OR c)).
    sql += '(';
    for (size_t i = 0; i < kids_.size(); ++i) {
      if (i) sql += op_ == Op::And ? " AND " : " OR ";
      if (!kids_[i].Render(table, sql, binds)) return false;
    }
    sql += ')';
    return true;
  }
  const ColumnInfo* col = table.ByField(field_);
  if (!col) {
    logs::Println("query", table.name, "unknown field", field_);
    return false;
  }
  const auto column = [&] {
    sql += '`';
    sql += col->column;
    sql += '`';
  };
  switch (op_) {
    case Op::Eq: column(); sql += " = ?"; break;
    case Op::Ne: column(); sql += " <> ?"; break;
    case Op::Gt: column(); sql += " > ?"; break;
    case Op::Ge: column(); sql += " >= ?"; break;
    case Op::Lt: column(); sql += " < ?"; break;
    case Op::Le: column(); sql += " <= ?"; break;
    case Op::Contains:
      sql += "LOWER(";
      column();
      sql += ") LIKE LOWER(?) ESCAPE '!'";
      binds.push_back(LikeContains(std::get<std::string>(value_)));
      return true;
    default: return false;
  }
  binds.push_back(value_);
  return true;
}

std::string SelectList(const TableInfo& t) {
  if (!t.select_list.empty() || t.columns.empty()) return t.select_list;
  std::string s;
  for (const auto& c : t.columns) {
    if (!s.empty()) s += ", ";
    s += '`';
    s += c.column;
    s += '`';
  }
  return s;
}

bool BuildSelect(const TableInfo& t, const ListArgs& args, std::string& sql, std::vector<Value>& binds,
                 bool with_total) {
  // Holds the text only when the table has no prepared list; the reference below then avoids
  // copying a prepared one.
  const std::string built = t.select_list.empty() ? SelectList(t) : std::string();
  const std::string& list = t.select_list.empty() ? built : t.select_list;
  sql.clear();
  sql.reserve(list.size() + 256);
  binds.reserve(8);
  sql += "SELECT ";
  sql += list;
  if (with_total) {
    // The server runs a subquery that refers to nothing outside it once per execution.
    sql += ", (SELECT COUNT(*) FROM `";
    sql += t.name;
    sql += "` WHERE ";
    // The condition is rendered here and again for the page, so its values are bound twice: Id = 7
    // with limit 10 and offset 20 binds 7, 7, 10, 20.
    if (!args.where.Render(t, sql, binds)) return false;
    sql += ')';
  }
  sql += " FROM `";
  sql += t.name;
  sql += "` WHERE ";
  if (!args.where.Render(t, sql, binds)) return false;
  if (!args.order.empty()) {
    sql += " ORDER BY ";
    for (size_t i = 0; i < args.order.size(); ++i) {
      std::string_view f = args.order[i];
      const bool desc = !f.empty() && f.front() == '-';
      if (desc) f.remove_prefix(1);
      const ColumnInfo* col = t.ByField(f);
      if (!col) {
        logs::Println("query", t.name, "unknown order field", std::string(f));
        return false;
      }
      if (i) sql += ", ";
      sql += '`';
      sql += col->column;
      sql += desc ? "` DESC" : "` ASC";
    }
  }
  // Zero counts as a limit and yields no rows; only a negative one means unlimited.
  if (args.limit >= 0) {
    sql += " LIMIT ? OFFSET ?";
    binds.push_back(args.limit);
    binds.push_back(args.offset);
  } else if (args.offset > 0) {
    // MySQL accepts OFFSET only after a LIMIT, so the largest unsigned 64-bit number stands for
    // "no limit".
    sql += " LIMIT 18446744073709551615 OFFSET ?";
    binds.push_back(args.offset);
  }
  return true;
}

}  // namespace db
