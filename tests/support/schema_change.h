#pragma once
// A change of the schema for the length of a scope, undone when the scope ends whatever the test's
// outcome: e.g. a table renamed away under the running service, so that every statement on it
// fails as on a lost database.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "db/mysql.h"

namespace testenv {

class SchemaChange {
 public:
  SchemaChange(db::Pool& pool, std::string away, std::string back) : pool_(pool), back_(std::move(back)) {
    done_ = db::Exec(pool_, away, {}).has_value();
    EXPECT_TRUE(done_) << away;
  }
  ~SchemaChange() {
    if (done_) {
      EXPECT_TRUE(db::Exec(pool_, back_, {})) << back_;
    }
  }
  SchemaChange(const SchemaChange&) = delete;
  SchemaChange& operator=(const SchemaChange&) = delete;

 private:
  db::Pool& pool_;
  std::string back_;
  bool done_ = false;
};

// Table `table` renamed to `<table>_away` for the scope.
inline SchemaChange TableAway(db::Pool& pool, const std::string& table) {
  return SchemaChange(pool, "RENAME TABLE `" + table + "` TO `" + table + "_away`",
                      "RENAME TABLE `" + table + "_away` TO `" + table + "`");
}

}  // namespace testenv
