// Where each reading came from: the entries of TaskDataOrigin as every route writes and drops them
// (also with /TaskData/Add running while a fill inserts), the Origin arrays of /TaskData/Series
// with and without thinning, the extraction record, and the list replies that show none of it.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/schema_change.h"
#include "task/origin.h"
#include "task/series.h"
#include "task_fixture.h"
#include "util/json.h"

namespace tasktest {
namespace {

using task::Origin;
using task::OriginMap;

constexpr int32_t kClass = 1;

class OriginTest : public TaskTest {
 protected:
  // A task extracted from logger OR1 (member 1): readings at 08:00, 08:05, 08:20 and 08:25, so a
  // fill adds 08:10 and 08:15.
  std::string ExtractedTask() {
    device::DeviceClass c;
    c.T_uuid = kAdminUuid;
    c.T_name = "冷库一号";
    c.T_State = 1;
    EXPECT_TRUE(db::Insert(ctx().db(), device::DeviceClassTable(), c));
    class_id_ = c.Id;
    Readings("OR1", {{"2022-03-05 08:00:00", 4.0}, {"2022-03-05 08:05:00", 4.5},
                     {"2022-03-05 08:20:00", 6.0}, {"2022-03-05 08:25:00", 6.0}});
    Member(static_cast<int32_t>(class_id_), "OR1", 1);
    const std::string id = NewTask("来源");
    EXPECT_EQ(Extract(id, "2022-03-05 00:00:00", "2022-03-05 23:59:59")["Code"], 200);
    return id;
  }

  util::Json Extract(const std::string& id, const std::string& start, const std::string& end) const {
    return Admin("/TaskData/Extract_TaskData",
                 {{"T_task_id", id}, {"T_Class_id", std::to_string(class_id_)}, {"Time_start", start},
                  {"Time_end", end}});
  }

  static OriginMap Origins(const std::string& id) {
    const auto m = task::Read_TaskData_Origins(ctx().db(), id);
    EXPECT_TRUE(m.ok());
    return m.value_or(OriginMap{});
  }

  // The IDs of the task's rows matching a condition.
  static std::vector<int64_t> Ids(const std::string& id, const std::string& where) {
    std::vector<int64_t> out;
    db::Query(ctx().db(), "SELECT ID FROM `Z_TaskData_" + id + "` WHERE " + where + " ORDER BY ID", {},
              [&](const db::Row& r) {
                out.push_back(db::ParseInt64(*r.values[0]));
                return true;
              });
    return out;
  }

  // The reply body exactly as sent.
  std::string Body(const std::string& path, const httplib::Params& params) const {
    auto c = Srv().Client();
    const httplib::Headers headers{{"Cookie", "User_tokey=" + admin_}};
    const auto res = c->Post(path.c_str(), headers, params);
    return res ? res->body : "";
  }

  int64_t class_id_ = 0;
};

// Rows picked by a condition on the task table and the origin they must have.
struct Want {
  std::string where;
  Origin origin;
};

TEST_F(OriginTest, EachRouteRecordsTheRowsItChanged) {
  struct Case {
    std::string name;
    bool fill_first;             // run /TaskData/Fill before the route
    std::string path;
    httplib::Params params;      // T_task_id is added
    std::string id_of;           // when set, "Id" is the ID of the row matching this condition
    int code;
    std::vector<Want> want;      // every entry of the task afterwards
  };
  const std::string at_0805 = "t_time = '2022-03-05 08:05:00'";
  const std::string at_0810 = "t_time = '2022-03-05 08:10:00'";
  const std::string filled = "t_time IN ('2022-03-05 08:10:00', '2022-03-05 08:15:00')";
  const std::vector<Case> cases = {
      {"Add", false, "/TaskData/Add",
       {{"T_sn", "N1"}, {"T_id", "7"}, {"T_t", "1"}, {"T_rh", "2"}, {"T_time", "2022-03-05 09:00:00"}}, "", 200,
       {{"t_sn = 'N1'", Origin::kEntered}}},
      {"AddS, a bad item among two rows", false, "/TaskData/AddS",
       {{"T_Data", "N1|7|1|2|2022-03-05 09:00:00?N2|8|1|2|2022-03-05 09:05:00?N3|9|x|2|no time"}}, "", 200,
       {{"t_sn IN ('N1', 'N2')", Origin::kEntered}}},
      {"Fill", false, "/TaskData/Fill", {}, "", 200, {{filled, Origin::kFilled}}},
      {"Up of an extracted row", false, "/TaskData/Up", {{"T_t", "9"}, {"T_rh", "9"}}, at_0805, 200,
       {{at_0805, Origin::kEdited}}},
      {"Up of a filled row", true, "/TaskData/Up", {{"T_t", "9"}, {"T_rh", "9"}}, at_0810, 200,
       {{at_0810, Origin::kEdited}, {"t_time = '2022-03-05 08:15:00'", Origin::kFilled}}},
      // Error paths: nothing is recorded.
      {"Up of a missing row", false, "/TaskData/Up", {{"Id", "999999"}, {"T_t", "9"}, {"T_rh", "9"}}, "", 200, {}},
      {"Up refused (T_t malformed)", false, "/TaskData/Up", {{"T_t", "warm"}, {"T_rh", "9"}}, at_0805, 201, {}},
      {"Add refused by the database", false, "/TaskData/Add", {{"T_sn", "N1"}, {"T_time", "no time"}}, "", 301, {}},
      {"AddS refused (too short)", false, "/TaskData/AddS", {{"T_Data", "N1|"}}, "", 201, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = ExtractedTask();  // a task of its own per case
    ASSERT_EQ(Rows(id), 4);
    EXPECT_TRUE(Origins(id).empty()) << "extracted rows have no entry";
    if (c.fill_first) {
      ASSERT_EQ(Admin("/TaskData/Fill", {{"T_task_id", id}})["Code"], 200);
    }

    httplib::Params params = c.params;
    params.emplace("T_task_id", id);
    if (!c.id_of.empty()) {
      const auto ids = Ids(id, c.id_of);
      ASSERT_EQ(ids.size(), 1u);
      params.emplace("Id", std::to_string(ids[0]));
    }
    const auto r = Admin(c.path, params);
    EXPECT_EQ(r["Code"], c.code) << r.dump();

    OriginMap want;
    for (const auto& w : c.want) {
      const auto ids = Ids(id, w.where);
      EXPECT_FALSE(ids.empty()) << w.where;
      for (const int64_t row : ids) want[row] = w.origin;
    }
    EXPECT_EQ(Origins(id), want);
  }
}

// A fill inserts its rows in several statements while /TaskData/Add adds rows to the same table on
// other connections, so the two kinds of IDs interleave: each row gets its own origin.
TEST_F(OriginTest, FillAmongConcurrentAddsLabelsExactlyItsRows) {
  const std::string id = NewTask("并发");
  // Series F1: readings every other minute after a first interval of 60 s: 3000 gaps of 120 s,
  // one row each (several insert statements).
  ASSERT_TRUE(db::Exec(ctx().db(),
                       "INSERT INTO `Z_TaskData_" + id +
                           "` (t_sn, t_id, t_t, t_rh, t_time) SELECT 'F1', 1, 5, 50, "
                           "TIMESTAMP'2022-03-05 00:00:00' + INTERVAL seq MINUTE FROM seq_0_to_6000 "
                           "WHERE seq < 2 OR seq % 2 = 1",
                       {}));
  const int64_t before = Rows(id);

  std::atomic<bool> stop{false};
  std::atomic<int> adds{0}, failed{0};
  std::vector<std::thread> adders;
  for (int t = 0; t < 2; ++t)
    adders.emplace_back([&, t] {
      while (!stop.load()) {
        const auto r = Admin("/TaskData/Add", {{"T_task_id", id}, {"T_sn", "ADD" + std::to_string(t)}, {"T_id", "9"},
                                               {"T_t", "1"}, {"T_rh", "1"}, {"T_time", "2022-03-06 00:00:00"}});
        (r["Code"] == 200 ? adds : failed)++;
      }
    });
  while (adds.load() < 4) std::this_thread::yield();
  const auto f = Admin("/TaskData/Fill", {{"T_task_id", id}, {"T_sn", "F1"}});
  stop = true;
  for (auto& a : adders) a.join();
  ASSERT_EQ(f["Code"], 200) << f.dump();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_EQ(f["Data"][0]["Added"], 2999);

  const OriginMap got = Origins(id);
  OriginMap want;
  for (const int64_t row : Ids(id, "t_sn = 'F1' AND MINUTE(t_time) % 2 = 0 AND t_time > '2022-03-05 00:01:00'"))
    want[row] = Origin::kFilled;
  for (const int64_t row : Ids(id, "t_sn LIKE 'ADD%'")) want[row] = Origin::kEntered;
  EXPECT_EQ(Rows(id), before + 2999 + adds.load());
  EXPECT_EQ(want.size(), static_cast<size_t>(2999 + adds.load()));
  EXPECT_EQ(got, want);

  // Whether the adds did land between the fill's rows (the case this guards), for the record.
  const auto filled_ids = Ids(id, "t_sn = 'F1' AND MINUTE(t_time) % 2 = 0 AND t_time > '2022-03-05 00:01:00'");
  const auto between = Ids(id, "t_sn LIKE 'ADD%' AND ID > " + std::to_string(filled_ids.front()) + " AND ID < " +
                                   std::to_string(filled_ids.back()));
  std::printf("adds during the fill: %d, with IDs among the fill's: %zu\n", adds.load(), between.size());
}

TEST_F(OriginTest, ReextractionAndDeletionsDropEntries) {
  const std::string id = ExtractedTask();
  ASSERT_EQ(Admin("/TaskData/Fill", {{"T_task_id", id}})["Code"], 200);
  ASSERT_EQ(Admin("/TaskData/AddS", {{"T_task_id", id}, {"T_Data", "N1|7|1|2|2022-03-05 09:00:00?N2|8|1|2|2022-03-05 "
                                                                   "09:05:00?N3|7|1|2|2022-03-05 09:10:00"}})["Code"],
            200);
  ASSERT_EQ(Origins(id).size(), 5u);

  // One row: its own entry goes, the others stay.
  const auto n2 = Ids(id, "t_sn = 'N2'");
  ASSERT_EQ(Admin("/TaskData/Del", {{"T_task_id", id}, {"Id", std::to_string(n2[0])}})["Code"], 200);
  EXPECT_EQ(Origins(id).size(), 4u);
  EXPECT_EQ(Origins(id).count(n2[0]), 0u);

  // A member number: the entries of its rows (N1, N3), not those of the fill (member 1).
  ASSERT_EQ(Admin("/TaskData/DelTid", {{"T_task_id", id}, {"Id", "7"}})["Code"], 200);
  OriginMap filled;
  for (const int64_t row : Ids(id, "t_time IN ('2022-03-05 08:10:00', '2022-03-05 08:15:00')"))
    filled[row] = Origin::kFilled;
  EXPECT_EQ(Origins(id), filled);

  // A re-extraction restarts the table's IDs: none of the new rows inherits an old entry.
  ASSERT_EQ(Extract(id, "2022-03-05 00:00:00", "2022-03-05 23:59:59")["Code"], 200);
  EXPECT_EQ(Rows(id), 4);
  EXPECT_TRUE(Origins(id).empty());

  // A recreated table drops them too.
  ASSERT_EQ(Admin("/TaskData/Add", {{"T_task_id", id}, {"T_sn", "N1"}, {"T_time", "2022-03-05 09:00:00"}})["Code"],
            200);
  ASSERT_EQ(Origins(id).size(), 1u);
  ASSERT_TRUE(task::CREATE_TaskData(ctx().db(), id));
  EXPECT_TRUE(Origins(id).empty());

  // A deleted task: its entries and its extraction record.
  ASSERT_EQ(Admin("/TaskData/Add", {{"T_task_id", id}, {"T_sn", "N1"}, {"T_time", "2022-03-05 09:00:00"}})["Code"],
            200);
  ASSERT_TRUE(task::Read_TaskExtraction(ctx().db(), id).ok());
  ASSERT_EQ(Admin("/Task/Del", {{"T_task_id", id}})["Code"], 200);
  EXPECT_TRUE(Origins(id).empty());
  EXPECT_TRUE(task::Read_TaskExtraction(ctx().db(), id).Is(util::Failure::kNotFound));
}

TEST_F(OriginTest, ListRepliesShowNoOrigin) {
  const std::string id = ExtractedTask();
  ASSERT_EQ(Admin("/TaskData/Fill", {{"T_task_id", id}})["Code"], 200);
  ASSERT_EQ(Admin("/TaskData/Add", {{"T_task_id", id}, {"T_sn", "OR1"}, {"T_id", "1"}, {"T_t", "3"},
                                    {"T_time", "2022-03-05 08:30:00"}})["Code"],
            200);
  const auto up = Ids(id, "t_time = '2022-03-05 08:00:00'");
  ASSERT_EQ(Admin("/TaskData/Up", {{"T_task_id", id}, {"Id", std::to_string(up[0])}, {"T_t", "4"}, {"T_rh", "50"}})["Code"],
            200);
  ASSERT_EQ(Origins(id).size(), 4u);

  const std::vector<std::pair<std::string, httplib::Params>> routes = {
      {"/TaskData/List", {{"T_task_id", id}, {"T_sn", "OR1"}, {"page_z", "9999"}}},
      {"/TaskData/List", {{"T_task_id", id}, {"T_sn", "OR1"}, {"page", "2"}, {"page_z", "3"}}},
      {"/TaskData/TaskDataClass_List", {{"T_task_id", id}}},
      {"/TaskData/Check", {{"T_task_id", id}}},
  };
  std::vector<std::string> with;
  for (const auto& [path, params] : routes) with.push_back(Body(path, params));
  ASSERT_TRUE(task::Clear_TaskData_Origins(ctx().db(), id));
  for (size_t i = 0; i < routes.size(); ++i) {
    SCOPED_TRACE(routes[i].first);
    EXPECT_FALSE(with[i].empty());
    EXPECT_EQ(Body(routes[i].first, routes[i].second), with[i]);
    EXPECT_EQ(with[i].find("rigin"), std::string::npos);
  }
}

TEST_F(OriginTest, SeriesListsTheNonExtractedPoints) {
  const std::string id = ExtractedTask();
  ASSERT_EQ(Admin("/TaskData/Fill", {{"T_task_id", id}})["Code"], 200);  // 08:10, 08:15
  const auto up = Ids(id, "t_time = '2022-03-05 08:25:00'");
  ASSERT_EQ(Admin("/TaskData/Up", {{"T_task_id", id}, {"Id", std::to_string(up[0])}, {"T_t", "6.5"}, {"T_rh", "50"}})["Code"],
            200);
  ASSERT_EQ(Admin("/TaskData/Add", {{"T_task_id", id}, {"T_sn", "NEW"}, {"T_id", "2"}, {"T_t", "3"},
                                    {"T_time", "2022-03-05 08:00:00"}})["Code"],
            200);

  const auto r = Admin("/TaskData/Series", {{"T_task_id", id}});
  ASSERT_EQ(r["Code"], 200) << r.dump();
  const auto& s = r["Data"]["Series"];
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]["T_sn"], "OR1");  // 08:00 08:05 08:10 08:15 08:20 08:25
  EXPECT_EQ(s[0]["Origin"], util::Json::parse(R"([[2, "filled"], [3, "filled"], [5, "edited"]])"));
  EXPECT_EQ(s[1]["Origin"], util::Json::parse(R"([[0, "entered"]])"));

  // A window leaves points out: the indices count within what is sent.
  const auto a = Admin("/TaskData/Series", {{"T_task_id", id}, {"T_sn_list", "OR1"},
                                            {"Time_start", "2022-03-05 08:15:00"}});
  EXPECT_EQ(a["Data"]["Series"][0]["Origin"], util::Json::parse(R"([[0, "filled"], [2, "edited"]])"));

  // Always present, empty when every point was extracted.
  const auto plain = Admin("/TaskData/Series", {{"T_task_id", ExtractedTask()}});
  ASSERT_EQ(plain["Code"], 200);
  EXPECT_EQ(plain["Data"]["Series"][0]["Origin"], util::Json::array());

  // Thinned to a width: 6 readings over 2 columns (the span 08:00 to 08:25 halves at 08:12:30):
  // column 0 is 08:00 08:05 08:10 (a filled one after its middle, 08:06:15), column 1 is 08:15
  // 08:20 08:25 (filled before its middle, 08:18:45; edited after).
  const auto thin = Admin("/TaskData/Series", {{"T_task_id", id}, {"T_sn_list", "OR1"}, {"Width", "2"}});
  ASSERT_EQ(thin["Code"], 200);
  ASSERT_EQ(thin["Data"]["Series"][0]["Time"].size(), 4u) << thin.dump();
  EXPECT_EQ(thin["Data"]["Series"][0]["Origin"],
            util::Json::parse(R"([[1, "filled"], [2, "filled"], [3, "edited"]])"));
}

TEST(ThinSeriesOrigin, EachPointCarriesTheFirstNonExtractedReadingItStandsFor) {
  // 100 readings at 1000..1099 over 10 columns of 10 s: column c starts at 1000+10c, its middle
  // second is 1005+10c; readings before it belong to the column's first point (index 2c).
  struct Case {
    std::string name;
    std::map<size_t, Origin> readings;   // non-extracted readings by index
    std::map<size_t, Origin> want;       // non-extracted points by index
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"before the middle", {{3, Origin::kFilled}}, {{0, Origin::kFilled}}},
      {"at the middle second", {{5, Origin::kEdited}}, {{1, Origin::kEdited}}},
      {"the earliest of a half wins", {{2, Origin::kFilled}, {4, Origin::kEdited}, {8, Origin::kEntered}},
       {{0, Origin::kFilled}, {1, Origin::kEntered}}},
      {"last column", {{99, Origin::kEntered}}, {{19, Origin::kEntered}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    task::SeriesPoints s;
    for (int i = 0; i < 100; ++i) {
      s.Time.push_back(1000 + i);
      s.T10.push_back(i);
      s.RH10.push_back(500);
      s.Org.push_back(c.readings.count(i) ? c.readings.at(i) : Origin::kExtracted);
    }
    task::ThinSeries(s, 1000, 1099, 10);
    ASSERT_EQ(s.Time.size(), 20u);
    ASSERT_EQ(s.Org.size(), 20u);
    std::map<size_t, Origin> got;
    for (size_t k = 0; k < s.Org.size(); ++k)
      if (s.Org[k] != Origin::kExtracted) got[k] = s.Org[k];
    EXPECT_EQ(got, c.want);
  }
  // Without origins the thinned series has none either.
  task::SeriesPoints bare;
  for (int i = 0; i < 100; ++i) {
    bare.Time.push_back(1000 + i);
    bare.T10.push_back(i);
    bare.RH10.push_back(i);
  }
  task::ThinSeries(bare, 1000, 1099, 10);
  EXPECT_TRUE(bare.Org.empty());
}

TEST_F(OriginTest, ExtractionRecordIsWrittenAndReplaced) {
  const std::string id = NewTask("记录");
  EXPECT_TRUE(task::Read_TaskExtraction(ctx().db(), id).Is(util::Failure::kNotFound)) << "never extracted";

  device::DeviceClass c;
  c.T_uuid = kAdminUuid;
  c.T_name = "冷藏车";
  c.T_State = 1;
  ASSERT_TRUE(db::Insert(ctx().db(), device::DeviceClassTable(), c));
  class_id_ = c.Id;
  Readings("ER1", {{"2022-03-05 08:00:00", 4.0}, {"2022-03-05 08:05:00", 4.5}, {"2022-03-05 09:00:00", 5.0}});
  Readings("ER2", {{"2022-03-05 08:01:00", 3.0}});
  Member(static_cast<int32_t>(class_id_), "ER1", 1);
  Member(static_cast<int32_t>(class_id_), "ER2", 2);
  Member(static_cast<int32_t>(class_id_), "ER_NO_TABLE", 3);

  ASSERT_EQ(Extract(id, "2022-03-05 08:00:00", "2022-03-05 08:30:00")["Code"], 200);
  auto r = task::Read_TaskExtraction(ctx().db(), id);
  ASSERT_TRUE(r.ok()) << r.cause();
  EXPECT_EQ(r->T_Class_id, class_id_);
  EXPECT_EQ(r->Class_name, "冷藏车");
  EXPECT_EQ(r->Time_start, "2022-03-05 08:00:00");
  EXPECT_EQ(r->Time_end, "2022-03-05 08:30:00");
  EXPECT_EQ(r->Rows, 3);
  EXPECT_EQ(r->Rows, Rows(id));
  EXPECT_EQ(r->T_uuid, kAdminUuid);
  EXPECT_TRUE(util::Time::ParseSql(r->Time).has_value()) << r->Time;

  // Replaced by the next extraction, as asked (the bounds are kept as given).
  ASSERT_EQ(Extract(id, "2022-3-5", "2022-03-05 23:00")["Code"], 200);
  r = task::Read_TaskExtraction(ctx().db(), id);
  ASSERT_TRUE(r.ok()) << r.cause();
  EXPECT_EQ(r->Time_start, "2022-3-5");
  EXPECT_EQ(r->Time_end, "2022-03-05 23:00");
  EXPECT_EQ(r->Rows, 4);

  // A failed extraction leaves the last record.
  EXPECT_EQ(Extract(id, "not a time", "2022-03-05 23:00")["Code"], 202);
  r = task::Read_TaskExtraction(ctx().db(), id);
  ASSERT_TRUE(r.ok()) << r.cause();
  EXPECT_EQ(r->Time_start, "2022-3-5");
  EXPECT_EQ(r->Rows, 4);

  // A record that cannot be read is not one never written; an id not of the table form is neither.
  {
    const auto away = testenv::TableAway(ctx().db(), "TaskExtraction");
    EXPECT_TRUE(task::Read_TaskExtraction(ctx().db(), id).Is(util::Failure::kConnection));
  }
  EXPECT_TRUE(task::Read_TaskExtraction(ctx().db(), "no-such-form!").Is(util::Failure::kBadInput));
}

}  // namespace
}  // namespace tasktest
