// A transaction on a held connection: committed rows stay, a transaction left without a commit is
// rolled back, and either way the connection goes on in autocommit mode.
#include <gtest/gtest.h>

#include <string>

#include "db/mysql.h"
#include "support/test_env.h"

namespace {

constexpr const char* kDb = "kt_db_tx";

class TransactionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    ASSERT_TRUE(testenv::RecreateDatabase(kDb, &err)) << err;
    db::ConnConfig cc = testenv::ServerConnConfig();
    cc.database = kDb;
    pool_ = new db::Pool(cc, 2, 2);
    ASSERT_TRUE(pool_->Open(&err)) << err;
    ASSERT_TRUE(db::Exec(*pool_, "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(20)) ENGINE=InnoDB", {}));
  }
  static void TearDownTestSuite() {
    delete pool_;
    pool_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(db::Exec(*pool_, "DELETE FROM t", {})); }

  // Rows of t as another connection of the pool sees them.
  static int64_t Rows() { return db::QueryInt(*pool_, "SELECT COUNT(*) FROM t", {}).value_or(-1); }
  static int64_t Autocommit(db::Conn& conn) { return db::QueryInt(conn, "SELECT @@autocommit", {}).value_or(-1); }

  static inline db::Pool* pool_ = nullptr;
};

TEST_F(TransactionTest, CommittedRowsStayAndUncommittedOnesAreRolledBack) {
  const struct {
    const char* name;
    bool commit;
    int64_t rows_after;
  } cases[] = {{"committed", true, 2}, {"left without a commit", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db::Exec(*pool_, "DELETE FROM t", {}));
    db::Lease lease = pool_->Acquire();
    ASSERT_TRUE(lease);
    db::Conn& conn = lease.conn();
    {
      db::Transaction tx(conn);
      ASSERT_TRUE(tx.ok()) << tx.error();
      EXPECT_EQ(Autocommit(conn), 0);
      ASSERT_TRUE(db::Exec(conn, "INSERT INTO t (id, v) VALUES (?, ?)", {int64_t{1}, std::string("a")}));
      ASSERT_TRUE(db::Exec(conn, "INSERT INTO t (id, v) VALUES (?, ?)", {int64_t{2}, std::string("b")}));
      // Seen inside the transaction, not yet outside it.
      EXPECT_EQ(db::QueryInt(conn, "SELECT COUNT(*) FROM t", {}), 2);
      EXPECT_EQ(Rows(), 0);
      if (c.commit) {
        ASSERT_TRUE(tx.Commit()) << tx.error();
        EXPECT_EQ(Rows(), 2);
      }
    }
    EXPECT_EQ(Rows(), c.rows_after);
    EXPECT_EQ(db::QueryInt(conn, "SELECT COUNT(*) FROM t", {}), c.rows_after);
    EXPECT_FALSE(conn.broken());
    // Back in autocommit mode: a later statement on the connection stands on its own.
    EXPECT_EQ(Autocommit(conn), 1);
    ASSERT_TRUE(db::Exec(conn, "INSERT INTO t (id, v) VALUES (?, ?)", {int64_t{3}, std::string("c")}));
    EXPECT_EQ(Rows(), c.rows_after + 1);
  }
}

TEST_F(TransactionTest, AFailedStatementLeavesNothingOfTheTransaction) {
  db::Lease lease = pool_->Acquire();
  ASSERT_TRUE(lease);
  db::Conn& conn = lease.conn();
  {
    db::Transaction tx(conn);
    ASSERT_TRUE(tx.ok()) << tx.error();
    ASSERT_TRUE(db::Exec(conn, "INSERT INTO t (id, v) VALUES (?, ?)", {int64_t{1}, std::string("a")}));
    // A duplicate key fails the statement but not the connection.
    EXPECT_FALSE(db::Exec(conn, "INSERT INTO t (id, v) VALUES (?, ?)", {int64_t{1}, std::string("again")}));
    EXPECT_FALSE(conn.broken());
  }
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(Autocommit(conn), 1);
}

TEST_F(TransactionTest, ConnectionGoesBackToThePoolInAutocommitMode) {
  {
    db::Lease lease = pool_->Acquire();
    ASSERT_TRUE(lease);
    db::Transaction tx(lease.conn());
    ASSERT_TRUE(tx.ok()) << tx.error();
    ASSERT_TRUE(db::Exec(lease.conn(), "INSERT INTO t (id, v) VALUES (?, ?)", {int64_t{7}, std::string("x")}));
  }  // rolled back, then returned
  // Every pooled connection (both of them, held at once) answers in autocommit mode.
  db::Lease a = pool_->Acquire();
  db::Lease b = pool_->Acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Autocommit(a.conn()), 1);
  EXPECT_EQ(Autocommit(b.conn()), 1);
  EXPECT_EQ(db::QueryInt(a.conn(), "SELECT COUNT(*) FROM t", {}), 0);
}

TEST_F(TransactionTest, NoConnectionNoTransaction) {
  db::Conn none;
  db::Transaction tx(none);
  EXPECT_FALSE(tx.ok());
  EXPECT_FALSE(tx.error().empty());
  EXPECT_FALSE(tx.Commit());
  EXPECT_FALSE(db::Exec(none, "SELECT 1", {}));
  EXPECT_FALSE(db::Query(none, "SELECT 1", {}, [](const db::Row&) { return true; }));
}

}  // namespace
