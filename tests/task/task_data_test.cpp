// Task data endpoints over HTTP: extraction, listing, row edits, batch add; and the streaming read.
#include <atomic>
#include <thread>

#include "task/extract.h"
#include "task_fixture.h"
#include "util/json.h"

namespace tasktest {
namespace {

using Json = util::Json;

Json Envelope(int code, const std::string& msg, Json data = nullptr) {
  Json j = Json::object();
  j["Code"] = code;
  j["Msg"] = msg;
  j["Data"] = std::move(data);
  return j;
}

class TaskDataTest : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();
    id_ = NewTask("库A", kUserUuid);
  }
  Json Extract(int cls, const std::string& start = "2022-03-05 08:00:00",
               const std::string& end = "2022-03-05 09:00:00") const {
    return Admin("/TaskData/Extract_TaskData",
                 {{"T_task_id", id_}, {"T_Class_id", std::to_string(cls)}, {"Time_start", start}, {"Time_end", end}});
  }
  std::string id_;
};

TEST_F(TaskDataTest, ExtractionImportsCurrentMembersOnceAndTwiceGivesTheSame) {
  Readings("A1", {{"2022-03-05 07:59:59", 1}, {"2022-03-05 08:00:00", 2}, {"2022-03-05 08:30:00", 3},
                  {"2022-03-05 09:00:00", 4}, {"2022-03-05 09:00:01", 5}});
  Readings("B2", {{"2022-03-05 08:10:00", 6}, {"2022-03-05 08:20:00", 7}});
  Readings("C3", {{"2022-03-05 08:10:00", 8}});
  Member(7, "A1", 9, 0);  // removed, then added again under another number
  Member(7, "A1", 1);
  Member(7, "B2", 2);
  Member(7, "C3", 3, 0);   // removed: never imported
  Member(7, "NOTABLE", 4);  // no reading table: passed over
  Member(8, "B2", 5);       // another class

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(Extract(7), Envelope(200, "ok!"));
    EXPECT_EQ(Rows(id_), 5);
    EXPECT_EQ(Rows(id_, "t_sn = 'A1' AND t_id = 1"), 3);  // both bounds inclusive
    EXPECT_EQ(Rows(id_, "t_sn = 'B2' AND t_id = 2"), 2);
    EXPECT_EQ(Rows(id_, "t_sn IS NULL OR t_id = 9 OR t_id = 99"), 0);
  }
  const auto classes = Admin("/TaskData/TaskDataClass_List", {{"T_task_id", id_}});
  EXPECT_EQ(classes, Envelope(200, "ok!", Json::parse(R"([{"T_sn":"A1","T_id":1},{"T_sn":"B2","T_id":2}])")));

  const auto logs = LogRows("提取数据");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Logs_Title, "提取数据库A");
  EXPECT_EQ(logs[0].Logs_Txt, id_ + "|2022-03-05 08:00:00|2022-03-05 09:00:00");
  EXPECT_EQ(logs[0].Logs_uuid, kAdminUuid);

  // A window without readings empties the table and still succeeds.
  EXPECT_EQ(Extract(7, "2021-01-01 00:00:00", "2021-01-02 00:00:00"), Envelope(200, "ok!"));
  EXPECT_EQ(Rows(id_), 0);
  EXPECT_EQ(Admin("/TaskData/TaskDataClass_List", {{"T_task_id", id_}}), Envelope(200, "ok!"));
}

TEST_F(TaskDataTest, ExtractionRefusals) {
  ASSERT_TRUE(task::Add_TaskData(ctx().db(), id_, "K", "1", "1", "1", "2022-03-05 08:00:00"));
  Member(3, "A1", 1, 0);  // only removed members
  EXPECT_EQ(Extract(3), Envelope(201, "T_Class_id 分类设备列表 为空!"));
  EXPECT_EQ(Extract(4), Envelope(201, "T_Class_id 分类设备列表 为空!"));
  EXPECT_EQ(Admin("/TaskData/Extract_TaskData", {{"T_task_id", id_}, {"T_Class_id", "x"}}),
            Envelope(201, "T_Class_id 错误!"));
  EXPECT_EQ(Admin("/TaskData/Extract_TaskData", {{"T_task_id", "nosuchtask00"}, {"T_Class_id", "3"}}),
            Envelope(201, "T_task_id 错误!"));
  EXPECT_EQ(Rows(id_), 1);  // untouched
  EXPECT_TRUE(LogRows("提取数据").empty());
}

// A bound the database does not read as a date-time would fail every import after the table was
// emptied: such a window is refused before anything changes. Every form the database reads is
// taken, and a start after the end copies nothing.
TEST_F(TaskDataTest, ExtractionWindowIsCheckedBeforeAnythingChanges) {
  Readings("W1", {{"2022-03-05 08:00:00", 1}, {"2022-03-05 08:30:00", 2}, {"2022-03-05 09:00:00", 3}});
  Member(5, "W1", 1);
  ASSERT_TRUE(task::Add_TaskData(ctx().db(), id_, "EDITED", "1", "1", "1", "2022-03-05 08:00:00"));
  ASSERT_TRUE(task::Add_TaskData(ctx().db(), id_, "EDITED", "1", "2", "1", "2022-03-05 08:05:00"));

  struct Bad {
    const char* start;
    const char* end;
  };
  const std::vector<Bad> bad = {
      {"", "2022-03-05 09:00:00"},
      {"2022-03-05 08:00:00", ""},
      {"", ""},
      {"abc", "2022-03-05 09:00:00"},
      {"2022-03-05 08:00:00", "yesterday"},
      {"2022-03-05 25:00:00", "2022-03-05 09:00:00"},  // no such hour
      {"2022-03-05 08:00:00xyz", "2022-03-05 09:00:00"},  // read only in part
      {"2022-03-05 08:00:00", "2022-03-05 09:00:00' OR '1'='1"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(std::string(c.start) + " / " + c.end);
    EXPECT_EQ(Extract(5, c.start, c.end), Envelope(202, "提取失败!"));
    EXPECT_EQ(Rows(id_), 2);
    EXPECT_EQ(Rows(id_, "t_sn = 'EDITED'"), 2);
  }
  EXPECT_TRUE(LogRows("提取数据").empty());

  struct Good {
    const char* start;
    const char* end;
    int64_t rows;
  };
  const std::vector<Good> good = {
      {"2022-03-05 08:00:00", "2022-03-05 09:00:00", 3},
      {"2022-03-05", "2022-03-06", 3},              // dates alone
      {"2022-3-5 8:0", "2022-3-5 8:30", 2},         // without leading zeros
      {"20220305080000", "20220305083000", 2},      // digits only
      {"2022/03/05 08:30", "2022/03/05 09:00", 2},  // other separators
      {"2022-03-05T08:00:00", "2022-03-05T08:00:00", 1},
      {"2022-03-05 09:00:00", "2022-03-05 08:00:00", 0},  // start after end: copies nothing
  };
  for (const auto& c : good) {
    SCOPED_TRACE(std::string(c.start) + " / " + c.end);
    EXPECT_EQ(Extract(5, c.start, c.end), Envelope(200, "ok!"));
    EXPECT_EQ(Rows(id_), c.rows);
    EXPECT_EQ(Rows(id_, "t_sn = 'EDITED'"), 0);
  }
  const auto logs = LogRows("提取数据");
  ASSERT_EQ(logs.size(), good.size());
  EXPECT_EQ(logs.back().Logs_Txt, id_ + "|2022-03-05 09:00:00|2022-03-05 08:00:00");
}

TEST_F(TaskDataTest, ConcurrentExtractionsLeaveOneCopy) {
  std::vector<std::pair<std::string, double>> many;
  for (int i = 0; i < 3000; ++i) {
    char t[32];
    std::snprintf(t, sizeof t, "2022-03-05 %02d:%02d:%02d", 8 + i / 3600, (i / 60) % 60, i % 60);
    many.emplace_back(t, i % 100);
  }
  Readings("P1", many);
  Readings("P2", many);
  Member(11, "P1", 1);
  Member(11, "P2", 2);

  // Each one either runs (alone) or finds the task locked and answers busy at once.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0}, busy{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      const Json r = Extract(11, "2022-03-05 00:00:00", "2022-03-06 00:00:00");
      if (r == Envelope(200, "ok!")) ++ok;
      if (r == Envelope(202, "数据提取中,请稍后重试!")) ++busy;
    });
  for (auto& t : threads) t.join();
  EXPECT_GE(ok.load(), 1);
  EXPECT_EQ(ok.load() + busy.load(), 4);
  EXPECT_EQ(Rows(id_, "t_sn = 'P1' AND t_id = 1"), 3000);
  EXPECT_EQ(Rows(id_, "t_sn = 'P2' AND t_id = 2"), 3000);
  EXPECT_EQ(Rows(id_), 6000);
}

// An extraction whose connection is killed while it copies: the task table keeps its old readings
// and none of the new ones, the reply says it failed, and the next extraction copies everything.
TEST_F(TaskDataTest, AnExtractionCutOffMidwayLeavesTheOldReadings) {
  Readings("K1", {{"2022-03-05 08:10:00", 1}, {"2022-03-05 08:20:00", 2}});
  Member(12, "K1", 1);
  ASSERT_EQ(Extract(12), Envelope(200, "ok!"));
  Readings("K2", {});
  ASSERT_TRUE(db::Exec(ctx().db(),
                       "INSERT INTO `Z_DeviceData_K2` (t_id, t_t, t_rh, t_time) SELECT 99, seq % 100, 50, "
                       "TIMESTAMP'2022-03-05 09:00:00' + INTERVAL seq SECOND FROM seq_0_to_799999",
                       {}));
  Member(12, "K2", 2);

  // Kills the connection that runs the copy of K2's readings, once it is under way.
  std::atomic<bool> killed{false};
  std::thread killer([&] {
    const std::string copy = "%INSERT INTO `Z_TaskData_" + id_ + "_x`%Z_DeviceData_K2%";
    for (int i = 0; i < 2000 && !killed; ++i) {
      const auto thread = db::QueryInt(
          ctx().db(), "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE ? LIMIT 1", {copy});
      if (thread && *thread > 0 && db::Exec(ctx().db(), "KILL CONNECTION " + std::to_string(*thread), {}))
        killed = true;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const Json cut = Extract(12, "2022-03-05 00:00:00", "2022-03-20 00:00:00");
  killer.join();
  ASSERT_TRUE(killed) << "the copy was not seen running";
  EXPECT_EQ(cut, Envelope(202, "提取失败!"));
  EXPECT_EQ(Rows(id_), 2);
  EXPECT_EQ(Rows(id_, "t_sn = 'K1' AND t_id = 1"), 2);

  EXPECT_EQ(Extract(12, "2022-03-05 00:00:00", "2022-03-20 00:00:00"), Envelope(200, "ok!"));
  EXPECT_EQ(Rows(id_, "t_sn = 'K1' AND t_id = 1"), 2);
  EXPECT_EQ(Rows(id_, "t_sn = 'K2' AND t_id = 2"), 800000);
  EXPECT_EQ(db::QueryInt(ctx().db(), "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                                     "AND TABLE_NAME IN (?, ?)",
                         {"Z_TaskData_" + id_ + "_x", "Z_TaskData_" + id_ + "_o"}),
            0);
}

TEST_F(TaskDataTest, ExtractionOfABusyTaskGivesUpAtOnce) {
  Readings("L1", {{"2022-03-05 08:10:00", 1}});
  // Another process holds the task's lock: a lease row under the task's lock name.
  const std::string name = task::ExtractLockName(ctx().config.MysqlServer_Database, id_);
  EXPECT_LE(name.size(), 64u);
  const std::string take =
      "INSERT INTO `LockLease` (t_name, t_holder, t_expires) VALUES (?, 'elsewhere/1', UTC_TIMESTAMP(6) + INTERVAL 1 HOUR)";
  ASSERT_TRUE(db::Exec(ctx().db(), take, {name}));

  const std::vector<task::TaskDataClass_> members{{"L1", 1}};
  EXPECT_EQ(task::Extract_TaskData(ctx().db(), task::TaskLocks{*ctx().locks, ctx().config.MysqlServer_Database}, id_, members, "2022-03-05 08:00:00", "2022-03-05 09:00:00"),
            task::ExtractOutcome::Busy);
  EXPECT_EQ(Rows(id_), 0);
  // The refusal left the other holder's row alone.
  EXPECT_EQ(db::QueryInt(ctx().db(), "SELECT COUNT(*) FROM `LockLease` WHERE t_holder = 'elsewhere/1'", {}), 1);

  ASSERT_TRUE(db::Exec(ctx().db(), "DELETE FROM `LockLease` WHERE t_name = ?", {name}));
  EXPECT_EQ(task::Extract_TaskData(ctx().db(), task::TaskLocks{*ctx().locks, ctx().config.MysqlServer_Database}, id_, members, "2022-03-05 08:00:00", "2022-03-05 09:00:00"),
            task::ExtractOutcome::Done);
  EXPECT_EQ(Rows(id_), 1);
  // The run let go of the lock: no row is left, and it is free for anyone now.
  EXPECT_EQ(db::QueryInt(ctx().db(), "SELECT COUNT(*) FROM `LockLease`", {}), 0);
  ASSERT_TRUE(db::Exec(ctx().db(), take, {name}));
  ASSERT_TRUE(db::Exec(ctx().db(), "DELETE FROM `LockLease` WHERE t_name = ?", {name}));
}

TEST_F(TaskDataTest, ImportFromAMissingTableChangesNothing) {
  ASSERT_TRUE(task::Add_TaskData(ctx().db(), id_, "K", "1", "1", "1", "2022-03-05 08:00:00"));
  // A logger without a reading table is refused by the database; a serial that cannot name one is
  // turned away before any statement.
  EXPECT_TRUE(task::Import_TaskData(ctx().db(), "NOSUCH", 1, id_, "2022-03-05 00:00:00", "2022-03-06 00:00:00")
                  .Is(util::Failure::kRefused));
  EXPECT_TRUE(task::Import_TaskData(ctx().db(), "A-1", 1, id_, "2022-03-05 00:00:00", "2022-03-06 00:00:00")
                  .Is(util::Failure::kBadInput));
  EXPECT_EQ(Rows(id_), 1);
  // Importing one logger twice without emptying keeps both copies, each labelled.
  Readings("D1", {{"2022-03-05 08:10:00", 1}});
  const auto copied = task::Import_TaskData(ctx().db(), "D1", 4, id_, "2022-03-05 00:00:00", "2022-03-06 00:00:00");
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, 1);
  EXPECT_TRUE(task::Import_TaskData(ctx().db(), "D1", 5, id_, "2022-03-05 00:00:00", "2022-03-06 00:00:00"));
  EXPECT_EQ(Rows(id_, "t_sn = 'D1' AND t_id = 4"), 1);
  EXPECT_EQ(Rows(id_, "t_sn = 'D1' AND t_id = 5"), 1);
}

TEST_F(TaskDataTest, BatchAdd) {
  const std::string two = "A1|1|4.5|60.1|2022-03-05 08:00:00?A1|1|4.6|60.3|2022-03-05 08:05:00?";
  EXPECT_EQ(Admin("/TaskData/AddS", {{"T_task_id", id_}, {"T_Data", two}}), Envelope(200, "ok!", "2"));
  EXPECT_EQ(Rows(id_, "t_sn = 'A1' AND t_id = 1"), 2);
  auto logs = LogRows("任务数据");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Logs_Title, "添加数据库A");
  EXPECT_EQ(logs[0].Logs_Txt, id_ + "结果：3/2|=> " + two);

  // Items with too few fields, refused values and short items fail alone; the rest go in.
  const std::string mixed = "B1|2|1|2?B1|x|1|2|2022-03-05 08:00:00?ab?B1|2|1.5|2.5|2022-03-05 08:00:00|extra";
  EXPECT_EQ(Admin("/TaskData/AddS", {{"T_task_id", id_}, {"T_Data", mixed}}), Envelope(200, "ok!", "1"));
  EXPECT_EQ(Rows(id_, "t_sn = 'B1'"), 1);
  logs = LogRows("任务数据");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].Logs_Txt, id_ + "结果：4/1|=> " + mixed);

  EXPECT_EQ(Admin("/TaskData/AddS", {{"T_task_id", id_}, {"T_Data", "A1|1"}}), Envelope(201, "err T_Data!"));
  EXPECT_EQ(Admin("/TaskData/AddS", {{"T_task_id", "nosuchtask00"}, {"T_Data", two}}),
            Envelope(201, "T_task_id 错误!"));
  EXPECT_EQ(LogRows("任务数据").size(), 2u);
}

TEST_F(TaskDataTest, AddUpDel) {
  // Add: absent numbers are 0, the log shows the numbers as inserted and the time glued on.
  EXPECT_EQ(Admin("/TaskData/Add", {{"T_task_id", id_}, {"T_sn", "A1"}, {"T_id", "3"}, {"T_rh", "12.5"},
                                    {"T_time", "2022-03-05 08:00:00"}}),
            Envelope(200, "ok!"));
  auto rows = task::Read_TaskData_ById_List(ctx().db(), id_, "A1", 3, "", "", 1, task::kAllRows);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->list.size(), 1u);
  EXPECT_EQ(rows->list[0].T_t, 0.0f);
  EXPECT_EQ(rows->list[0].T_rh, 12.5f);
  const int row_id = rows->list[0].ID;
  auto logs = LogRows("任务数据");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Logs_Title, "添加数据库A");
  EXPECT_EQ(logs[0].Logs_Txt, id_ + "|A1|3|0.00|12.502022-03-05 08:00:00");

  // Up: parameter tests first, in order.
  const std::string rid = std::to_string(row_id);
  EXPECT_EQ(Admin("/TaskData/Up", {{"T_task_id", id_}, {"T_t", "1"}, {"T_rh", "1"}}), Envelope(201, "Id 错误!"));
  EXPECT_EQ(Admin("/TaskData/Up", {{"T_task_id", id_}, {"Id", rid}, {"T_rh", "1"}}), Envelope(201, "T_t 错误!"));
  EXPECT_EQ(Admin("/TaskData/Up", {{"T_task_id", id_}, {"Id", rid}, {"T_t", "1"}, {"T_rh", "a"}}),
            Envelope(201, "T_rh 错误!"));
  EXPECT_EQ(Admin("/TaskData/Up", {{"T_task_id", "nosuchtask00"}, {"Id", rid}, {"T_t", "1"}, {"T_rh", "1"}}),
            Envelope(201, "T_task_id 错误!"));
  // Without T_time the time stays.
  EXPECT_EQ(Admin("/TaskData/Up", {{"T_task_id", id_}, {"Id", rid}, {"T_t", "-3.5"}, {"T_rh", "40"}}),
            Envelope(200, "ok!"));
  rows = task::Read_TaskData_ById_List(ctx().db(), id_, "A1", 3, "", "", 1, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->list.size(), 1u);
  EXPECT_EQ(util::DumpJson(task::ToJson(rows->list[0])),
            R"({"ID":)" + rid + R"(,"T_sn":"A1","T_id":3,"T_t":-3.5,"T_rh":40,"T_time":"2022-3-05 08:00:00"})");
  EXPECT_EQ(Admin("/TaskData/Up", {{"T_task_id", id_}, {"Id", rid}, {"T_t", "1"}, {"T_rh", "2"},
                                   {"T_time", "2022-03-06 09:10:11"}})["Code"],
            200);
  rows = task::Read_TaskData_ById_List(ctx().db(), id_, "A1", 3, "", "", 1, 10);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->list[0].T_time, "2022-3-06 09:10:11");
  EXPECT_EQ(Admin("/TaskData/Up", {{"T_task_id", id_}, {"Id", rid}, {"T_t", "1"}, {"T_rh", "2"},
                                   {"T_time", "not a time"}}),
            Envelope(301, "修改失败!"));
  logs = LogRows("任务数据");
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[1].Logs_Title, "修改数据库A");
  EXPECT_EQ(logs[1].Logs_Txt, id_ + "|" + rid + "|-3.50|40.00");
  EXPECT_EQ(logs[2].Logs_Txt, id_ + "|" + rid + "|1.00|2.002022-03-06 09:10:11");
  EXPECT_TRUE(task::Up_TaskData(ctx().db(), id_, rid, "", "", "").Is(util::Failure::kBadInput));

  // Del of a missing row is fine and logged; DelTid removes a member number across loggers.
  EXPECT_EQ(Admin("/TaskData/Del", {{"T_task_id", id_}, {"Id", "7"}}), Envelope(200, "ok!"));
  logs = LogRows("任务数据");
  EXPECT_EQ(logs.back().Logs_Title, "删除库A");
  EXPECT_EQ(logs.back().Logs_Txt, id_ + "|7");
  EXPECT_EQ(Admin("/TaskData/Del", {{"T_task_id", id_}, {"Id", "x"}}), Envelope(201, "Id 错误!"));
  EXPECT_EQ(Admin("/TaskData/DelTid", {{"T_task_id", id_}}), Envelope(201, "Id 错误!"));
  for (const char* sn : {"B1", "B2"})
    ASSERT_TRUE(task::Add_TaskData(ctx().db(), id_, sn, "2", "1", "1", "2022-03-05 08:00:00"));
  EXPECT_EQ(Admin("/TaskData/DelTid", {{"T_task_id", id_}, {"Id", "2"}}), Envelope(200, "ok!"));
  EXPECT_EQ(Rows(id_, "t_id = 2"), 0);
  EXPECT_EQ(Rows(id_), 1);
  EXPECT_EQ(LogRows("任务数据").back().Logs_Txt, id_ + "|2");
  EXPECT_EQ(Admin("/TaskData/Del", {{"T_task_id", id_}, {"Id", rid}}), Envelope(200, "ok!"));
  EXPECT_EQ(Rows(id_), 0);
}

TEST_F(TaskDataTest, ListReads) {
  // Series A1 (member numbers 1 and 0), A12 (contains A1), and an empty serial.
  for (int m = 0; m < 25; ++m) {
    char t[32];
    std::snprintf(t, sizeof t, "2022-03-05 08:%02d:00", m);
    ASSERT_TRUE(task::Add_TaskData(ctx().db(), id_, "A1", m < 20 ? "1" : "0", "12.3", "45.6", t));
  }
  ASSERT_TRUE(task::Add_TaskData(ctx().db(), id_, "A12", "1", "1", "1", "2022-03-05 08:00:00"));
  ASSERT_TRUE(task::Add_TaskData(ctx().db(), id_, "", "1", "1", "1", "2022-03-05 08:00:00"));

  auto r = Admin("/TaskData/List", {{"T_task_id", id_}, {"T_sn", "A1"}});
  EXPECT_EQ(r["Data"]["Num"], 25);
  EXPECT_EQ(r["Data"]["Page_size"], 3);
  ASSERT_EQ(r["Data"]["List"].size(), 10u);
  EXPECT_EQ(util::DumpJson(r["Data"]["List"][0]),
            R"({"ID":29,"T_sn":"A1","T_id":0,"T_t":12.3,"T_rh":45.6,"T_time":"2022-3-05 08:24:00"})");

  r = Admin("/TaskData/List", {{"T_task_id", id_}, {"T_sn", "A1"}, {"T_id", "0"}});
  EXPECT_EQ(r["Data"]["Num"], 5);
  r = Admin("/TaskData/List", {{"T_task_id", id_}, {"T_sn", "A1"}, {"page_z", "9999"}, {"page", "4"}});
  EXPECT_EQ(r["Data"]["List"].size(), 25u);
  EXPECT_EQ(r["Data"]["Page_size"], 1);
  r = Admin("/TaskData/List", {{"T_task_id", id_}, {"T_sn", "A1"}, {"page", "3"}});
  EXPECT_EQ(r["Data"]["List"].size(), 5u);
  EXPECT_EQ(r["Data"]["List"][4]["T_time"], "2022-3-05 08:00:00");
  // An absurd page number reads an empty page; the count stays.
  r = Admin("/TaskData/List", {{"T_task_id", id_}, {"T_sn", "A1"}, {"page", "9223372036854775807"}, {"page_z", "3"}});
  EXPECT_EQ(r["Code"], 200);
  EXPECT_EQ(r["Data"]["Num"], 25);
  EXPECT_EQ(r["Data"]["List"], nullptr);
  // Bounds apply when longer than one character, both inclusive.
  r = Admin("/TaskData/List", {{"T_task_id", id_}, {"T_sn", "A1"}, {"Time_start", "2022-03-05 08:10:00"},
                               {"Time_end", "2022-03-05 08:12:00"}});
  EXPECT_EQ(r["Data"]["Num"], 3);
  r = Admin("/TaskData/List", {{"T_task_id", id_}, {"T_sn", "A1"}, {"Time_start", "x"}, {"Time_end", "2022-03-05 08:12:00"}});
  EXPECT_EQ(r["Data"]["Num"], 13);
  r = Admin("/TaskData/List", {{"T_task_id", id_}, {"T_sn", "A1"}, {"Time_start", "2022-03-05 08:10:00"},
                               {"Time_end", "\xe5\xb9\xb4"}});  // one multi-byte character
  EXPECT_EQ(r["Data"]["Num"], 15);
  // An empty serial matches only rows with an empty serial; no match gives a null list.
  r = Admin("/TaskData/List", {{"T_task_id", id_}});
  EXPECT_EQ(r["Data"]["Num"], 1);
  r = Admin("/TaskData/List", {{"T_task_id", id_}, {"T_sn", "Z9"}});
  EXPECT_EQ(r["Data"], Json::parse(R"({"List":null,"Num":0,"Page":1,"Page_size":0,"Pages":[{"A":3,"V":1}]})"));
  EXPECT_EQ(Admin("/TaskData/List", {{"T_task_id", "nosuchtask00"}}), Envelope(201, "T_task_id 错误!"));

  // The users' route answers the same.
  const auto as_user = AsUser("/UserTaskData/List", {{"T_task_id", id_}, {"T_sn", "A1"}, {"page", "2"}});
  EXPECT_EQ(as_user, Admin("/TaskData/List", {{"T_task_id", id_}, {"T_sn", "A1"}, {"page", "2"}}));
  // ...but only for the user's own tasks: another owner's task reads as unknown.
  const std::string others = NewTask("库B", "someone-else");
  EXPECT_EQ(AsUser("/UserTaskData/List", {{"T_task_id", others}, {"T_sn", "A1"}}), Envelope(201, "T_task_id 错误!"));

  // Series by member number.
  const auto classes = Admin("/TaskData/TaskDataClass_List", {{"T_task_id", id_}});
  ASSERT_EQ(classes["Data"].size(), 4u);
  EXPECT_EQ(classes["Data"][0], Json::parse(R"({"T_sn":"A1","T_id":0})"));

  // Streaming read for the exports: pieces in order, repeats read again, newest first, stoppable.
  std::vector<std::string> seen;
  ASSERT_TRUE(task::ForEach_TaskData(ctx().db(), id_, {"A12", "", "A12", "Z9"}, "", "", [&](const task::TaskData_& d) {
    seen.push_back(d.T_sn + "@" + d.T_time);
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"A12@2022-3-05 08:00:00", "@2022-3-05 08:00:00", "A12@2022-3-05 08:00:00"}));
  seen.clear();
  ASSERT_TRUE(task::ForEach_TaskData(ctx().db(), id_, {"A1", "A12"}, "2022-03-05 08:20:00", "", [&](const task::TaskData_& d) {
    seen.push_back(d.T_time);
    return seen.size() < 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"2022-3-05 08:24:00", "2022-3-05 08:23:00"}));
  EXPECT_TRUE(task::ForEach_TaskData(ctx().db(), "bad", {"A1"}, "", "", [](const task::TaskData_&) { return true; })
                  .Is(util::Failure::kBadInput));
}

}  // namespace
}  // namespace tasktest
