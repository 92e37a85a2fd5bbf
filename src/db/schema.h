#pragma once
// Schema sync: creates missing tables and adds missing columns of the registered records; never
// drops or alters anything. Each statement is echoed on the standard output.
#include <string>
#include <vector>

#include "db/mysql.h"
#include "db/table.h"

namespace db {

// The registered tables, in registration order.
class Registry {
 public:
  void Register(const TableInfo& t) { tables_.push_back(t); }
  const std::vector<TableInfo>& tables() const { return tables_; }

 private:
  std::vector<TableInfo> tables_;
};

struct SyncReport {
  std::vector<std::string> statements;  // statements run (CREATE TABLE / ALTER TABLE)
  bool ok = true;                       // false: a statement failed and the sync stopped there
};

// Runs the sync on the pool's database. Stops at the first statement that fails.
SyncReport SyncSchema(Pool& pool, const Registry& registry);

}  // namespace db
