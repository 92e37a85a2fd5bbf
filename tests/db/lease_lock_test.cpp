// Locks as lease rows: one holder at a time, a busy answer at once or after a bounded wait, only
// the holder's own row released, renewals while held, and an expired lease taken over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db/driver.h"
#include "db/named_lock.h"
#include "db/schema.h"
#include "support/test_env.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kDb = "kt_db_lease";

class LeaseLock : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db::ConnConfig cc = testenv::ServerConnConfig();
    std::string err;
    db::MysqlPtr conn = db::Connect(cc, &err);
    ASSERT_TRUE(conn) << err;
    ASSERT_EQ(mysql_query(conn.get(), (std::string("DROP DATABASE IF EXISTS ") + kDb).c_str()), 0);
    ASSERT_EQ(mysql_query(conn.get(), (std::string("CREATE DATABASE ") + kDb).c_str()), 0);
    cc.database = kDb;
    pool_ = new db::Pool(cc, 4, 8);
    ASSERT_TRUE(pool_->Open(&err)) << err;
    db::Registry registry;
    registry.Register(db::LockLeaseTable().info());
    ASSERT_TRUE(db::SyncSchema(*pool_, registry).ok);
  }
  static void TearDownTestSuite() {
    delete pool_;
    pool_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(db::Exec(*pool_, "DELETE FROM `LockLease`", {})); }

  static int64_t Rows(const std::string& where = "1") {
    return db::QueryInt(*pool_, "SELECT COUNT(*) FROM `LockLease` WHERE " + where, {}).value_or(-1);
  }
  // Seconds from now (database clock) to the lease's end.
  static double SecondsLeft(const std::string& name) {
    const auto rows = db::QueryAll(
        *pool_, "SELECT TIMESTAMPDIFF(MICROSECOND, UTC_TIMESTAMP(6), t_expires) FROM `LockLease` WHERE t_name = ?",
        {name});
    if (!rows || rows->empty() || !rows->front().values[0]) return -1e9;
    return static_cast<double>(db::ParseInt64(*rows->front().values[0])) / 1e6;
  }

  static inline db::Pool* pool_ = nullptr;
};

TEST_F(LeaseLock, OneHolderAtATimeAndOnlyItsOwnRowIsReleased) {
  db::Locks locks(*pool_, {30, 10});
  db::Locks elsewhere(*pool_, {30, 10});  // another process
  {
    db::NamedLock a(locks, pool_->Acquire(), "kem.t:one");
    ASSERT_TRUE(a.held());
    ASSERT_TRUE(a.conn());
    EXPECT_EQ(Rows("t_name = 'kem.t:one' AND t_holder LIKE '" + locks.process_id() + "/%'"), 1);
    EXPECT_NEAR(SecondsLeft("kem.t:one"), 30, 2);

    // Busy at once, from this process or another; other names are free.
    const auto start = std::chrono::steady_clock::now();
    db::NamedLock b(elsewhere, pool_->Acquire(), "kem.t:one");
    db::NamedLock c(locks, db::Lease{}, "kem.t:one");
    EXPECT_EQ(b.state(), db::NamedLock::State::Busy);
    EXPECT_EQ(c.state(), db::NamedLock::State::Busy);
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(1));
    db::NamedLock d(elsewhere, db::Lease{}, "kem.t:two");
    EXPECT_TRUE(d.held());
    // Names are bytes: letter case makes another lock.
    db::NamedLock e(elsewhere, db::Lease{}, "KEM.T:ONE");
    EXPECT_TRUE(e.held());
  }
  // Every holder removed its own row, and the refused takes removed none.
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(locks.GetStats().busy, 1u);
  EXPECT_EQ(elsewhere.GetStats().busy, 1u);

  // A release never removes a row that another holder has taken meanwhile.
  {
    db::NamedLock a(locks, db::Lease{}, "kem.t:three");
    ASSERT_TRUE(a.held());
    ASSERT_TRUE(db::Exec(*pool_, "UPDATE `LockLease` SET t_holder = 'someone-else/1' WHERE t_name = 'kem.t:three'", {}));
  }
  EXPECT_EQ(Rows("t_name = 'kem.t:three'"), 1);
}

TEST_F(LeaseLock, ExpiredLeaseIsTakenOverLiveOneIsNot) {
  db::Locks locks(*pool_, {30, 10});
  const struct {
    const char* what;
    const char* expires;  // of the other holder's row
    bool taken;
  } cases[] = {{"ran out a minute ago", "UTC_TIMESTAMP(6) - INTERVAL 1 MINUTE", true},
               {"runs out in a minute", "UTC_TIMESTAMP(6) + INTERVAL 1 MINUTE", false}};
  uint64_t takeovers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(db::Exec(*pool_, std::string("INSERT INTO `LockLease` (t_name, t_holder, t_expires) VALUES "
                                             "('kem.t:dead', 'crashed/7', ") + c.expires + ")", {}));
    {
      db::NamedLock l(locks, db::Lease{}, "kem.t:dead");
      EXPECT_EQ(l.held(), c.taken);
      if (c.taken) ++takeovers;
      EXPECT_EQ(locks.GetStats().takeovers, takeovers);
    }
    EXPECT_EQ(Rows("t_holder = 'crashed/7'"), c.taken ? 0 : 1);
    ASSERT_TRUE(db::Exec(*pool_, "DELETE FROM `LockLease`", {}));
  }
}

TEST_F(LeaseLock, HolderRenewsItsLeaseWhileItWorks) {
  db::Locks locks(*pool_, {3, 1});
  db::NamedLock l(locks, db::Lease{}, "kem.t:long");
  ASSERT_TRUE(l.held());
  // Well past the lease's first end it still has most of a lease left.
  std::this_thread::sleep_for(milliseconds(4500));
  EXPECT_GT(SecondsLeft("kem.t:long"), 1.0);
  db::Locks elsewhere(*pool_, {3, 1});
  db::NamedLock other(elsewhere, db::Lease{}, "kem.t:long");
  EXPECT_EQ(other.state(), db::NamedLock::State::Busy);
  EXPECT_EQ(elsewhere.GetStats().takeovers, 0u);
}

TEST_F(LeaseLock, WaitingTakerGetsTheLockOnceFreedWithoutHoldingAConnection) {
  db::Locks locks(*pool_, {30, 10});
  auto first = std::make_unique<db::NamedLock>(locks, db::Lease{}, "kem.t:queue");
  ASSERT_TRUE(first->held());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    db::NamedLock l(locks, db::Lease{}, "kem.t:queue", seconds(10));
    got = l.held();
  });
  // While it waits, the waiter holds none of the pool's connections between its tries: most of the
  // time the holder's is the only one leased.
  int alone = 0;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    if (pool_->GetStats().leased == 1) ++alone;
  }
  EXPECT_GT(alone, 15);
  first.reset();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(locks.GetStats().waits, 1u);

  // A wait that runs out answers busy.
  db::NamedLock held(locks, db::Lease{}, "kem.t:queue");
  const auto start = std::chrono::steady_clock::now();
  db::NamedLock late(locks, db::Lease{}, "kem.t:queue", milliseconds(400));
  EXPECT_EQ(late.state(), db::NamedLock::State::Busy);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(250));
}

TEST_F(LeaseLock, ManyTakersOfOneNameNeverHoldItTogether) {
  db::Locks a(*pool_, {30, 10}), b(*pool_, {30, 10});
  std::atomic<int> inside{0}, overlaps{0}, runs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        db::NamedLock l(i % 2 ? a : b, db::Lease{}, "kem.t:shared", seconds(10));
        if (!l.held()) continue;
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::sleep_for(milliseconds(2));
        inside.fetch_sub(1);
        ++runs;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(runs.load(), 40);
  EXPECT_EQ(Rows(), 0);
}

}  // namespace
