// Long task work cut off by the network: the service reaches MariaDB through a
// testenv::FaultProxy, and an extraction or a fill of 160 000 readings has every connection reset
// while it runs. Where it runs is pinned from direct connections (bypassing the proxy) with table
// locks that hold one statement back until the reset; the same connections compare the task table
// (row count and a checksum of its readings) before and after.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "account/account_model.h"
#include "db/driver.h"
#include "db/mapper.h"
#include "device/device_class_model.h"
#include "device/device_data_model.h"
#include "support/fault_proxy.h"
#include "support/test_env.h"
#include "util/json.h"
#include "util/random.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kDb = "kt_faults_task";
constexpr int kRedisDb = 42;
constexpr int kClass = 7;
constexpr int kLoggers = 4;
constexpr int kMinutes = 60000;  // minutes of readings per logger, every third one left out
constexpr const char* kStart = "2022-03-05 00:00:00";
constexpr const char* kEnd = "2022-06-05 00:00:00";
constexpr const char* kOldEnd = "2022-03-05 06:00:00";  // the small window of the "old" readings

testenv::FaultProxy& Proxy() {
  static auto* p = new testenv::FaultProxy(testenv::GetServices().mysql_addr);
  return *p;
}

testenv::TestServer& Srv() {
  static auto* s = [] {
    core::Config c = testenv::FreshConfig(kDb, kRedisDb);
    c.MysqlServer_UrlPort = Proxy().address();
    return new testenv::TestServer(c);
  }();
  return *s;
}

// A connection of its own to the fixture's database (made by Srv()), not through the proxy; opened
// at its first statement.
class Direct {
 public:
  bool Run(const std::string& sql) {
    if (!Open() || mysql_query(conn_.get(), sql.c_str()) != 0) {
      ADD_FAILURE() << sql << ": " << (conn_ ? mysql_error(conn_.get()) : "no connection");
      return false;
    }
    if (MYSQL_RES* res = mysql_store_result(conn_.get())) mysql_free_result(res);
    return true;
  }
  // The first row's columns joined by "/"; "" without a row or on an error.
  std::string Text(const std::string& sql) {
    if (!Open() || mysql_query(conn_.get(), sql.c_str()) != 0) return "";
    MYSQL_RES* res = mysql_store_result(conn_.get());
    if (!res) return "";
    std::string out;
    if (MYSQL_ROW row = mysql_fetch_row(res))
      for (unsigned i = 0; i < mysql_num_fields(res); ++i)
        out += (i ? "/" : "") + std::string(row[i] ? row[i] : "NULL");
    mysql_free_result(res);
    return out;
  }
  int64_t Int(const std::string& sql) {
    const std::string t = Text(sql);
    return t.empty() ? -1 : std::atoll(t.c_str());
  }

 private:
  bool Open() {
    if (conn_) return true;
    Srv();
    db::ConnConfig cc = testenv::ServerConnConfig();
    cc.database = kDb;
    std::string err;
    conn_ = db::Connect(cc, &err);
    EXPECT_TRUE(conn_) << err;
    return static_cast<bool>(conn_);
  }
  db::MysqlPtr conn_;
};

std::string Sn(int i) { return "FT" + std::to_string(i); }

struct Reply {
  bool answered = false;
  int status = 0;
  util::Json body;
};

Reply Call(const std::string& path, const httplib::Params& params, const std::string& token) {
  httplib::Client c("127.0.0.1", Srv().port());
  c.set_connection_timeout(2, 0);
  c.set_read_timeout(120, 0);
  auto res = c.Post(path, {{"Cookie", "User_tokey=" + token}}, params);
  Reply r;
  if (!res) return r;
  r.answered = true;
  r.status = res->status;
  r.body = util::Json::parse(res->body, nullptr, false);
  return r;
}

int Code(const Reply& r) {
  return r.answered && r.body.is_object() && r.body["Code"].is_number() ? r.body["Code"].get<int>() : -1;
}

class TaskFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Heal();
    Srv().Reset();
    account::Admin a;
    a.T_uuid = util::NewUuid();
    a.T_name = a.T_user = "task_faults";
    a.T_State = 1;
    ASSERT_TRUE(db::Insert(Srv().ctx().db(), account::AdminTable(), a));
    token_ = util::NewUuid();
    Srv().redis().Command({"SETEX", "redis_Tokey:" + token_, "86400", a.T_uuid});
    const Reply task = Call("/Task/Add", {{"T_name", "faults"}}, token_);
    ASSERT_EQ(Code(task), 200) << task.body.dump();
    id_ = task.body["Data"].get<std::string>();
    table_ = "Z_TaskData_" + id_;
    for (int i = 0; i < kLoggers; ++i) {
      const std::string t = "Z_DeviceData_" + Sn(i);
      ASSERT_TRUE(direct_.Run("DROP TABLE IF EXISTS `" + t + "`"));
      ASSERT_TRUE(device::CREATE_DeviceData(Srv().ctx().db(), Sn(i)));
      ASSERT_TRUE(direct_.Run("INSERT INTO `" + t + "` (t_id, t_t, t_rh, t_time) SELECT 99, (seq * 7 + " +
                              std::to_string(i) + ") % 300 / 10, 50 + seq % 40, TIMESTAMP'" + kStart +
                              "' + INTERVAL seq MINUTE FROM seq_0_to_" + std::to_string(kMinutes - 1) +
                              " WHERE seq % 3 <> 2"));
      device::DeviceClassList m;
      m.T_class = kClass;
      m.T_sn = Sn(i);
      m.T_id = i + 1;
      m.T_State = 1;
      ASSERT_TRUE(db::Insert(Srv().ctx().db(), device::DeviceClassListTable(), m));
    }
  }
  void TearDown() override { Heal(); }
  static void Heal() {
    Proxy().Resume();
    Proxy().Refuse(false);
    Proxy().SetLatency(milliseconds(0));
  }

  Reply Extract(const std::string& end) const {
    return Call("/TaskData/Extract_TaskData",
                {{"T_task_id", id_}, {"T_Class_id", std::to_string(kClass)}, {"Time_start", kStart}, {"Time_end", end}},
                token_);
  }
  Reply Fill() const { return Call("/TaskData/Fill", {{"T_task_id", id_}}, token_); }

  // The task table's readings as "rows/checksum" (every row's text summed, IDs left out).
  std::string Readings() {
    return direct_.Text(
        "SELECT COUNT(*), COALESCE(SUM(CRC32(CONCAT_WS('|', t_sn, t_id, t_t, t_rh, t_time))), 0) FROM `" + table_ + "`");
  }
  static int64_t RowsOf(const std::string& readings) { return std::atoll(readings.c_str()); }

  // Waits (up to 60 s) until a statement matching `like` is running; false if none was seen.
  bool SeeRunning(const std::string& like) {
    const auto until = Clock::now() + seconds(60);
    while (Clock::now() < until) {
      if (watch_.Int("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '" + like +
                     "' AND INFO NOT LIKE '%PROCESSLIST%'") > 0)
        return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }
  // Waits (up to 60 s) until no statement is left on the task's tables: a server session goes on
  // with its statement after its client is gone, until it answers.
  void SettleOrphans() {
    const auto until = Clock::now() + seconds(60);
    while (Clock::now() < until &&
           watch_.Int("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE (INFO LIKE '%" + table_ +
                      "%' OR INFO LIKE '%TaskDataOrigin%') AND INFO NOT LIKE '%PROCESSLIST%'") > 0)
      std::this_thread::sleep_for(milliseconds(20));
  }
  int64_t Leftovers() {
    return watch_.Int(
        "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN ('" +
        table_ + "_x', '" + table_ + "_o')");
  }

  Direct direct_, locker_, holder_, watch_;
  std::string token_, id_, table_;
};

// An extraction with every connection reset at a point of its run: the reply says it failed, the
// task table holds its old readings or all the new ones (never a part), and the next extraction
// copies everything, whatever the cut left behind.
TEST_F(TaskFaultTest, ExtractionCutOffLeavesOldOrAllNewReadings) {
  ASSERT_EQ(Code(Extract(kEnd)), 200);
  const std::string all = Readings();
  ASSERT_EQ(RowsOf(all), int64_t{kLoggers} * (kMinutes / 3 * 2));

  struct Cut {
    const char* label;
    int held_logger;  // whose readings' copy is held back
    bool at_swap;     // released again: the copy runs on and the swap is held back instead
  };
  const Cut cuts[] = {
      {"while the first logger is copied (staging table empty)", 0, false},
      {"while the third logger is copied (staging table half full)", 2, false},
      {"at the swap, every reading copied", 2, true},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(Code(Extract(kOldEnd)), 200);
    const std::string old = Readings();
    ASSERT_GT(RowsOf(old), 0);
    ASSERT_LT(RowsOf(old), RowsOf(all));

    const std::string held = "Z_DeviceData_" + Sn(c.held_logger);
    ASSERT_TRUE(locker_.Run("LOCK TABLES `" + held + "` WRITE"));
    auto reply = std::async(std::launch::async, [&] { return Extract(kEnd); });
    // Every step below runs even when one fails, so that the locks are let go before the reply is
    // waited for.
    EXPECT_TRUE(SeeRunning("INSERT INTO `" + table_ + "\\_x`%" + held + "%")) << "the copy was not seen waiting";
    if (c.at_swap) {
      // A read of the staging table in an open transaction keeps the RENAME waiting.
      EXPECT_TRUE(holder_.Run("START TRANSACTION"));
      holder_.Text("SELECT COUNT(*) FROM `" + table_ + "_x`");
      EXPECT_TRUE(locker_.Run("UNLOCK TABLES"));
      EXPECT_TRUE(SeeRunning("RENAME TABLE `" + table_ + "`%")) << "the swap was not seen waiting";
    }
    Proxy().ResetAll();
    const bool replied = reply.wait_for(seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(c.at_swap ? holder_.Run("COMMIT") : locker_.Run("UNLOCK TABLES"));
    ASSERT_TRUE(replied) << "no reply after the reset";
    const Reply r = reply.get();
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Code(r), 202) << r.body.dump();
    EXPECT_EQ(r.body["Msg"], "提取失败!");
    SettleOrphans();

    const std::string after = Readings();
    EXPECT_TRUE(after == old || after == all) << "old " << old << ", all " << all << ", after the cut " << after;
    RecordProperty(c.at_swap ? "swap_cut_left" : "copy_cut_left", after == old ? "old" : "all new");

    const Reply next = Extract(kEnd);
    EXPECT_EQ(Code(next), 200) << next.body.dump();
    EXPECT_EQ(Readings(), all);
    EXPECT_EQ(Leftovers(), 0);
  }
}

// A fill with every connection reset while it runs: nothing of it stays (its transaction goes
// with the session), the reply says it failed, and the next fill adds every missing reading.
TEST_F(TaskFaultTest, FillCutOffAddsNothingAndTheNextOneAddsAll) {
  ASSERT_EQ(Code(Extract(kEnd)), 200);
  const std::string old = Readings();
  ASSERT_EQ(Code(Fill()), 200);
  const std::string filled = Readings();
  ASSERT_GT(RowsOf(filled), RowsOf(old) + 60000);  // a third of each series was missing

  struct Cut {
    const char* label;
    std::function<bool()> lock, seen, release;
  };
  const Cut cuts[] = {
      {"while its rows are read", [] { return true; },
       [&] { return SeeRunning("SELECT `t\\_sn`, `t\\_id`, TO\\_SECONDS%" + table_ + "%"); }, [] { return true; }},
      {"every row added, their origins held back", [&] { return locker_.Run("LOCK TABLES `TaskDataOrigin` WRITE"); },
       [&] { return SeeRunning("%INTO `TaskDataOrigin`%"); }, [&] { return locker_.Run("UNLOCK TABLES"); }},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(Code(Extract(kEnd)), 200);
    ASSERT_EQ(Readings(), old);

    ASSERT_TRUE(c.lock());
    auto reply = std::async(std::launch::async, [&] { return Fill(); });
    const bool seen = c.seen();
    Proxy().ResetAll();
    const bool replied = reply.wait_for(seconds(30)) == std::future_status::ready;
    c.release();
    ASSERT_TRUE(replied) << "no reply after the reset";
    const Reply r = reply.get();
    SettleOrphans();
    ASSERT_TRUE(r.answered);
    const std::string after = Readings();
    if (Code(r) == 200) {
      EXPECT_FALSE(seen) << "reported done although cut";
      EXPECT_EQ(after, filled);
    } else {
      EXPECT_EQ(Code(r), 301) << r.body.dump();
      EXPECT_EQ(r.body["Msg"], "添加失败!");
      EXPECT_EQ(after, old) << "filled " << filled;
    }

    const Reply next = Fill();
    EXPECT_EQ(Code(next), 200) << next.body.dump();
    EXPECT_EQ(Readings(), filled);
  }
}

}  // namespace
