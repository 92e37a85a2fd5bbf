// The record digest made from rows an export read (RecordDigestOfRows) against the one the task's
// table gives on its own (RecordDigest), whatever part of the table was handed over and in what
// order; and the selection's rows it hands the statistics against the statistics read alone.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "task/origin.h"
#include "task/record_digest.h"
#include "task/selection.h"
#include "task/stats.h"
#include "task/stats_rows.h"
#include "task/task_data_model.h"
#include "task/task_fixture.h"

namespace {

using tasktest::AddRow;
using tasktest::Srv;

class RecordDigestOfRowsTest : public tasktest::TaskTest {
 protected:
  // Two loggers read in turn (their rows interleave: more gaps between one logger's IDs than the
  // rest read by ID ranges allows), a row entered late with an early time, rows with NULL columns
  // and one without a serial number; a protocol with criteria, so that the statistics lines count.
  void SetUp() override {
    TaskTest::SetUp();
    id_ = NewTask("摘要");
    for (int i = 0; i < 80; ++i) {
      char time[32];
      std::snprintf(time, sizeof time, "2024-05-01 %02d:%02d:00", 8 + i / 60, i % 60);
      AddRow(id_, "S1", 1, 3.5 + (i % 7) * 0.1, 50, time);
      AddRow(id_, "S2", 2, 4.0 + (i % 3) * 0.2, 55.5, time);
    }
    AddRow(id_, "S1", 1, 2.5, 51, "2024-05-01 07:59:00");
    Insert("t_sn, t_t, t_rh, t_time", "'S1', 4.2, 51, '2024-05-01 09:30:00'");  // no member number
    Insert("t_sn, t_id, t_rh, t_time", "'S2', 2, 52, '2024-05-01 09:31:00'");   // no temperature
    Insert("t_sn, t_id, t_t, t_rh", "'S2', 2, 4.4, 53");                        // no time
    Insert("t_id, t_t, t_rh, t_time", "3, 4.5, 54, '2024-05-01 09:32:00'");     // no serial number
    const auto up =
        Admin("/TaskProtocol/Up", {{"T_task_id", id_}, {"T_min", "2"}, {"T_max", "8"}, {"Probes_min", "2"}});
    ASSERT_EQ(up["Code"], 200) << up.dump();
  }
  void Insert(const char* columns, const char* values) const {
    const std::string sql = "INSERT INTO `Z_TaskData_" + id_ + "` (" + columns + ") VALUES (" + values + ")";
    ASSERT_TRUE(db::Exec(ctx().db(), sql, {}));
  }

  std::string id_;
};

// The rows as an export reads and hands them over: series by series, each newest first.
void HandOver(const std::string& task, const std::vector<std::string>& sns, const std::string& start,
              const std::string& end, const task::OriginMap& origins, task::RecordDigestOfRows& digest) {
  auto tenths = [](float v, bool null) {
    return null ? std::nullopt : std::optional<int64_t>(std::llround(static_cast<double>(v) * 10));
  };
  ASSERT_TRUE(task::ForEach_TaskData(Srv().ctx().db(), task, sns, start, end, [&](const task::TaskData_& r) {
    digest.Add(r.ID, r.T_sn, r.T_id_null ? std::nullopt : std::optional<int64_t>(r.T_id), tenths(r.T_t, r.T_t_null),
               tenths(r.T_rh, r.T_rh_null), r.T_time, util::WallTime::Parse(r.T_time), task::OriginOf(origins, r.ID));
    return true;
  }));
}

TEST_F(RecordDigestOfRowsTest, EqualsTheTablesDigestAndHandsOverTheSelection) {
  task::TaskProtocol protocol;
  ASSERT_EQ(task::Read_TaskProtocol(ctx().db(), id_, protocol), task::ProtocolRead::kFound);
  const auto expected = task::RecordDigest(ctx().db(), id_, 1);
  ASSERT_TRUE(expected);
  const auto origins = task::Read_TaskData_Origins(ctx().db(), id_);
  ASSERT_TRUE(origins);

  struct Case {
    const char* what;
    std::vector<std::string> sns;
    std::string start, end;
    bool handed_over;
  };
  const Case cases[] = {
      {"both loggers: the rest by ID ranges", {"S1", "S2"}, "", "", true},
      {"one logger: the rest by the complement", {"S2"}, "", "", true},
      {"a logger twice, in two cases", {"s1", "S1", "S2"}, "", "", true},
      {"a window", {"S2", "S1"}, "2024-05-01 08:10:00", "2024-05-01 08:50:00", true},
      {"nothing found", {"NONE"}, "", "", true},
      {"no list: the whole table read", {}, "", "", false},
      {"no list, a window", {}, "2024-05-01 08:10:00", "2024-05-01 09:31:00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    task::RecordDigestOfRows digest;
    ASSERT_TRUE(digest.Begin(ctx().db(), id_, 1));
    if (c.handed_over) HandOver(id_, c.sns, c.start, c.end, *origins, digest);
    task::StatsRows selected;
    const auto sel = task::SelectTaskData(c.sns, c.start, c.end);
    EXPECT_EQ(digest.Finish(ctx().db(), sel, c.handed_over, *origins, &selected), expected);

    const auto alone = task::Read_TaskData_Stats(ctx().db(), id_, c.sns, c.start, c.end, protocol);
    const auto from_rows = selected.Finish(ctx().db(), id_, sel, c.end, protocol);
    ASSERT_TRUE(alone && from_rows);
    EXPECT_EQ(task::StatsJson(*from_rows).dump(), task::StatsJson(*alone).dump());
    EXPECT_EQ(from_rows->Verdict, alone->Verdict);
  }
}

}  // namespace
