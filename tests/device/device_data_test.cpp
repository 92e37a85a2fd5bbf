// Reading tables: the name rule, their creation, and /Device/Data over a time window.
#include "device/device_data_model.h"
#include "device_fixture.h"
#include "util/json.h"

namespace {

using devtest::DeviceTest;
using devtest::Srv;
using devtest::ExpectReply;

// The table name is put into SQL text, where an identifier cannot be bound as a parameter, so the
// serial number may hold nothing but ASCII letters, digits and underscores.
TEST(DeviceDataTableName, AllowsOnlyPlainIdentifiers) {
  struct Case {
    std::string sn;
    // Stays nullopt when the serial number cannot name a table. The prefix has 13 characters, so
    // 51 more reach the limit of 64 and 52 go past it.
    std::optional<std::string> table;
  } cases[] = {
      {"A1", "Z_DeviceData_A1"},
      {"ab_9Z", "Z_DeviceData_ab_9Z"},
      {"_", "Z_DeviceData__"},
      {std::string(51, 'x'), "Z_DeviceData_" + std::string(51, 'x')},  // exactly 64 characters
      {std::string(52, 'x'), std::nullopt},                            // beyond MySQL's limit
      {"", std::nullopt},
      {"A-1", std::nullopt},
      {"a b", std::nullopt},
      {"a`b", std::nullopt},
      {"x;DROP TABLE Device", std::nullopt},
      {"\xc3\xa9t\xc3\xa9", std::nullopt},
      {"A1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sn);
    EXPECT_EQ(device::DeviceDataTableName(c.sn), c.table);
  }
}

TEST(DeviceDataCreateSql, IsTheFixedStatement) {
  // Compared character by character, tabs and spaces included. IF NOT EXISTS lets the statement be
  // repeated, and AUTO_INCREMENT = 5 sets the first row's ID.
  EXPECT_EQ(device::DeviceDataCreateSql("A1"),
            "CREATE TABLE IF NOT EXISTS `Z_DeviceData_A1` (   `ID` int(11) NOT NULL AUTO_INCREMENT,\t"
            "`t_id` int(11) NULL DEFAULT NULL,\t`t_t` float(6, 1) NULL DEFAULT NULL,\t"
            "`t_rh` float(6, 1) NULL DEFAULT NULL,\t`t_time` datetime(0) NULL DEFAULT NULL,\t"
            "`create_time` datetime(0) NOT NULL DEFAULT CURRENT_TIMESTAMP(0),\t"
            "PRIMARY KEY (`ID`) USING BTREE) ENGINE = InnoDB AUTO_INCREMENT = 5 CHARACTER SET = utf8mb4 "
            "COLLATE = utf8mb4_general_ci ROW_FORMAT = Dynamic;");
  // A serial number that cannot name a table gives no statement at all.
  EXPECT_EQ(device::DeviceDataCreateSql("A-1"), std::nullopt);
}

TEST_F(DeviceTest, CreatedTableNumbersItsFirstReadingFiveAndSurvivesARepeat) {
  ASSERT_TRUE(device::CREATE_DeviceData(ctx().db(), "SN5"));
  // A reading is given as probe number, temperature, humidity and time.
  InsertReadings("SN5", {{1, 4.5, 60.1, "2022-03-05 08:00:00"}});
  // The table holds a single row, so the helper for counts can return its ID.
  EXPECT_EQ(CountRows("SELECT ID FROM Z_DeviceData_SN5"), 5);
  // The create_time column fills itself.
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM Z_DeviceData_SN5 WHERE create_time IS NOT NULL"), 1);

  // Creating again is a success that leaves the rows alone.
  EXPECT_TRUE(device::CREATE_DeviceData(ctx().db(), "SN5"));
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM Z_DeviceData_SN5"), 1);

  // A name that breaks the rule makes creation report failure, unlike the repeat above, which is a
  // success.
  EXPECT_FALSE(device::CREATE_DeviceData(ctx().db(), "SN-5"));
  EXPECT_FALSE(device::CREATE_DeviceData(ctx().db(), std::string(52, 'x')));
}

TEST_F(DeviceTest, HyphenatedSerialNumberGetsNoTableAndReadsEmpty) {
  const auto admin = MakeAdmin("a");
  // Registration still succeeds; only the reading table is missing.
  ExpectReply(Call("/Device/Add", admin, {{"T_sn", "A-1"}}), 200, "ok!");
  EXPECT_FALSE(TableExists("Z_DeviceData_A-1"));

  const auto j = Call("/Device/Data", admin, {{"T_sn", "A-1"}});
  ExpectReply(j, 200, "ok!");
  // An empty result is null and not an empty array, and with no rows there are no pages either.
  EXPECT_TRUE(j["Data"]["List"].is_null());
  EXPECT_EQ(j["Data"]["Num"], 0);
  EXPECT_EQ(j["Data"]["Page_size"], 0);
  // The model reports a missing table as kNotFound, and the route turns that into an empty
  // successful reply.
  EXPECT_TRUE(device::Read_DeviceSensorData_List_z(ctx().db(), "A-1", "").Is(util::Failure::kNotFound));
}

TEST_F(DeviceTest, MissingTableReadsEmpty) {
  const auto admin = MakeAdmin("a");
  const auto j = Call("/Device/Data", admin, {{"T_sn", "NEVER"}});
  ExpectReply(j, 200, "ok!");
  EXPECT_TRUE(j["Data"]["List"].is_null());
  EXPECT_EQ(j["Data"]["Num"], 0);
  EXPECT_EQ(j["Data"]["Pages"], util::Json::parse(R"([{"A":3,"V":1}])"));
  // A usable start time changes nothing: without a table the count is a failure of kind kNotFound,
  // not zero.
  const auto count = device::Read_DeviceSensorData_List_z(ctx().db(), "NEVER", "2020-01-01 00:00:00");
  EXPECT_TRUE(count.Is(util::Failure::kNotFound));
  EXPECT_TRUE(device::Read_DeviceSensorData_List(ctx().db(), "NEVER", "", "", 1, 10).Is(util::Failure::kNotFound));
}

// Provides one table with five readings, among them one with NULL values, for the window, paging
// and count tests. Their expected totals all depend on these rows.
class DeviceDataWindow : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    admin_ = MakeAdmin("a");
    // The table is made directly, without registering a device W1, so the route has to work from
    // the serial number alone.
    ASSERT_TRUE(device::CREATE_DeviceData(ctx().db(), "W1"));
    // Month 9 before month 10: ordering by the formatted text would put September first.
    InsertReadings("W1", {{1, 4.5, 60.1, "2021-09-05 08:03:07"},
                          {1, -18.2, 55, "2021-10-01 00:00:00"},
                          {2, 23.1, 40.5, "2021-10-01 00:05:00"},
                          {2, 5, 0, "2021-10-02 12:00:00"}});
    // A reading with NULL values reads as zeros.
    ASSERT_TRUE(db::Exec(ctx().db(), "INSERT INTO Z_DeviceData_W1 (t_time) VALUES ('2021-08-01 00:00:00')", {}));
  }
  // The parameters are taken by value, so adding the serial number does not alter the caller's
  // copy.
  util::Json Data(httplib::Params p) {
    p.emplace("T_sn", "W1");
    return Call("/Device/Data", admin_, p);
  }
  // Collects the times in reply order. A null list gives an empty vector, so an empty window can
  // be compared like any other.
  static std::vector<std::string> Times(const util::Json& data) {
    std::vector<std::string> out;
    if (data["List"].is_array())
      for (const auto& r : data["List"]) out.push_back(r["T_time"]);
    return out;
  }
  devtest::Admin admin_;
};

TEST_F(DeviceDataWindow, BoundsAreInclusiveAndNeedTwoCharactersEach) {
  // Newest first, as the route returns them. The month comes without a leading zero and the day
  // with one, hence 2021-9-05.
  const std::vector<std::string> all = {"2021-10-02 12:00:00", "2021-10-01 00:05:00", "2021-10-01 00:00:00",
                                        "2021-9-05 08:03:07", "2021-8-01 00:00:00"};
  struct Case {
    const char* name;
    // Both bounds must have at least two characters, or the window is dropped altogether and all
    // rows return. The length is counted in characters: the three-byte sign is one character and
    // therefore too short. A bare date means midnight, so an end of 2021-10-02 leaves out the
    // reading at noon that day.
    std::string start, end;
    std::vector<std::string> times;
  } cases[] = {
      {"no window", "", "", all},
      {"start only", "2021-10-01 00:00:00", "", all},
      {"end only", "", "2021-10-01 00:00:00", all},
      {"one-character start", "2", "2021-10-01 00:00:00", all},
      {"one-character end", "2021-10-01 00:00:00", "x", all},
      {"one multi-byte character", "\xe5\xb9\xb4", "2021-10-01 00:00:00", all},
      {"both bounds hit rows exactly",
       "2021-09-05 08:03:07",
       "2021-10-01 00:05:00",
       {"2021-10-01 00:05:00", "2021-10-01 00:00:00", "2021-9-05 08:03:07"}},
      {"date-only bounds", "2021-10-01", "2021-10-02", {"2021-10-01 00:05:00", "2021-10-01 00:00:00"}},
      {"empty window", "2021-10-01 00:00:01", "2021-10-01 00:04:59", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto j = Data({{"Time_start", c.start}, {"Time_end", c.end}});
    ExpectReply(j, 200, "ok!");
    EXPECT_EQ(Times(j["Data"]), c.times);
    // Five rows at most fit on the default page of ten, so the total equals the number of times
    // listed.
    EXPECT_EQ(j["Data"]["Num"], c.times.size());
    if (c.times.empty()) {
      EXPECT_TRUE(j["Data"]["List"].is_null());
      EXPECT_EQ(j["Data"]["Page_size"], 0);
    }
  }
}

TEST_F(DeviceDataWindow, RowsCarryProbeValuesAndDatabaseFormattedTime) {
  const auto j = Data({{"Time_start", "2021-09-01 00:00:00"}, {"Time_end", "2021-09-30 00:00:00"}});
  ASSERT_EQ(j["Data"]["List"].size(), 1u);
  // 60.1 has to come back as written, not as the nearest float widened to a double, which would be
  // about 60.0999985.
  EXPECT_EQ(j["Data"]["List"][0],
            util::Json::parse(R"({"T_id":1,"T_t":4.5,"T_rh":60.1,"T_time":"2021-9-05 08:03:07"})"));

  // Start and end are the same second, which still finds the reading because both bounds are
  // inclusive.
  const auto n = Data({{"Time_start", "2021-08-01 00:00:00"}, {"Time_end", "2021-08-01 00:00:00"}});
  ASSERT_EQ(n["Data"]["List"].size(), 1u);
  EXPECT_EQ(n["Data"]["List"][0], util::Json::parse(R"({"T_id":0,"T_t":0,"T_rh":0,"T_time":"2021-8-01 00:00:00"})"));
}

TEST_F(DeviceDataWindow, Paging) {
  {
    SCOPED_TRACE("second page of two rows");
    const auto j = Data({{"page", "2"}, {"page_z", "2"}});
    // Page 2 at two rows a page holds the third and fourth newest of the five readings.
    EXPECT_EQ(Times(j["Data"]), (std::vector<std::string>{"2021-10-01 00:00:00", "2021-9-05 08:03:07"}));
    EXPECT_EQ(j["Data"]["Num"], 5);
    EXPECT_EQ(j["Data"]["Page"], 2);
    // Five rows at two a page need three pages, the last of them partly filled.
    EXPECT_EQ(j["Data"]["Page_size"], 3);
  }
  {
    SCOPED_TRACE("page past the end");
    const auto j = Data({{"page", "4"}, {"page_z", "2"}});
    // A page past the end is no error: the list is null, while the total and the requested page
    // number are still reported.
    EXPECT_TRUE(j["Data"]["List"].is_null());
    EXPECT_EQ(j["Data"]["Num"], 5);
    EXPECT_EQ(j["Data"]["Page"], 4);
  }
  {
    SCOPED_TRACE("an absurd page number reads an empty page");
    // This is the largest 64-bit value, so a row offset of (page - 1) * 3 does not fit in 64 bits.
    // The request must still give an empty page rather than an error or the wrong rows.
    const auto j = Data({{"page", "9223372036854775807"}, {"page_z", "3"}});
    ExpectReply(j, 200, "ok!");
    EXPECT_TRUE(j["Data"]["List"].is_null());
    EXPECT_EQ(j["Data"]["Num"], 5);
  }
  {
    SCOPED_TRACE("9999 means every row on every page");
    const auto j = Data({{"page", "3"}, {"page_z", "9999"}});
    // Page 3 was requested, yet all five rows come back, so the page number has no effect on the
    // rows in this mode.
    EXPECT_EQ(j["Data"]["List"].size(), 5u);
    EXPECT_EQ(j["Data"]["Num"], 5);
    EXPECT_EQ(j["Data"]["Page_size"], 1);
  }
  {
    SCOPED_TRACE("bad paging values fall back to page 1 of 10");
    const auto j = Data({{"page", "-3"}, {"page_z", "x"}});
    EXPECT_EQ(j["Data"]["List"].size(), 5u);
    EXPECT_EQ(j["Data"]["Page"], 1);
    EXPECT_EQ(j["Data"]["Page_size"], 1);
  }
}

TEST_F(DeviceDataWindow, CountSinceAMoment) {
  // The starting second is included: the readings at 00:00:00 and 00:05:00 on October 1 and the
  // one on October 2 make 3.
  EXPECT_EQ(*device::Read_DeviceSensorData_List_z(ctx().db(), "W1", "2021-10-01 00:00:00"), 3);
  // The table exists but has nothing that late, so this is a successful 0, unlike the kNotFound of
  // a missing table.
  EXPECT_EQ(*device::Read_DeviceSensorData_List_z(ctx().db(), "W1", "2021-10-03 00:00:00"), 0);
  EXPECT_EQ(*device::Read_DeviceSensorData_List_z(ctx().db(), "W1", "2"), 5);  // too short: whole table
  // Three bytes but a single character, so this start is ignored just like the "2" above.
  EXPECT_EQ(*device::Read_DeviceSensorData_List_z(ctx().db(), "W1", "\xe5\xb9\xb4"), 5);
}

}  // namespace
