// Several kem_server instances on a three-node MariaDB Galera cluster (scripts/galera.sh; its
// addresses in KEM_GALERA_ADDRS), each instance on a different node, every node writable: the
// locks hold across the cluster, ids and export keys stay distinct, a crashed holder's lock frees
// itself, an instance follows its node down and up again, changes racing an approval land before
// its digest or are refused, and concurrent edits keep one audit chain.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "cache/redis.h"
#include "db/driver.h"
#include "db/named_lock.h"
#include "support/oss_process.h"
#include "support/server_process.h"
#include "support/test_env.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kDb = "kt_galera";
constexpr int kRedisDb = 40;
constexpr const char* kAk = "test-ak";
constexpr const char* kSk = "test-sk";
constexpr const char* kBucket = "kem";
constexpr const char* kBusy = "数据提取中,请稍后重试!";
// Short leases, so that a killed holder's lock frees within seconds.
constexpr const char* kLeaseConf = "Lock_LeaseSeconds = 3\nLock_RenewSeconds = 1\n";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs scripts/galera.sh with args; true on success.
bool Galera(const std::string& args) {
  const std::string cmd = "bash '" + std::string(KEM_SOURCE_DIR) + "/scripts/galera.sh' " + args + " >&2";
  return std::system(cmd.c_str()) == 0;
}

class Galera3 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::stringstream addrs(Env("KEM_GALERA_ADDRS"));
    nodes_.clear();  // a second suite on this fixture starts from its own set-up
    for (std::string a; std::getline(addrs, a, ',');) nodes_.push_back(a);
    if (nodes_.size() != 3) return;  // every test skips

    db::ConnConfig cc;
    db::SplitHostPort(nodes_[0], cc.host, cc.port);
    cc.user = Env("KEM_GALERA_USER");
    cc.password = Env("KEM_GALERA_PASSWORD");
    std::string err;
    {
      db::MysqlPtr conn = db::Connect(cc, &err);
      ASSERT_TRUE(conn) << err;
      ASSERT_EQ(mysql_query(conn.get(), (std::string("DROP DATABASE IF EXISTS ") + kDb).c_str()), 0);
      ASSERT_EQ(mysql_query(conn.get(), (std::string("CREATE DATABASE ") + kDb + " CHARACTER SET utf8mb4").c_str()), 0);
    }
    // Checks read on node 3, waiting for the cluster before each read.
    db::SplitHostPort(nodes_[2], cc.host, cc.port);
    check_ = db::Connect(cc, &err).release();
    ASSERT_NE(check_, nullptr) << err;
    db::ConnAccess::Attach(check_conn_, check_);
    ASSERT_EQ(mysql_query(check_, "SET SESSION wsrep_sync_wait = 1"), 0) << mysql_error(check_);
    ASSERT_EQ(Count("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?", {std::string(kDb)}), 1);
    ASSERT_EQ(mysql_select_db(check_, kDb), 0) << mysql_error(check_);
    // One waiting session on each of the other members: see Exec.
    for (size_t i = 0; i < 2; ++i) {
      db::SplitHostPort(nodes_[i], cc.host, cc.port);
      settle_[i] = db::Connect(cc, &err).release();
      ASSERT_NE(settle_[i], nullptr) << err;
      ASSERT_EQ(mysql_query(settle_[i], "SET SESSION wsrep_sync_wait = 1"), 0) << mysql_error(settle_[i]);
    }

    const testenv::Services& s = testenv::GetServices();
    cache::Redis(s.redis_addr, s.redis_password, kRedisDb).Command({"FLUSHDB"});

    char tmpl[] = "/tmp/kem_galera_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    oss_ = new testenv::OssLocalProcess(root_ / "store", kAk, kSk, kBucket);
    ASSERT_TRUE(oss_->error().empty()) << oss_->error();

    // The first start creates the schema on node 1; the second finds it replicated on node 2.
    std::string why;
    a_ = Start("a", 0);
    ASSERT_TRUE(a_->WaitServing(&why)) << why;
    b_ = Start("b", 1);
    ASSERT_TRUE(b_->WaitServing(&why)) << why;

    ASSERT_TRUE(Exec("INSERT INTO `Admin` (t_uuid, t_name, t_user, t_pass, t__state) VALUES "
                     "('c1a55e00-0000-4000-8000-000000000009', 'galera', 'galera_admin', 'pw-admin', 1)"));
    const auto r = a_->Post("/Login_Admin_verification", {{"kem_username", "galera_admin"}, {"kem_password", "pw-admin"}});
    ASSERT_EQ(r.value("Code", 0), 200) << r.dump();
    admin_ = r["Data"].get<std::string>();
  }

  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete oss_;
    a_ = b_ = nullptr;
    oss_ = nullptr;
    if (check_) mysql_close(check_);
    check_ = nullptr;
    for (MYSQL*& c : settle_) {
      if (c) mysql_close(c);
      c = nullptr;
    }
    db::ConnAccess::Attach(check_conn_, nullptr);
    std::error_code ec;
    if (!root_.empty() && !getenv("KEM_KEEP_CLUSTER_FILES")) fs::remove_all(root_, ec);
  }

  void SetUp() override {
    if (nodes_.size() != 3) GTEST_SKIP() << "KEM_GALERA_ADDRS is not set: run scripts/test.sh (it starts scripts/galera.sh)";
    ASSERT_FALSE(admin_.empty()) << "the suite's set-up failed";
  }

  // An instance on node (0-based), with short lock leases.
  static testenv::ServerProcess* Start(const std::string& name, size_t node) {
    core::Config c;
    c.MysqlServer_UrlPort = nodes_[node];
    c.MysqlServer_Database = kDb;
    c.MysqlServer_Username = Env("KEM_GALERA_USER");
    c.MysqlServer_Password = Env("KEM_GALERA_PASSWORD");
    const testenv::Services& s = testenv::GetServices();
    c.Redis_address = s.redis_addr;
    c.Redis_password = s.redis_password;
    c.Redis_dbNum = std::to_string(kRedisDb);
    return new testenv::ServerProcess(root_ / name, c, oss_->url(), kAk, kSk, kBucket,
                                      std::string(kLeaseConf) + "Login_HashSlots = 4\nLogin_QueueLength = 64\n");
  }

  // A direct write on node 3. The instances read on nodes 1 and 2 without waiting for the
  // cluster, so the write is not returned before both of those members have applied it: a
  // waiting read there returns only once everything committed before it is applied.
  static bool Exec(const std::string& sql, const std::vector<db::Value>& args = {}) {
    if (!db::Exec(check_conn_, sql, args).has_value()) return false;
    const std::string wait = std::string("SELECT 1 FROM `") + kDb + "`.`Admin` LIMIT 1";
    for (MYSQL* c : settle_) {
      if (!c || mysql_query(c, wait.c_str()) != 0) return false;
      if (MYSQL_RES* res = mysql_store_result(c)) mysql_free_result(res);
    }
    return true;
  }
  static int64_t Count(const std::string& sql, const std::vector<db::Value>& args = {}) {
    int64_t n = -1;
    db::Query(check_conn_, sql, args, [&](const db::Row& r) {
      n = db::ParseInt64(r.values[0].value_or("-1"));
      return false;
    });
    return n;
  }

  // A user with a task; returns the task id.
  static std::string MakeTask(const std::string& name) {
    const auto u = a_->Post("/User/Add", {{"T_name", name}, {"T_user", name}, {"T_pass", "pw"}, {"T_passstr", "pw"}}, admin_);
    EXPECT_EQ(u.value("Code", 0), 200) << u.dump();
    std::string uuid;
    db::Query(check_conn_, "SELECT t_uuid FROM `User` WHERE t_user = ?", {name}, [&](const db::Row& r) {
      uuid = r.values[0].value_or("");
      return false;
    });
    const auto t = b_->Post("/Task/Add", {{"T_name", name + " 任务"}, {"T_uuid", uuid}}, admin_);
    EXPECT_EQ(t.value("Code", 0), 200) << t.dump();
    return t.value("Data", "");
  }

  // A logger with 60000 readings, one a second from 2024-05-01 00:00, in a class; the class id.
  static std::string LoggerClass(const std::string& sn) {
    EXPECT_EQ(a_->Post("/Device/Add", {{"T_sn", sn}, {"T_MSISDN", "1"}}, admin_).value("Code", 0), 200);
    EXPECT_TRUE(Exec("INSERT INTO `Z_DeviceData_" + sn + "` (t_id, t_t, t_rh, t_time) SELECT 1, seq % 40, 50, "
                     "TIMESTAMP'2024-05-01 00:00:00' + INTERVAL seq SECOND FROM seq_0_to_59999"));
    const auto cls = b_->Post("/DeviceClass/Add", {{"T_name", sn}}, admin_);
    const std::string id = std::to_string(cls["Data"].get<int64_t>());
    EXPECT_EQ(b_->Post("/DeviceClassList/Add", {{"T_class", id}, {"T_id", "1"}, {"T_sn", sn}}, admin_).value("Code", 0), 200);
    return id;
  }

  static httplib::Params ExtractParams(const std::string& task, const std::string& class_id) {
    return {{"T_task_id", task}, {"T_Class_id", class_id}, {"Time_start", "2024-05-01 00:00:00"},
            {"Time_end", "2024-05-02 00:00:00"}};
  }

  // Sends every call at the same moment (n through A and n through B) and collects the replies.
  template <class Call>
  static std::vector<util::Json> AllAtOnce(int n, Call call) {
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<util::Json>> replies;
    for (int i = 0; i < 2 * n; ++i)
      replies.push_back(std::async(std::launch::async, [&, i, start] {
        start.wait();
        return call(i % 2 ? *b_ : *a_, i);
      }));
    go.set_value();
    std::vector<util::Json> out;
    for (auto& f : replies) out.push_back(f.get());
    return out;
  }

  static inline std::vector<std::string> nodes_;
  static inline MYSQL* check_ = nullptr;
  static inline MYSQL* settle_[2] = {nullptr, nullptr};  // waiting sessions on nodes 1 and 2
  static inline db::Conn check_conn_;  // statements on check_
  static inline fs::path root_;
  static inline testenv::OssLocalProcess* oss_ = nullptr;
  static inline testenv::ServerProcess *a_ = nullptr, *b_ = nullptr;
  static inline std::string admin_;
};

TEST_F(Galera3, ConcurrentExtractionsOfOneTaskRunOnce) {
  const std::string class_id = LoggerClass("GX_EXT1");
  const std::string task = MakeTask("galera_ext");
  ASSERT_EQ(task.size(), 12u);
  const auto replies = AllAtOnce(3, [&](const testenv::ServerProcess& at, int) {
    return at.Post("/TaskData/Extract_TaskData", ExtractParams(task, class_id), admin_);
  });
  int done = 0, busy = 0;
  for (const auto& r : replies) {
    if (r.value("Code", 0) == 200) ++done;
    else if (r.value("Code", 0) == 202 && r.value("Msg", "") == kBusy) ++busy;
    else ADD_FAILURE() << r.dump();
  }
  EXPECT_EQ(done, 1);
  EXPECT_EQ(busy, 5);
  // One copy of the readings, every row labelled.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `Z_TaskData_" + task + "`"), 60000);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `Z_TaskData_" + task + "` WHERE t_sn = 'GX_EXT1' AND t_id = 1"), 60000);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `LockLease`"), 0);
  // Once it is done, the other instance extracts the same task.
  const auto again = b_->Post("/TaskData/Extract_TaskData", ExtractParams(task, class_id), admin_);
  EXPECT_EQ(again.value("Code", 0), 200) << again.dump();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `Z_TaskData_" + task + "`"), 60000);
}

TEST_F(Galera3, FortyConcurrentAddsOfOneNameMakeOneAccount) {
  const auto replies = AllAtOnce(20, [](const testenv::ServerProcess& at, int) {
    return at.Post("/User/Add", {{"T_name", "同名"}, {"T_user", "galera_same"}, {"T_pass", "pw"}, {"T_passstr", "pw"}},
                   admin_);
  });
  int added = 0;
  for (const auto& r : replies) {
    if (r.value("Code", 0) == 200) {
      ++added;
      continue;
    }
    EXPECT_EQ(r.value("Code", 0), 301) << r.dump();
    EXPECT_EQ(r.value("Msg", ""), "添加失败!");
  }
  EXPECT_EQ(added, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `User` WHERE t_user = 'galera_same'"), 1);
}

TEST_F(Galera3, ConcurrentFillsRunOnce) {
  const std::string task = MakeTask("galera_fill");
  ASSERT_EQ(task.size(), 12u);
  // 1000 runs of three readings five minutes apart, each next run 30 minutes after the last:
  // every gap is filled with five rows.
  ASSERT_TRUE(Exec("INSERT INTO `Z_TaskData_" + task + "` (t_sn, t_id, t_t, t_rh, t_time) SELECT 'GF', 1, 1.5, 40, "
                   "TIMESTAMP'2024-05-01 00:00:00' + INTERVAL (FLOOR(seq / 3) * 40 + (seq % 3) * 5) MINUTE "
                   "FROM seq_0_to_2999"));
  const auto replies = AllAtOnce(3, [&](const testenv::ServerProcess& at, int) {
    return at.Post("/TaskData/Fill", {{"T_task_id", task}}, admin_);
  });
  int filled = 0, busy = 0;
  for (const auto& r : replies) {
    if (r.value("Code", 0) == 202 && r.value("Msg", "") == kBusy) {
      ++busy;
      continue;
    }
    ASSERT_EQ(r.value("Code", 0), 200) << r.dump();
    // A fill that came after the first one had finished finds nothing left to fill.
    if (r["Data"].is_array() && !r["Data"].empty() && r["Data"][0].value("Added", 0) > 0) {
      ++filled;
      EXPECT_EQ(r["Data"][0].value("Added", 0), 999 * 5);
    }
  }
  EXPECT_EQ(filled, 1);
  EXPECT_GE(busy, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `Z_TaskData_" + task + "`"), 3000 + 999 * 5);
}

TEST_F(Galera3, IdsAndExportKeysStayDistinct) {
  const std::string owner = MakeTask("galera_ids");
  ASSERT_EQ(owner.size(), 12u);
  std::string uuid;
  db::Query(check_conn_, "SELECT t_uuid FROM `User` WHERE t_user = 'galera_ids'", {}, [&](const db::Row& r) {
    uuid = r.values[0].value_or("");
    return false;
  });
  const auto tasks = AllAtOnce(10, [&](const testenv::ServerProcess& at, int i) {
    return at.Post("/Task/Add", {{"T_name", "任务 " + std::to_string(i)}, {"T_uuid", uuid}}, admin_);
  });
  std::set<std::string> ids;
  for (const auto& r : tasks) {
    ASSERT_EQ(r.value("Code", 0), 200) << r.dump();
    EXPECT_TRUE(ids.insert(r.value("Data", "")).second) << r.dump();
  }
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT ID) FROM `Task`"), Count("SELECT COUNT(*) FROM `Task`"));

  ASSERT_TRUE(Exec("INSERT INTO `Z_TaskData_" + owner +
                   "` (t_sn, t_id, t_t, t_rh, t_time) VALUES ('SN', 1, 1.5, 40, '2024-05-01 10:00:00')"));
  const auto exports = AllAtOnce(4, [&](const testenv::ServerProcess& at, int) {
    return at.Post("/TaskData/Export_Data_Excel", {{"T_task_id", owner}, {"T_sn_list", "SN"}}, admin_);
  });
  std::set<std::string> keys;
  for (const auto& r : exports) {
    ASSERT_EQ(r.value("Code", 0), 200) << r.dump();
    EXPECT_TRUE(keys.insert(r.value("Data", "")).second) << r.dump();
  }
}

TEST_F(Galera3, KilledHolderLosesItsLockWhenTheLeaseRunsOut) {
  const std::string class_id = LoggerClass("GX_KILL1");
  const std::string task = MakeTask("galera_kill");
  ASSERT_EQ(task.size(), 12u);
  const std::string lock = db::LockName(kDb, "Z_TaskData", task);
  const std::string change = db::LockName(kDb, "TaskChange", task);

  std::string why;
  std::unique_ptr<testenv::ServerProcess> c(Start("c", 2));
  ASSERT_TRUE(c->WaitServing(&why)) << why;
  auto running = std::async(std::launch::async, [&] {
    return c->Post("/TaskData/Extract_TaskData", ExtractParams(task, class_id), admin_);
  });
  bool held = false;
  for (int i = 0; i < 3000 && !held; ++i) {
    // Both leases: the extraction lock, then the change lock it takes before it copies.
    held = Count("SELECT COUNT(*) FROM `LockLease` WHERE t_name IN (?, ?)", {lock, change}) == 2;
    if (!held) std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(held) << "the extraction on C never took its locks";
  c->Kill();
  const auto killed = Clock::now();
  running.wait();

  // Until the lease runs out the task stays busy; then the lock is taken over.
  const auto first = a_->Post("/TaskData/Extract_TaskData", ExtractParams(task, class_id), admin_);
  EXPECT_EQ(first.value("Msg", ""), kBusy) << first.dump();
  util::Json later;
  for (int i = 0; i < 60; ++i) {
    later = a_->Post("/TaskData/Extract_TaskData", ExtractParams(task, class_id), admin_);
    if (later.value("Code", 0) == 200) break;
    EXPECT_EQ(later.value("Msg", ""), kBusy) << later.dump();
    std::this_thread::sleep_for(milliseconds(250));
  }
  EXPECT_EQ(later.value("Code", 0), 200) << later.dump();
  std::printf("[ figures  ] lock of a SIGKILLed holder free again after %.1f s (lease 3 s)\n", Since(killed));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `Z_TaskData_" + task + "`"), 60000);
  std::string metrics;
  ASSERT_EQ(a_->GetStatus("/metrics", &metrics), 200);
  // Both leases the killed extraction held ran out and were taken over: its extraction lock and
  // the task's change lock.
  EXPECT_NE(metrics.find("kem_lock_takeovers_total 2"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("kem_lock_busy_total"), std::string::npos);
  EXPECT_NE(metrics.find("kem_lock_waits_total"), std::string::npos);
}

// Last: it takes node 2 down and brings it back.
TEST_F(Galera3, InstanceFollowsItsNodeDownAndUp) {
  ASSERT_EQ(b_->GetStatus("/readyz"), 200);
  ASSERT_TRUE(Galera("kill 2"));
  const auto killed = Clock::now();

  // B's node is gone: its readiness answers 503 at once (the check is bounded by a second).
  std::string body;
  EXPECT_EQ(b_->GetStatus("/readyz", &body), 503) << body;
  const double down = Since(killed);
  EXPECT_NE(body.find("mysql: failed"), std::string::npos) << body;

  // A, on a surviving node, keeps serving, writes included.
  util::Json added;
  const auto write_from = Clock::now();
  for (int i = 0; i < 40; ++i) {
    added = a_->Post("/User/Add", {{"T_name", "survivor"}, {"T_user", "galera_survivor"}, {"T_pass", "pw"}}, admin_);
    if (added.value("Code", 0) == 200) break;
    std::this_thread::sleep_for(milliseconds(250));
  }
  EXPECT_EQ(added.value("Code", 0), 200) << added.dump();
  const double write_after = Since(write_from);
  EXPECT_EQ(a_->GetStatus("/readyz"), 200);
  EXPECT_EQ(a_->Post("/Device/List", {}, admin_).value("Code", 0), 200);

  // The node rejoins; B is ready and serves again without a restart.
  const auto rejoin = Clock::now();
  ASSERT_TRUE(Galera("rejoin 2"));
  const double synced = Since(rejoin);
  const auto back = Clock::now();
  bool ready = false;
  for (int i = 0; i < 300 && !ready; ++i) {
    ready = b_->GetStatus("/readyz") == 200;
    if (!ready) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(ready);
  const double ready_after = Since(back);
  util::Json list;
  for (int i = 0; i < 20; ++i) {
    list = b_->Post("/User/List", {{"T_name", "galera_survivor"}}, admin_);
    if (list.value("Code", 0) == 200) break;
    std::this_thread::sleep_for(milliseconds(250));
  }
  EXPECT_EQ(list.value("Code", 0), 200) << list.dump();
  EXPECT_EQ(list["Data"].value("Num", 0), 1) << list.dump();
  std::printf("[ figures  ] node 2 killed: /readyz 503 after %.3f s; first write through node 1 after %.1f s; "
              "node rejoined and synced in %.1f s; /readyz 200 again %.1f s later\n",
              down, write_after, synced, ready_after);
}

}  // namespace

// Sign-off on the cluster: approvals, the frozen check of every change and the audit trail's
// appends all run under the task's change lock, which holds across the members.
class GaleraSignOff : public Galera3 {
 protected:
  void SetUp() override {
    Galera3::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!reviewer_.empty()) return;
    for (const char* who : {"galera_reviewer", "galera_approver"})
      ASSERT_TRUE(Exec("INSERT INTO `Admin` (t_uuid, t_name, t_user, t_pass, t__state) VALUES (UUID(), ?, ?, 'pw-admin', 1)",
                       {std::string(who), std::string(who)}));
    reviewer_ = Token("galera_reviewer");
    approver_ = Token("galera_approver");
    ASSERT_FALSE(approver_.empty());
  }
  static std::string Token(const std::string& user) {
    const auto r = b_->Post("/Login_Admin_verification", {{"kem_username", user}, {"kem_password", "pw-admin"}});
    return r.value("Code", 0) == 200 ? r["Data"].get<std::string>() : "";
  }
  // An owner-less task with one series of readings, prepared and reviewed.
  static std::string ReviewedTask(const std::string& name) {
    const auto t = a_->Post("/Task/Add", {{"T_name", name}}, admin_);
    const std::string task = t.value("Data", "");
    EXPECT_TRUE(Exec("INSERT INTO `Z_TaskData_" + task + "` (t_sn, t_id, t_t, t_rh, t_time) SELECT 'GS', 1, 4, 50, "
                     "TIMESTAMP'2024-05-01 00:00:00' + INTERVAL seq MINUTE FROM seq_0_to_999"));
    EXPECT_EQ(Sign(*a_, admin_, task, "编制").value("Code", 0), 200);
    EXPECT_EQ(Sign(*b_, reviewer_, task, "审核").value("Code", 0), 200);
    return task;
  }
  static util::Json Sign(const testenv::ServerProcess& at, const std::string& token, const std::string& task,
                         const std::string& meaning) {
    return at.Post("/TaskSign/Sign", {{"T_task_id", task}, {"Meaning", meaning}, {"Password", "pw-admin"}}, token);
  }
  static inline std::string reviewer_, approver_;
};

TEST_F(GaleraSignOff, ChangesRacingAnApprovalLandBeforeItsDigestOrAreRefused) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string task = ReviewedTask("galera_race_" + std::to_string(round));
    ASSERT_EQ(task.size(), 12u);
    // Adds through both instances until the approval through instance A stops them.
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::atomic<int> added{0}, refused{0}, other{0};
    std::vector<std::future<void>> adders;
    for (int i = 0; i < 4; ++i)
      adders.push_back(std::async(std::launch::async, [&, i, start] {
        start.wait();
        const testenv::ServerProcess& at = i % 2 ? *b_ : *a_;
        for (int n = 0; n < 200; ++n) {
          const auto r = at.Post("/TaskData/Add", {{"T_task_id", task}, {"T_sn", "GS"}, {"T_id", "1"}, {"T_t", "5"},
                                                   {"T_rh", "50"}, {"T_time", "2024-05-02 00:00:00"}, {"Reason", "补录"}},
                                 admin_);
          if (r.value("Code", 0) == 200) {
            ++added;
          } else if (r.value("Msg", "") == "任务已批准,数据已锁定!") {
            ++refused;
            return;
          } else {
            ++other;
            ADD_FAILURE() << r.dump();
            return;
          }
        }
      }));
    go.set_value();
    while (added.load() < 2 * (round + 1)) std::this_thread::sleep_for(milliseconds(1));
    const auto approved = Sign(*a_, approver_, task, "批准");
    for (auto& f : adders) f.get();
    ASSERT_EQ(approved.value("Code", 0), 200) << approved.dump();
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(refused.load(), 4);  // every adder ran into the frozen record
    // Every add that succeeded is in the table and in the digest the approval signed: nothing
    // landed after it.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM `Z_TaskData_" + task + "`"), 1000 + added.load());
    for (const auto* at : {a_, b_}) {
      const auto v = at->Post("/TaskSign/Verify", {{"T_task_id", task}}, admin_)["Data"];
      EXPECT_EQ(v.value("Match", false), true) << v.dump();
      EXPECT_EQ(v.value("Digest_signed", ""), approved["Data"].value("Digest", "x"));
      EXPECT_EQ(v.value("Chain_ok", false), true);
    }
    // One trail entry per add that landed, then the approval, then nothing.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM `TaskAudit` WHERE t_task_id = ? AND t_action = '添加数据'", {task}), added.load());
    EXPECT_EQ(Count("SELECT MAX(t_seq) FROM `TaskAudit` WHERE t_task_id = ? AND t_action = '签署'", {task}),
              Count("SELECT MAX(t_seq) FROM `TaskAudit` WHERE t_task_id = ?", {task}));
  }
}

TEST_F(GaleraSignOff, ConcurrentEditsThroughTwoMembersKeepOneChain) {
  const std::string task = ReviewedTask("galera_chain");
  ASSERT_EQ(task.size(), 12u);
  // Fifty rows (IDs on a cluster step by the number of members, so they are read).
  std::vector<int64_t> ids;
  db::Query(check_conn_, "SELECT ID FROM `Z_TaskData_" + task + "` ORDER BY ID LIMIT 50", {}, [&](const db::Row& r) {
    ids.push_back(db::ParseInt64(r.values[0].value_or("0")));
    return true;
  });
  ASSERT_EQ(ids.size(), 50u);
  const int64_t before = Count("SELECT COUNT(*) FROM `TaskAudit` WHERE t_task_id = ?", {task});
  const auto replies = AllAtOnce(25, [&](const testenv::ServerProcess& at, int i) {
    return at.Post("/TaskData/Up", {{"T_task_id", task}, {"Id", std::to_string(ids[i])}, {"T_t", std::to_string(i % 9)},
                                    {"T_rh", "40"}, {"Reason", "校准修正"}},
                   admin_);
  });
  for (const auto& r : replies) EXPECT_EQ(r.value("Code", 0), 200) << r.dump();
  const int64_t n = before + 50;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `TaskAudit` WHERE t_task_id = ?", {task}), n);
  // One chain: positions 1..n, each entry naming a different predecessor, the head at the last.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT t_seq) FROM `TaskAudit` WHERE t_task_id = ?", {task}), n);
  EXPECT_EQ(Count("SELECT MAX(t_seq) FROM `TaskAudit` WHERE t_task_id = ?", {task}), n);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT t_prev) FROM `TaskAudit` WHERE t_task_id = ?", {task}), n);
  EXPECT_EQ(Count("SELECT t_audit_n FROM `TaskSignState` WHERE t_task_id = ?", {task}), n);
  for (const auto* at : {a_, b_}) {
    const auto v = at->Post("/TaskAudit/Verify", {{"T_task_id", task}}, admin_)["Data"];
    EXPECT_EQ(v.value("Entries", 0), n) << v.dump();
    EXPECT_EQ(v.value("Chain_ok", false), true) << v.dump();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM `LockLease`"), 0);
}
