#include "db/mapper.h"

namespace db {

Cond Cond::Join(Op op, Cond a, Cond b) {
  if (a.op_ == Op::True) return b;
  if (b.op_ == Op::True) return a;
  Cond c;
  c.op_ = op;
  for (Cond* part : {&a, &b}) {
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
  const std::string c = "`" + col->column + "`";
  switch (op_) {
    case Op::Eq: sql += c + " = ?"; break;
    case Op::Ne: sql += c + " <> ?"; break;
    case Op::Gt: sql += c + " > ?"; break;
    case Op::Ge: sql += c + " >= ?"; break;
    case Op::Lt: sql += c + " < ?"; break;
    case Op::Le: sql += c + " <= ?"; break;
    case Op::Contains:
      sql += "LOWER(" + c + ") LIKE LOWER(?) ESCAPE '!'";
      binds.push_back(LikeContains(std::get<std::string>(value_)));
      return true;
    default: return false;
  }
  binds.push_back(value_);
  return true;
}

std::string SelectList(const TableInfo& t) {
  std::string s;
  for (const auto& c : t.columns) {
    if (!s.empty()) s += ", ";
    s += "`" + c.column + "`";
  }
  return s;
}

bool BuildSelect(const TableInfo& t, const ListArgs& args, std::string& sql, std::vector<Value>& binds,
                 bool with_total) {
  sql = "SELECT " + SelectList(t);
  if (with_total) {
    // The server runs a subquery that refers to nothing outside it once per execution.
    sql += ", (SELECT COUNT(*) FROM `" + t.name + "` WHERE ";
    if (!args.where.Render(t, sql, binds)) return false;
    sql += ')';
  }
  sql += " FROM `" + t.name + "` WHERE ";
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
      sql += "`" + col->column + "`" + (desc ? " DESC" : " ASC");
    }
  }
  if (args.limit >= 0) {
    sql += " LIMIT ? OFFSET ?";
    binds.push_back(args.limit);
    binds.push_back(args.offset);
  } else if (args.offset > 0) {
    sql += " LIMIT 18446744073709551615 OFFSET ?";
    binds.push_back(args.offset);
  }
  return true;
}

}  // namespace db
