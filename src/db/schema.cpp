#include "db/schema.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "util/text.h"

namespace db {

SyncReport SyncSchema(Pool& pool, const Registry& registry) {
  SyncReport report;
  auto run = [&](const std::string& sql) {
    std::printf("%s\n", sql.c_str());
    std::fflush(stdout);
    report.statements.push_back(sql);
    if (!Exec(pool, sql, {})) {
      report.ok = false;
      return false;
    }
    return true;
  };

  for (const TableInfo& t : registry.tables()) {
    auto cols = QueryAll(pool,
                         "SELECT COLUMN_NAME FROM information_schema.COLUMNS "
                         "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
                         {t.name});
    if (!cols) {
      report.ok = false;
      return report;
    }
    if (cols->empty()) {
      std::printf("create table `%s` \n", t.name.c_str());
      if (!run(t.CreateSql())) return report;
      continue;
    }
    std::printf("table `%s` already exists, skip\n", t.name.c_str());
    std::set<std::string> have;
    for (const Row& r : *cols)
      if (!r.values.empty() && r.values[0]) have.insert(util::AsciiLower(*r.values[0]));
    for (const ColumnInfo& c : t.columns) {
      if (have.count(util::AsciiLower(c.column))) continue;
      if (!run("ALTER TABLE `" + t.name + "` ADD COLUMN " + c.Definition())) return report;
    }
  }
  std::fflush(stdout);
  return report;
}

}  // namespace db
