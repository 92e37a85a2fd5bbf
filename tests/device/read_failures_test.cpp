// The device routes when a read of the database fails (a table moved away or a column renamed
// under the running service): a failed read is never taken for a record that is not there, nor
// for an empty page.
#include <functional>
#include <string>
#include <vector>

#include "device/calibration_model.h"
#include "device/device_class_model.h"
#include "device/device_data_model.h"
#include "device/device_model.h"
#include "device_fixture.h"
#include "support/schema_change.h"
#include "util/json.h"

namespace {

using devtest::DeviceTest;
using devtest::ExpectReply;
using devtest::Srv;

using testenv::SchemaChange;

SchemaChange MoveAway(const std::string& table) { return testenv::TableAway(Srv().ctx().db(), table); }

class DeviceReadFailures : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    admin_ = MakeAdmin("a");
    const auto cls = Call("/DeviceClass/Add", admin_, {{"T_name", "冷库"}});
    ASSERT_EQ(cls["Code"], 200) << cls.dump();
    class_ = std::to_string(cls["Data"].get<int64_t>());
    ExpectReply(Call("/Device/Add", admin_, {{"T_sn", "S1"}}), 200, "ok!");
    ExpectReply(Call("/DeviceClassList/Add", admin_, {{"T_class", class_}, {"T_sn", "S1"}, {"T_id", "1"}}), 200,
                "ok!");
    InsertReadings("S1", {{1, 5.0, 40.0, "2024-01-01 08:00:00"}});
  }

  httplib::Result Raw(const std::string& path, const httplib::Params& params) const {
    httplib::Headers headers{{"Cookie", "User_tokey=" + admin_.token}};
    return Srv().Client()->Post(path.c_str(), headers, params);
  }

  devtest::Admin admin_;
  std::string class_;
};

template <class T>
std::string KindOf(const util::Result<T>& r) {
  return r ? "ok" : util::FailureName(r.failure());
}

// The models tell a record that is not there (kNotFound) from a read that failed (kConnection).
TEST_F(DeviceReadFailures, ModelReadsTellAMissingRecordFromAFailedRead) {
  auto& db = ctx().db();
  device::DeviceCalibration cert;
  cert.T_sn = "S1";
  cert.Cert_no = "C-1";
  const auto cert_id = device::Add_DeviceCalibration(db, cert);
  ASSERT_TRUE(cert_id);
  struct Case {
    const char* table;
    int64_t id;
    std::function<std::string(int64_t)> read;
  };
  const std::vector<Case> cases = {
      {"Device", CountRows("SELECT Id FROM Device"),
       [&](int64_t id) { return KindOf(device::Read_Device_ById(db, id)); }},
      {"DeviceClass", std::stoll(class_), [&](int64_t id) { return KindOf(device::Read_DeviceClass_ById(db, id)); }},
      {"DeviceClassList", CountRows("SELECT Id FROM DeviceClassList"),
       [&](int64_t id) { return KindOf(device::Read_DeviceClassList_ById(db, id)); }},
      {"DeviceCalibration", *cert_id, [&](int64_t id) { return KindOf(device::Read_DeviceCalibration_ById(db, id)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(c.read(c.id), "ok");
    EXPECT_EQ(c.read(c.id + 1000), "not found");
    const auto away = MoveAway(c.table);
    EXPECT_EQ(c.read(c.id), "connection");
  }
  EXPECT_EQ(KindOf(device::Read_DeviceClassList_List_id(db, std::stoll(class_))), "ok");
  EXPECT_EQ(KindOf(device::Read_DeviceSensorData_List_z(db, "S1", "")), "ok");
  EXPECT_EQ(KindOf(device::Read_DeviceSensorData_List_z(db, "NEVER", "")), "not found");
  EXPECT_EQ(KindOf(device::CREATE_DeviceData(db, "A-1")), "bad input");
  {
    const auto away = MoveAway("DeviceClassList");
    EXPECT_EQ(KindOf(device::Read_DeviceClassList_List_id(db, std::stoll(class_))), "connection");
  }
  // By serial number the cache answers first: a logger cached by its add reads without the table,
  // and a cache miss is no failure, only the read behind it.
  EXPECT_EQ(KindOf(device::Read_Device(db, ctx().devices, "NOPE")), "not found");
  const auto away = MoveAway("Device");
  EXPECT_EQ(KindOf(device::Read_Device(db, ctx().devices, "S1")), "ok");
  EXPECT_EQ(KindOf(device::Read_Device(db, ctx().devices, "S2")), "connection");
}

// The duplicate check of /Device/Add could not be read: the serial number may be registered, so
// nothing is added (the reading table included) and the add is answered as failed.
TEST_F(DeviceReadFailures, AddWithoutTheDuplicateCheckAddsNothing) {
  {
    const auto away = MoveAway("Device");
    ExpectReply(Call("/Device/Add", admin_, {{"T_sn", "NEW1"}}), 202, "添加失败!");
  }
  EXPECT_FALSE(TableExists("Z_DeviceData_NEW1"));
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM Device WHERE T_sn = 'NEW1'"), 0);
  EXPECT_EQ(Logs("设备管理").size(), 1u);  // S1's add only
  ExpectReply(Call("/Device/Add", admin_, {{"T_sn", "NEW1"}}), 200, "ok!");
}

// The other routes that look a logger up: a lookup that failed is no "T_sn 不存在!", and a
// delete whose record could not be read is not reported done.
TEST_F(DeviceReadFailures, LookupsThatFailedAreAnsweredAsFailedWork) {
  const auto device_id = std::to_string(CountRows("SELECT Id FROM Device WHERE T_sn = 'S1'"));
  struct Case {
    const char* path;
    httplib::Params params;
    int code;
    const char* msg;
  };
  const std::vector<Case> cases = {
      {"/DeviceClassList/Add", {{"T_class", class_}, {"T_sn", "UNCACHED"}, {"T_id", "2"}}, 301, "添加失败!"},
      {"/DeviceCalibration/Add", {{"T_sn", "UNCACHED"}}, 202, "添加失败!"},
      {"/Device/Del", {{"Id", device_id}}, 202, "删除失败！"},
  };
  const auto away = MoveAway("Device");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ExpectReply(Call(c.path, admin_, c.params), c.code, c.msg);
  }
  {
    const auto certs = MoveAway("DeviceCalibration");
    ExpectReply(Call("/DeviceCalibration/Del", admin_, {{"Id", "1"}}), 202, "删除失败！");
  }
}

// Every list of the device routes answers a page it could not read in full as /Device/List does:
// HTTP 503 with Retry-After, never an empty page. A logger without a reading table still reads as
// one without readings.
TEST_F(DeviceReadFailures, ListsThatCouldNotBeReadAnswer503) {
  const std::string column_away = "ALTER TABLE `Z_DeviceData_S1` RENAME COLUMN `t_time` TO `t_when`";
  const std::string column_back = "ALTER TABLE `Z_DeviceData_S1` RENAME COLUMN `t_when` TO `t_time`";
  struct Case {
    const char* path;
    httplib::Params params;
    std::string away, back;
  };
  const auto moved = [](const std::string& t) {
    return std::pair{"RENAME TABLE `" + t + "` TO `" + t + "_away`", "RENAME TABLE `" + t + "_away` TO `" + t + "`"};
  };
  const auto [device_away, device_back] = moved("Device");
  const auto [class_away, class_back] = moved("DeviceClass");
  const auto [members_away, members_back] = moved("DeviceClassList");
  const auto [certs_away, certs_back] = moved("DeviceCalibration");
  const std::vector<Case> cases = {
      {"/Device/List", {}, device_away, device_back},
      {"/DeviceClass/List", {}, class_away, class_back},
      {"/DeviceClassList/List", {{"T_class", class_}}, members_away, members_back},
      {"/Device/Class", {{"T_class", class_}}, members_away, members_back},
      {"/Device/Class", {{"T_class", class_}}, column_away, column_back},
      {"/Device/Data", {{"T_sn", "S1"}}, column_away, column_back},
      {"/DeviceCalibration/List", {}, certs_away, certs_back},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " with " + c.away);
    {
      const SchemaChange change(Srv().ctx().db(), c.away, c.back);
      const auto r = Raw(c.path, c.params);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 503);
      EXPECT_EQ(r->get_header_value("Retry-After"), "1");
      EXPECT_EQ(r->body, "503 database unreachable, retry later");
    }
    const auto again = Call(c.path, admin_, c.params);
    ExpectReply(again, 200, "ok!");
  }
  {
    SCOPED_TRACE("no reading table");
    const SchemaChange gone(Srv().ctx().db(), "RENAME TABLE `Z_DeviceData_S1` TO `Z_Away_S1`",
                            "RENAME TABLE `Z_Away_S1` TO `Z_DeviceData_S1`");
    const auto data = Call("/Device/Data", admin_, {{"T_sn", "S1"}});
    ExpectReply(data, 200, "ok!");
    EXPECT_TRUE(data["Data"]["List"].is_null());
    EXPECT_EQ(data["Data"]["Num"], 0);
    const auto members = Call("/Device/Class", admin_, {{"T_class", class_}});
    ExpectReply(members, 200, "ok!");
    ASSERT_EQ(members["Data"]["List"].size(), 1u) << members.dump();
    EXPECT_EQ(members["Data"]["List"][0]["T_sn"], "S1");
    EXPECT_EQ(members["Data"]["List"][0]["T_note_file_num"], 0);
  }
}

}  // namespace
