// The certificates of the loggers over HTTP: /DeviceCalibration/Add, /DeviceCalibration/List and
// /DeviceCalibration/Del, the rows behind them and their operation-log rows; bad input that
// stores nothing; certificates outliving their logger.
#include "device/calibration_model.h"
#include "device_fixture.h"
#include "util/json.h"

namespace {

using devtest::DeviceTest;
using devtest::ExpectReply;
using devtest::Srv;
using Json = util::Json;

const char* kPoints = R"([{"Quantity":"T","Reference":0.1,"Indicated":0},{"Quantity":"T","Reference":30.4,"Indicated":30},)"
                      R"({"Quantity":"RH","Reference":"52","Indicated":"50"}])";

class CalibrationRoutesTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    admin_ = MakeAdmin("cal");
    ExpectReply(Call("/Device/Add", admin_, {{"T_sn", "CAL01"}}), 200, "ok!");
  }

  httplib::Params Cert(httplib::Params changes = {}) const {
    httplib::Params p = {{"T_sn", "CAL01"},        {"Cert_no", "JZ-2022-001"}, {"Lab", "省计量院"},
                         {"Cal_date", "2022-03-01"}, {"Due_date", "2023-02-28"}, {"Points", kPoints}};
    for (const auto& [k, v] : changes) {
      p.erase(k);
      if (v != "<absent>") p.emplace(k, v);
    }
    return p;
  }
  Json Add(httplib::Params changes = {}) const { return Call("/DeviceCalibration/Add", admin_, Cert(std::move(changes))); }
  Json List(httplib::Params p) const { return Call("/DeviceCalibration/List", admin_, std::move(p)); }

  devtest::Admin admin_;
};

TEST_F(CalibrationRoutesTest, AddListAndDeleteWithTheirLogRows) {
  const Json added = Add();
  ExpectReply(added, 200, "ok!");
  ASSERT_TRUE(added["Data"].is_number_integer());
  const int64_t id = added["Data"];

  const Json list = List({{"T_sn", "CAL01"}});
  ExpectReply(list, 200, "ok!");
  ASSERT_EQ(list["Data"]["Num"], 1);
  const Json& c = list["Data"]["List"][0];
  EXPECT_EQ(c["Id"], id);
  EXPECT_EQ(c["T_sn"], "CAL01");
  EXPECT_EQ(c["Cert_no"], "JZ-2022-001");
  EXPECT_EQ(c["Lab"], "省计量院");
  // A date alone: from the first second of Cal_date through the last second of Due_date.
  EXPECT_EQ(c["Cal_date"], "2022-03-01T00:00:00+08:00");
  EXPECT_EQ(c["Due_date"], "2023-02-28T23:59:59+08:00");
  EXPECT_EQ(c["Points"], Json::parse(R"([{"Quantity":"T","Reference":0.1,"Indicated":0.0},
      {"Quantity":"T","Reference":30.4,"Indicated":30.0},{"Quantity":"RH","Reference":52.0,"Indicated":50.0}])"));
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Id", "T_sn", "Cert_no", "Lab", "Cal_date", "Due_date", "Points",
                                            "CreateTime", "UpdateTime"}));

  // One log row per change, with the certificate as it is stored.
  auto logs = Logs("校准证书");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].title, "添加");
  EXPECT_EQ(logs[0].uuid, admin_.uuid);
  const Json logged = Json::parse(logs[0].text);
  EXPECT_EQ(logged["Id"], id);
  EXPECT_EQ(logged["Points"], c["Points"]);

  ExpectReply(Call("/DeviceCalibration/Del", admin_, {{"Id", std::to_string(id)}}), 200, "ok!");
  EXPECT_EQ(List({{"T_sn", "CAL01"}})["Data"]["Num"], 0);
  logs = Logs("校准证书");
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].title, "删除");
  EXPECT_EQ(Json::parse(logs[1].text)["Cert_no"], "JZ-2022-001");

  // Deleting again, or an Id that names nothing: "ok!" and no log row; a missing Id is refused.
  ExpectReply(Call("/DeviceCalibration/Del", admin_, {{"Id", std::to_string(id)}}), 200, "ok!");
  ExpectReply(Call("/DeviceCalibration/Del", admin_, {{"Id", "x"}}), 201, "Id 错误!");
  ExpectReply(Call("/DeviceCalibration/Del", admin_, {}), 201, "Id 错误!");
  EXPECT_EQ(Logs("校准证书").size(), 2u);
}

TEST_F(CalibrationRoutesTest, BadInputIsRefusedAndStoresNothing) {
  struct Case {
    const char* name;
    httplib::Params changes;
    const char* msg;
  };
  const std::vector<Case> cases = {
      {"unknown logger", {{"T_sn", "NOPE"}}, "T_sn 不存在!"},
      {"no logger", {{"T_sn", "<absent>"}}, "T_sn 不存在!"},
      {"no certificate number", {{"Cert_no", ""}}, "Cert_no 错误!"},
      {"a certificate number too long", {{"Cert_no", std::string(257, 'n')}}, "Cert_no 错误!"},
      {"a laboratory name too long", {{"Lab", std::string(257, 'l')}}, "Lab 错误!"},
      {"no Cal_date", {{"Cal_date", "<absent>"}}, "Cal_date 错误!"},
      {"an unreadable Cal_date", {{"Cal_date", "2022-02-30"}}, "Cal_date 错误!"},
      {"no Due_date", {{"Due_date", ""}}, "Due_date 错误!"},
      {"an unreadable Due_date", {{"Due_date", "next year"}}, "Due_date 错误!"},
      {"dates out of order", {{"Cal_date", "2022-03-01"}, {"Due_date", "2022-02-28"}}, "Due_date 错误!"},
      {"dates out of order by a second", {{"Cal_date", "2022-03-01 08:00:01"}, {"Due_date", "2022-03-01 08:00:00"}},
       "Due_date 错误!"},
      {"no points", {{"Points", "[]"}}, "Points 错误!"},
      {"Points absent", {{"Points", "<absent>"}}, "Points 错误!"},
      {"a non-numeric value", {{"Points", R"([{"Quantity":"T","Reference":"x","Indicated":0}])"}}, "Points 错误!"},
      {"an unknown quantity", {{"Points", R"([{"Quantity":"P","Reference":1,"Indicated":0}])"}}, "Points 错误!"},
      {"Points not JSON", {{"Points", "T 0.1/0"}}, "Points 错误!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectReply(Add(c.changes), 202, c.msg);
  }
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM DeviceCalibration"), 0);
  EXPECT_TRUE(Logs("校准证书").empty());

  // The edges that are accepted: a certificate of one day, an empty laboratory, date-times.
  ExpectReply(Add({{"Cal_date", "2022-03-01"}, {"Due_date", "2022-03-01"}}), 200, "ok!");
  ExpectReply(Add({{"Lab", ""}, {"Cal_date", "2022-03-01 08:00"}, {"Due_date", "2022-03-01T08:00:00"}}), 200, "ok!");
  const Json list = List({{"T_sn", "CAL01"}, {"page_z", "10"}});
  ASSERT_EQ(list["Data"]["Num"], 2);
  EXPECT_EQ(list["Data"]["List"][0]["Due_date"], "2022-03-01T08:00:00+08:00");
  EXPECT_EQ(list["Data"]["List"][1]["Due_date"], "2022-03-01T23:59:59+08:00");
}

TEST_F(CalibrationRoutesTest, ListsByLoggerLatestFirstAndOutlivesTheLogger) {
  ExpectReply(Call("/Device/Add", admin_, {{"T_sn", "CAL02"}}), 200, "ok!");
  ExpectReply(Add({{"Cert_no", "A"}, {"Cal_date", "2021-03-01"}}), 200, "ok!");
  ExpectReply(Add({{"Cert_no", "B"}, {"Cal_date", "2022-06-01"}, {"Due_date", "2023-06-01"}}), 200, "ok!");
  ExpectReply(Add({{"Cert_no", "C"}, {"Cal_date", "2021-03-01"}}), 200, "ok!");
  ExpectReply(Add({{"T_sn", "CAL02"}, {"Cert_no", "D"}}), 200, "ok!");

  auto numbers = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& c : list["Data"]["List"]) out.push_back(c["Cert_no"]);
    return out;
  };
  // Latest Cal_date first, then the newest.
  EXPECT_EQ(numbers(List({{"T_sn", "CAL01"}})), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(numbers(List({{"T_sn", "CAL02"}})), (std::vector<std::string>{"D"}));
  EXPECT_EQ(List({})["Data"]["Num"], 4);  // every logger's
  // The serial number as it is, not a part of it, not in another letter case.
  EXPECT_EQ(List({{"T_sn", "CAL"}})["Data"]["Num"], 0);
  EXPECT_EQ(List({{"T_sn", "cal01"}})["Data"]["Num"], 0);
  // Paged as every list: two per page, the second page holds the last.
  const Json page2 = List({{"T_sn", "CAL01"}, {"page", "2"}, {"page_z", "2"}});
  EXPECT_EQ(numbers(page2), (std::vector<std::string>{"A"}));
  EXPECT_EQ(page2["Data"]["Num"], 3);
  EXPECT_EQ(page2["Data"]["Page_size"], 2);

  // A logger registered in another letter case: the certificate takes the register's number.
  ExpectReply(Add({{"T_sn", "cal02"}, {"Cert_no", "E"}}), 200, "ok!");
  EXPECT_EQ(numbers(List({{"T_sn", "CAL02"}})), (std::vector<std::string>{"E", "D"}));

  // Deleting the logger keeps its certificates.
  const int64_t device_id = Call("/Device/List", admin_, {{"T_sn", "CAL01"}})["Data"]["List"][0]["Id"];
  ExpectReply(Call("/Device/Del", admin_, {{"Id", std::to_string(device_id)}}), 200, "ok!");
  EXPECT_EQ(List({{"T_sn", "CAL01"}})["Data"]["Num"], 3);
  // But no new one can be added for it.
  ExpectReply(Add({{"Cert_no", "F"}}), 202, "T_sn 不存在!");
}

TEST_F(CalibrationRoutesTest, AdministratorsOnly) {
  const devtest::Admin none{"", ""};
  for (const char* r : {"/DeviceCalibration/List", "/DeviceCalibration/Add", "/DeviceCalibration/Del"}) {
    SCOPED_TRACE(r);
    ExpectReply(Call(r, none, Cert({{"Id", "1"}})), 302, "请重新登录!");
  }
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM DeviceCalibration"), 0);
}

}  // namespace
