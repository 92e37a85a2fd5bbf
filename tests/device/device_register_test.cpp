// The logger register: /Device/List, /Device/Add, /Device/Up, /Device/Del and the "redis_Device"
// cache behind Read_Device.
#include "device/device_model.h"
#include "device_fixture.h"
#include "util/json.h"

namespace {

using devtest::DeviceTest;
using devtest::Srv;
using devtest::ExpectReply;

// Sends 15 routes two kinds of bad caller, 30 calls in all: one without a token and one whose
// token is live but leads to no administrator.
TEST_F(DeviceTest, EveryDeviceRouteRefusesAMissingOrNonAdminToken) {
  // A token whose uuid belongs to no administrator (as a user's token would).
  const devtest::Admin stranger{"no-such-uuid", util::NewUuid()};
  // The token must really be in Redis, so that the refusal comes from the missing administrator
  // and not from an unknown token.
  Srv().redis().Command({"SETEX", "redis_Tokey:" + stranger.token, "86400", stranger.uuid});
  const devtest::Admin none{"", ""};
  const char* routes[] = {"/DeviceClass/List",    "/DeviceClass/Get",     "/DeviceClass/Add",
                          "/DeviceClass/Up",      "/DeviceClass/Del",     "/DeviceClassList/List",
                          "/DeviceClassList/Add", "/DeviceClassList/Up",  "/DeviceClassList/Del",
                          "/Device/List",         "/Device/Add",          "/Device/Up",
                          "/Device/Del",          "/Device/Class",        "/Device/Data"};
  for (const char* r : routes) {
    SCOPED_TRACE(r);
    for (const auto& who : {none, stranger}) {
      // The parameters carry a serial number, an Id and a class, so the login reply has to win
      // over any complaint about missing input.
      const auto j = Call(r, who, {{"T_sn", "S1"}, {"Id", "1"}, {"T_class", "1"}});
      ExpectReply(j, 302, "请重新登录!");
      EXPECT_TRUE(j["Data"].is_null());
    }
  }
  // The refused Add calls must also have left no rows behind, whatever they answered.
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM Device"), 0);
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM DeviceClass"), 0);
  // The token may also come as a parameter.
  const auto admin = MakeAdmin("a");
  ExpectReply(Srv().Post("/Device/List", {{"User_tokey", admin.token}}), 200, "ok!");
}

TEST_F(DeviceTest, AddRegistersCachesLogsAndCreatesTheReadingTable) {
  const auto admin = MakeAdmin("a");
  const auto j = Call("/Device/Add", admin, {{"T_sn", "SN1"}, {"T_MSISDN", "1380000"}});
  ExpectReply(j, 200, "ok!");
  ASSERT_TRUE(j["Data"].is_number_integer());
  const int64_t id = j["Data"];

  // Read by Id, this comes from the Device table and not from the cache, so it checks the stored
  // row separately from the cached copy below.
  const auto row = device::Read_Device_ById(ctx().db(), id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->T_sn, "SN1");
  EXPECT_EQ(row->T_MSISDN, "1380000");
  EXPECT_EQ(row->T_State, 1);
  EXPECT_TRUE(row->CreateTime.set);
  EXPECT_TRUE(TableExists("Z_DeviceData_SN1"));

  // Write-through: the inserted record, new Id included, for at most 24 hours.
  const auto cached = CachedJson("redis_Device:SN1");
  ASSERT_TRUE(cached.is_object());
  EXPECT_EQ(cached["Id"], id);
  EXPECT_EQ(cached["T_sn"], "SN1");
  EXPECT_EQ(cached["T_State"], 1);
  // The lower bound leaves a slow run about 400 seconds between the add and this check; a key
  // without expiry would give -1 and fail here.
  EXPECT_GT(Ttl("redis_Device:SN1"), 86000);
  EXPECT_LE(Ttl("redis_Device:SN1"), 86400);

  // The log carries the record as built from the request (Id 0).
  const auto logs = Logs("设备管理");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].title, "添加");
  EXPECT_EQ(logs[0].uuid, admin.uuid);
  const auto logged = util::Json::parse(logs[0].text);
  EXPECT_EQ(logged["Id"], 0);
  EXPECT_EQ(logged["T_sn"], "SN1");
  EXPECT_EQ(logged["T_State"], 1);
}

TEST_F(DeviceTest, AddRefusesARegisteredOrStillCachedSerialNumber) {
  const auto admin = MakeAdmin("a");
  ExpectReply(Call("/Device/Add", admin, {{"T_sn", "SN1"}}), 200, "ok!");
  // Only the SIM number differs, which shows that the serial number alone decides what a duplicate
  // is.
  ExpectReply(Call("/Device/Add", admin, {{"T_sn", "SN1"}, {"T_MSISDN", "x"}}), 201, "重复添加!");
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM Device"), 1);

  // Gone from the database but still cached: still a duplicate.
  ASSERT_TRUE(db::Exec(ctx().db(), "DELETE FROM Device", {}));
  ExpectReply(Call("/Device/Add", admin, {{"T_sn", "SN1"}}), 201, "重复添加!");
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM Device"), 0);
  // One entry for the first add; neither refused add is logged.
  EXPECT_EQ(Logs("设备管理").size(), 1u);
}

TEST_F(DeviceTest, ReAddKeepsTheExistingReadingTable) {
  const auto admin = MakeAdmin("a");
  const int64_t id = Call("/Device/Add", admin, {{"T_sn", "SN1"}})["Data"];
  InsertReadings("SN1", {{1, 1.5, 50, "2022-01-01 00:00:00"}});
  // The delete has to come first: it clears both the row and the cache entry, and either one left
  // behind would make the next add a duplicate.
  ExpectReply(Call("/Device/Del", admin, {{"Id", std::to_string(id)}}), 200, "ok!");
  EXPECT_TRUE(TableExists("Z_DeviceData_SN1"));  // a delete never drops readings

  ExpectReply(Call("/Device/Add", admin, {{"T_sn", "SN1"}}), 200, "ok!");
  // The reading inserted before the delete is still there, so the second add neither emptied nor
  // rebuilt the table.
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM Z_DeviceData_SN1"), 1);
}

TEST_F(DeviceTest, ReadDeviceGoesThroughTheCache) {
  device::Device d;
  d.T_sn = "C1";
  d.T_t = 23.1f;
  d.T_State = 1;
  // Inserting through the mapper skips the write-through of /Device/Add, so the cache starts cold.
  // The insert also fills in d.Id, which the checks below use.
  ASSERT_TRUE(db::Insert(ctx().db(), device::DeviceTable(), d));  // as the collection side would

  EXPECT_FALSE(KeyExists("redis_Device:C1"));
  const auto first = device::Read_Device(ctx().db(), ctx().devices, "C1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Id, d.Id);
  EXPECT_TRUE(KeyExists("redis_Device:C1"));
  EXPECT_LE(Ttl("redis_Device:C1"), 86400);

  // A hit does not touch the database: a change made there stays unseen.
  ASSERT_TRUE(db::Exec(ctx().db(), "UPDATE Device SET t_t = 30 WHERE ID = ?", {d.Id}));
  const auto second = device::Read_Device(ctx().db(), ctx().devices, "C1");
  ASSERT_TRUE(second);
  // The cached 23.1 comes back although the row now holds 30; only a changed or expired cache
  // entry would show the new value.
  EXPECT_FLOAT_EQ(second->T_t, 23.1f);
  EXPECT_EQ(second->CreateTime, first->CreateTime);

  // A serial number that is not found leaves no cache entry, so a logger registered later is not
  // hidden by an earlier miss.
  EXPECT_FALSE(device::Read_Device(ctx().db(), ctx().devices, "NOPE"));
  EXPECT_FALSE(KeyExists("redis_Device:NOPE"));
}

TEST_F(DeviceTest, ListFiltersPagesAndShowsNewestFirst) {
  const auto admin = MakeAdmin("a");
  // 12 state-1 loggers, two of them with "ab" in another case.
  for (int i = 1; i <= 12; ++i) {
    std::string sn = "L" + std::to_string(i);
    if (i == 3) sn = "xAb3";
    if (i == 7) sn = "aB7";
    // Odd numbers get SIM 139 and even ones 186, so both "ab" loggers (3 and 7) have 139. The
    // combined filters below then give two rows for 139 and none for 186.
    ExpectReply(Call("/Device/Add", admin, {{"T_sn", sn}, {"T_MSISDN", i % 2 ? "139" : "186"}}), 200, "ok!");
  }
  // Not listed: state 0, or a NULL SIM number (the contains filter never matches NULL).
  ASSERT_TRUE(db::Exec(ctx().db(), "INSERT INTO Device (t_sn, t__m_s_i_s_d_n, t__state) VALUES ('ab0', '1', 0)", {}));
  ASSERT_TRUE(db::Exec(ctx().db(), "INSERT INTO Device (t_sn, t__state) VALUES ('abnull', 1)", {}));

  {
    SCOPED_TRACE("defaults: page 1 of 10");
    // Zero for the page and for the page length falls back to page 1 and 10 rows.
    const auto j = Call("/Device/List", admin, {{"page", "0"}, {"page_z", "0"}});
    ExpectReply(j, 200, "ok!");
    ASSERT_EQ(j["Data"]["List"].size(), 10u);
    EXPECT_EQ(j["Data"]["List"][0]["T_sn"], "L12");
    EXPECT_EQ(j["Data"]["Num"], 12);
    EXPECT_EQ(j["Data"]["Page"], 1);
    // Page_size is the number of pages, not of rows: 12 matches at 10 a page make 2.
    EXPECT_EQ(j["Data"]["Page_size"], 2);
  }
  {
    SCOPED_TRACE("serial number contains ab, any case");
    const auto j = Call("/Device/List", admin, {{"T_sn", "ab"}});
    ASSERT_EQ(j["Data"]["List"].size(), 2u);
    EXPECT_EQ(j["Data"]["List"][0]["T_sn"], "aB7");
    EXPECT_EQ(j["Data"]["List"][1]["T_sn"], "xAb3");
  }
  {
    SCOPED_TRACE("both filters at once");
    const auto j = Call("/Device/List", admin, {{"T_sn", "ab"}, {"T_MSISDN", "139"}});
    ASSERT_EQ(j["Data"]["List"].size(), 2u);
    const auto k = Call("/Device/List", admin, {{"T_sn", "ab"}, {"T_MSISDN", "186"}});
    EXPECT_EQ(k["Data"]["Num"], 0);
  }
  {
    SCOPED_TRACE("page past the end");
    // The second value is 2^62: multiplied by 10 rows a page it no longer fits in 64 bits, and the
    // reply must still be an empty list with the true total.
    for (const char* page : {"5", "4611686018427387904"}) {
      const auto j = Call("/Device/List", admin, {{"page", page}});
      EXPECT_EQ(j["Data"]["List"], util::Json::array());
      EXPECT_EQ(j["Data"]["Num"], 12);
    }
  }
}

TEST_F(DeviceTest, UpWritesBothTextsAndMovesTheCacheEntry) {
  const auto admin = MakeAdmin("a");
  const int64_t id = Call("/Device/Add", admin, {{"T_sn", "OLD"}, {"T_MSISDN", "139"}})["Data"];
  ASSERT_TRUE(KeyExists("redis_Device:OLD"));

  ExpectReply(Call("/Device/Up", admin, {{"Id", std::to_string(id)}, {"T_sn", "NEW"}}), 200, "ok!");
  const auto row = device::Read_Device_ById(ctx().db(), id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->T_sn, "NEW");
  EXPECT_EQ(row->T_MSISDN, "");  // absent parameter writes an empty text
  const auto cached = CachedJson("redis_Device:NEW");
  EXPECT_EQ(cached["T_MSISDN"], "");
  EXPECT_EQ(cached["Id"], id);
  // If the old entry stayed, the lookup of OLD on the next line would be answered from the cache
  // although no row has that number any more.
  EXPECT_FALSE(KeyExists("redis_Device:OLD"));
  EXPECT_FALSE(device::Read_Device(ctx().db(), ctx().devices, "OLD"));
  EXPECT_FALSE(TableExists("Z_DeviceData_NEW"));  // a new number gets no reading table

  const auto logs = Logs("设备管理");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].title, "修改");
  EXPECT_EQ(util::Json::parse(logs[1].text)["T_sn"], "NEW");

  // With only an Id given, the serial number is emptied too: an update replaces both texts and
  // does not merge them.
  ExpectReply(Call("/Device/Up", admin, {{"Id", std::to_string(id)}}), 200, "ok!");
  EXPECT_EQ(device::Read_Device_ById(ctx().db(), id)->T_sn, "");

  // Errors.
  ExpectReply(Call("/Device/Up", admin, {{"T_sn", "X"}}), 201, "Id 错误!");
  ExpectReply(Call("/Device/Up", admin, {{"Id", "abc"}}), 201, "Id 错误!");
  ExpectReply(Call("/Device/Up", admin, {{"Id", "999"}}), 201, "Id 错误!");
  // One add and two successful updates; the three refused calls log nothing.
  EXPECT_EQ(Logs("设备管理").size(), 3u);
}

TEST_F(DeviceTest, DelRemovesRowAndCacheEntryAndLogsTheRecord) {
  const auto admin = MakeAdmin("a");
  const int64_t id = Call("/Device/Add", admin, {{"T_sn", "D1"}})["Data"];

  ExpectReply(Call("/Device/Del", admin), 201, "Id 错误!");
  // An unknown Id is answered as done but writes no log entry, while a missing Id is an error.
  ExpectReply(Call("/Device/Del", admin, {{"Id", "999"}}), 200, "ok!");  // nothing to delete
  EXPECT_EQ(Logs("设备管理").size(), 1u);

  ExpectReply(Call("/Device/Del", admin, {{"Id", std::to_string(id)}}), 200, "ok!");
  EXPECT_FALSE(device::Read_Device_ById(ctx().db(), id));
  EXPECT_FALSE(KeyExists("redis_Device:D1"));
  // With row and cache entry both gone, the lookup finds nothing; a leftover in either place would
  // bring the logger back.
  EXPECT_FALSE(device::Read_Device(ctx().db(), ctx().devices, "D1"));
  const auto logs = Logs("设备管理");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].title, "删除");
  EXPECT_EQ(util::Json::parse(logs[1].text)["Id"], id);
}

}  // namespace
