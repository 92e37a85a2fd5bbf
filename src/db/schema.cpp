/*
 * Compares each registered table with the server's catalogue, then issues one CREATE TABLE for an
 * absent table or one ALTER TABLE per absent column, so a repeat run on a matching database
 * changes nothing.
 */
#include "db/schema.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "logs/println.h"
#include "util/text.h"

namespace db {

SyncReport SyncSchema(Pool& pool, const Registry& registry) {
  SyncReport report;
  auto run = [&](const std::string& sql) {
    logs::EchoNow(std::string(sql.c_str()) + "\n");
    // Recorded before it runs, so a statement that fails is still in the report, as its last
    // entry.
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
      logs::Echo("create table `" + std::string(t.name.c_str()) + "` \n");
      if (!run(t.CreateSql())) return report;
      continue;
    }
    logs::Echo("table `" + std::string(t.name.c_str()) + "` already exists, skip\n");
    std::set<std::string> have;
    for (const Row& r : *cols)
      if (!r.values.empty() && r.values[0]) have.insert(util::AsciiLower(*r.values[0]));
    for (const ColumnInfo& c : t.columns) {
      // MySQL column names ignore case: an existing `id` satisfies the declared `ID`, where adding
      // it would fail as a duplicate. Only names are compared, not types.
      if (have.count(util::AsciiLower(c.column))) continue;
      if (!run("ALTER TABLE `" + t.name + "` ADD COLUMN " + c.Definition())) return report;
    }
  }
  logs::EchoNow("");
  return report;
}

}  // namespace db
