// The task table's handle: what its failures say (a value the database turns away, a connection
// lost under a statement, nothing to do), and its staging table, which leaves the table holding
// its old rows or all the new ones.
#include "task/task_table.h"
#include "task_fixture.h"

namespace tasktest {
namespace {

class TaskDataTableTest : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    id_ = NewTask("库T", kUserUuid);
    auto table = task::TaskDataTable::For(id_);
    ASSERT_TRUE(table);
    table_.emplace(std::move(*table));
  }
  std::string id_;
  std::optional<task::TaskDataTable> table_;
};

TEST_F(TaskDataTableTest, FailuresSayWhatWentWrong) {
  db::Lease lease = ctx().db().Acquire();
  ASSERT_TRUE(lease);
  db::Conn& conn = lease.conn();
  const auto added = table_->Insert(conn, {"A1", "1", "1.5", "40", "2022-03-05 08:00:00"});
  ASSERT_TRUE(added);

  auto status = [](const auto& r) -> util::Status { return r ? util::Ok() : util::Status(r.failed()); };
  struct Case {
    const char* what;
    util::Status status;
    util::Failure kind;
  };
  const std::vector<Case> cases = {
      {"a member number that is no number", status(table_->Insert(conn, {"A1", "x", "1", "1", ""})),
       util::Failure::kRefused},
      {"a time that is no time", table_->Update(conn, std::to_string(*added), "1", "1", "not a time"),
       util::Failure::kRefused},
      {"nothing to set", table_->Update(conn, std::to_string(*added), "", "", ""), util::Failure::kBadInput},
      {"a serial that cannot name a reading table",
       status(table_->CopyReadings(conn, false, "NO-SUCH", 1, "2022-03-05", "2022-03-06")), util::Failure::kBadInput},
      {"a logger without a reading table",
       status(table_->CopyReadings(conn, false, "NOSUCH", 1, "2022-03-05", "2022-03-06")), util::Failure::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.status.Is(c.kind)) << (c.status.ok() ? "done" : util::FailureName(c.status.failure()));
  }

  // The connection killed under the handle: the next statement on it fails as a lost connection.
  const auto own = db::QueryInt(conn, "SELECT CONNECTION_ID()", {});
  ASSERT_TRUE(own);
  ASSERT_TRUE(db::Exec(ctx().db(), "KILL CONNECTION " + std::to_string(*own), {}));
  EXPECT_TRUE(table_->Insert(conn, {"A1", "1", "1", "1", ""}).Is(util::Failure::kConnection));
  EXPECT_TRUE(conn.broken());
}

TEST_F(TaskDataTableTest, TheStagingTableTakesThePlaceOfTheTableOrNothingChanges) {
  const auto first = table_->Insert(ctx().db(), {"OLD", "1", "1", "1", "2022-03-05 08:00:00"});
  ASSERT_TRUE(first);
  Readings("S1", {{"2022-03-05 08:10:00", 1}, {"2022-03-05 08:20:00", 2}});
  db::Lease lease = ctx().db().Acquire();
  ASSERT_TRUE(lease);
  db::Conn& conn = lease.conn();

  // Copied and dropped again: the table keeps its row.
  ASSERT_TRUE(table_->MakeStaging(conn));
  const auto copied = table_->CopyReadings(conn, true, "S1", 3, "2022-03-05 00:00:00", "2022-03-06 00:00:00");
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, 2);
  ASSERT_TRUE(table_->DropStaging(conn));
  EXPECT_EQ(table_->CountRows(conn).value_or(-1), 1);
  EXPECT_EQ(Rows(id_, "t_sn = 'OLD'"), 1);

  // Copied and swapped in: only the new rows, with IDs after the old one.
  ASSERT_TRUE(table_->MakeStaging(conn));
  ASSERT_TRUE(table_->CopyReadings(conn, true, "S1", 3, "2022-03-05 00:00:00", "2022-03-06 00:00:00"));
  ASSERT_TRUE(table_->SwapInStaging(conn));
  EXPECT_EQ(Rows(id_), 2);
  EXPECT_EQ(Rows(id_, "t_sn = 'S1' AND t_id = 3 AND ID > " + std::to_string(*first)), 2);
  const auto left = db::QueryInt(ctx().db(),
                                 "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                                 "AND TABLE_NAME IN (?, ?)",
                                 {table_->name() + "_x", table_->name() + "_o"});
  EXPECT_EQ(left, 0);
}

}  // namespace
}  // namespace tasktest
