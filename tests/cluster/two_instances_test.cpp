// Two kem_server processes (the built binary, each in its own working directory with its own
// conf/app.conf and port) against one MariaDB database and one Redis database: whatever one
// instance does, the other sees; nothing either writes can collide.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "db/driver.h"
#include "support/oss_process.h"
#include "support/server_process.h"
#include "support/test_env.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDb = "kt_cluster";
constexpr int kRedisDb = 12;
constexpr const char* kAk = "test-ak";
constexpr const char* kSk = "test-sk";
constexpr const char* kBucket = "kem";

// One service process in a working directory of its own.
class Instance : public testenv::ServerProcess {
 public:
  Instance(const fs::path& dir, const core::Config& c, const std::string& store_url)
      : ServerProcess(dir, c, store_url, kAk, kSk, kBucket) {}
};

class TwoInstances : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kem_cluster_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    config_ = testenv::FreshConfig(kDb, kRedisDb);
    oss_ = std::make_unique<testenv::OssLocalProcess>(root_ / "store", kAk, kSk, kBucket);
    ASSERT_TRUE(oss_->error().empty()) << oss_->error();

    // One after the other: the first start creates the schema, the second finds it in place.
    std::string why;
    a_ = std::make_unique<Instance>(root_ / "a", config_, oss_->url());
    ASSERT_TRUE(a_->WaitServing(&why)) << why;
    b_ = std::make_unique<Instance>(root_ / "b", config_, oss_->url());
    ASSERT_TRUE(b_->WaitServing(&why)) << why;
    ASSERT_NE(a_->port(), b_->port());

    db::ConnConfig cc = testenv::ServerConnConfig();
    cc.database = kDb;
    pool_ = std::make_unique<db::Pool>(cc, 2, 4);
    std::string err;
    ASSERT_TRUE(pool_->Open(&err)) << err;

    ASSERT_TRUE(db::Exec(*pool_, "INSERT INTO `Admin` (t_uuid, t_name, t_user, t_pass, t__state) VALUES (?, ?, ?, ?, 1)",
                         {std::string(kAdminUuid), std::string("集群管理员"), std::string("cluster_admin"),
                          std::string("pw-admin")}));
    admin_ = Login(*a_, "/Login_Admin_verification", "cluster_admin", "pw-admin");
    ASSERT_FALSE(admin_.empty());
  }

  static void TearDownTestSuite() {
    a_.reset();
    b_.reset();
    pool_.reset();
    oss_.reset();
    std::error_code ec;
    if (!getenv("KEM_KEEP_CLUSTER_FILES")) fs::remove_all(root_, ec);
  }

  void SetUp() override { ASSERT_FALSE(admin_.empty()) << "the suite's set-up failed"; }

  static std::string Login(const Instance& at, const std::string& route, const std::string& user,
                           const std::string& pass) {
    const auto r = at.Post(route, {{"kem_username", user}, {"kem_password", pass}});
    return r.value("Code", 0) == 200 ? r["Data"].get<std::string>() : "";
  }

  // A user (through one instance) with a task (through the other); returns the task id.
  static std::string MakeTask(const std::string& name) {
    const auto u = a_->Post("/User/Add", {{"T_name", name}, {"T_user", name}, {"T_pass", "pw"}, {"T_passstr", "pw"}}, admin_);
    EXPECT_EQ(u.value("Code", 0), 200) << u.dump();
    const auto rows = db::QueryAll(*pool_, "SELECT t_uuid FROM `User` WHERE t_user = ?", {name});
    if (!rows || rows->empty()) return "";
    const auto t = b_->Post("/Task/Add", {{"T_name", name + " 任务"}, {"T_uuid", rows->front().Text("t_uuid")}}, admin_);
    EXPECT_EQ(t.value("Code", 0), 200) << t.dump();
    return t.value("Data", "");
  }

  static inline const char* kAdminUuid = "c1a55e00-0000-4000-8000-000000000001";
  static inline fs::path root_;
  static inline core::Config config_;
  static inline std::unique_ptr<testenv::OssLocalProcess> oss_;
  static inline std::unique_ptr<Instance> a_, b_;
  static inline std::unique_ptr<db::Pool> pool_;
  static inline std::string admin_;
};

TEST_F(TwoInstances, TokenFromOneWorksOnTheOther) {
  // The administrator token was issued by A.
  EXPECT_EQ(b_->Post("/Device/List", {}, admin_).value("Code", 0), 200);
  EXPECT_EQ(b_->Post("/Device/List", {}, "not-a-token").value("Code", 0), 302);

  // A user logs in on B and uses the token on A.
  ASSERT_EQ(b_->Post("/User/Add", {{"T_name", "u"}, {"T_user", "cluster_user"}, {"T_pass", "pw-u"}}, admin_).value("Code", 0), 200);
  const std::string user = Login(*b_, "/Login_verification", "cluster_user", "pw-u");
  ASSERT_FALSE(user.empty());
  EXPECT_EQ(a_->Post("/UserTask/List", {}, user).value("Code", 0), 200);
  EXPECT_EQ(a_->Post("/Device/List", {}, user).value("Code", 0), 302);  // still a user's token on A
}

TEST_F(TwoInstances, DeviceChangedThroughOneIsSeenChangedThroughTheOther) {
  const auto added = a_->Post("/Device/Add", {{"T_sn", "CL_DEV1"}, {"T_MSISDN", "111"}}, admin_);
  ASSERT_EQ(added.value("Code", 0), 200) << added.dump();
  const int64_t id = added["Data"];
  const auto cls = a_->Post("/DeviceClass/Add", {{"T_name", "cache class"}}, admin_);
  ASSERT_EQ(cls.value("Code", 0), 200);
  const std::string class_id = std::to_string(cls["Data"].get<int64_t>());
  ASSERT_EQ(b_->Post("/DeviceClassList/Add", {{"T_class", class_id}, {"T_id", "1"}, {"T_sn", "CL_DEV1"}}, admin_)
                .value("Code", 0), 200);

  // The class view reads each logger through the record cache.
  auto msisdn_on = [&](const Instance& at) {
    const auto r = at.Post("/Device/Class", {{"T_class", class_id}}, admin_);
    EXPECT_EQ(r.value("Code", 0), 200) << r.dump();
    return r["Data"]["List"].is_array() && !r["Data"]["List"].empty() ? r["Data"]["List"][0].value("T_MSISDN", "") : "";
  };
  EXPECT_EQ(msisdn_on(*b_), "111");
  EXPECT_EQ(msisdn_on(*a_), "111");

  ASSERT_EQ(a_->Post("/Device/Up", {{"Id", std::to_string(id)}, {"T_sn", "CL_DEV1"}, {"T_MSISDN", "222"}}, admin_)
                .value("Code", 0), 200);
  EXPECT_EQ(msisdn_on(*b_), "222");

  // Deleted through B: A no longer finds the logger (its cache entry is gone, not stale).
  ASSERT_EQ(b_->Post("/Device/Del", {{"Id", std::to_string(id)}}, admin_).value("Code", 0), 200);
  const auto readd = a_->Post("/DeviceClassList/Add", {{"T_class", class_id}, {"T_id", "2"}, {"T_sn", "CL_DEV1"}}, admin_);
  EXPECT_EQ(readd.value("Code", 0), 201);
  EXPECT_EQ(readd.value("Msg", ""), "T_sn 不存在!");
  EXPECT_EQ(a_->Post("/Device/Add", {{"T_sn", "CL_DEV1"}, {"T_MSISDN", "333"}}, admin_).value("Code", 0), 200);
}

// An extraction running on A holds the task: B answers "busy" for the same task instead of
// running a second extraction over it.
TEST_F(TwoInstances, ExtractionOnOneMakesTheOtherAnswerBusy) {
  ASSERT_EQ(a_->Post("/Device/Add", {{"T_sn", "CL_EXT1"}, {"T_MSISDN", "1"}}, admin_).value("Code", 0), 200);
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(db::Exec(*pool_, "INSERT INTO `Z_DeviceData_CL_EXT1` (t_id, t_t, t_rh, t_time) VALUES (1, ?, 50, ?)",
                         {2.5 + i, "2024-05-01 10:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00"}));
  const auto cls = b_->Post("/DeviceClass/Add", {{"T_name", "extract class"}}, admin_);
  const std::string class_id = std::to_string(cls["Data"].get<int64_t>());
  ASSERT_EQ(b_->Post("/DeviceClassList/Add", {{"T_class", class_id}, {"T_id", "1"}, {"T_sn", "CL_EXT1"}}, admin_)
                .value("Code", 0), 200);
  const std::string task = MakeTask("cluster_ext");
  ASSERT_EQ(task.size(), 12u);
  const httplib::Params extract = {{"T_task_id", task}, {"T_Class_id", class_id},
                                   {"Time_start", "2024-05-01 00:00:00"}, {"Time_end", "2024-05-02 00:00:00"}};

  // An open transaction that has read the task table holds its metadata lock, so A's extraction
  // stops at the step that swaps its copy in for the table while holding the task.
  db::Lease blocker = pool_->Acquire();
  ASSERT_TRUE(blocker);
  ASSERT_EQ(mysql_query(db::Handle(blocker), "START TRANSACTION"), 0);
  ASSERT_EQ(mysql_query(db::Handle(blocker), ("SELECT COUNT(*) FROM `Z_TaskData_" + task + "`").c_str()), 0);
  mysql_free_result(mysql_store_result(db::Handle(blocker)));

  auto on_a = std::async(std::launch::async, [&] { return a_->Post("/TaskData/Extract_TaskData", extract, admin_); });
  bool held = false;
  for (int i = 0; i < 6000 && !held; ++i) {
    const auto n = db::QueryInt(*pool_,
                                "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE ? AND DB = ?",
                                {"RENAME TABLE%Z_TaskData_" + task + "%", std::string(kDb)});
    held = n && *n > 0;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(held) << "A's extraction never reached the task table";

  const auto on_b = b_->Post("/TaskData/Extract_TaskData", extract, admin_);
  EXPECT_EQ(on_b.value("Code", 0), 202) << on_b.dump();
  EXPECT_EQ(on_b.value("Msg", ""), "数据提取中,请稍后重试!");

  ASSERT_EQ(mysql_query(db::Handle(blocker), "COMMIT"), 0);
  const auto done = on_a.get();
  EXPECT_EQ(done.value("Code", 0), 200) << done.dump();
  const auto rows = b_->Post("/TaskData/List", {{"T_task_id", task}, {"T_sn", "CL_EXT1"}, {"page_z", "9999"}}, admin_);
  EXPECT_EQ(rows["Data"].value("Num", -1), 20);

  // With A done, B extracts the same task.
  EXPECT_EQ(b_->Post("/TaskData/Extract_TaskData", extract, admin_).value("Code", 0), 200);
}

TEST_F(TwoInstances, ConcurrentExportsNeverShareANameOrKey) {
  const std::string task = MakeTask("cluster_exp");
  ASSERT_EQ(task.size(), 12u);
  ASSERT_TRUE(db::Exec(*pool_, "INSERT INTO `Z_TaskData_" + task + "` (t_sn, t_id, t_t, t_rh, t_time) VALUES ('SN', 1, 1.5, 40, '2024-05-01 10:00:00')", {}));

  constexpr int kPerInstance = 6;
  std::vector<std::future<util::Json>> replies;
  for (int i = 0; i < kPerInstance; ++i)
    for (const Instance* at : {a_.get(), b_.get()})
      replies.push_back(std::async(std::launch::async, [at, &task] {
        return at->Post("/TaskData/Export_Data_Excel", {{"T_task_id", task}, {"T_sn_list", "SN"}}, admin_);
      }));

  std::set<std::string> keys;
  httplib::Client store(oss_->url());
  for (auto& f : replies) {
    const auto r = f.get();
    ASSERT_EQ(r.value("Code", 0), 200) << r.dump();
    const std::string link = r["Data"];
    const auto at = link.find("/ofile/");
    ASSERT_NE(at, std::string::npos) << link;
    const std::string key = link.substr(at + 1);
    EXPECT_TRUE(keys.insert(key).second) << "key handed out twice: " << key;
    const auto got = store.Get("/" + key);
    EXPECT_TRUE(got && got->status == 200) << key;
  }
  EXPECT_EQ(keys.size(), 2u * kPerInstance);

  // The local files: one per export, none overwritten, names unique across both directories.
  std::set<std::string> files;
  size_t count = 0;
  for (const Instance* at : {a_.get(), b_.get()})
    for (const auto& e : fs::directory_iterator(at->dir() / "ofile")) {
      files.insert(e.path().filename().string());
      ++count;
    }
  EXPECT_EQ(count, 2u * kPerInstance);
  EXPECT_EQ(files.size(), count);
  for (const auto& k : keys) EXPECT_TRUE(files.count(k.substr(6))) << k;
}

TEST_F(TwoInstances, BothReportReady) {
  for (const Instance* at : {a_.get(), b_.get()}) {
    httplib::Client c("127.0.0.1", at->port());
    const auto r = c.Get("/readyz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "mysql: ok\nredis: ok\n");
  }
}

}  // namespace
