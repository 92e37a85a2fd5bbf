// Corrections as a layer over a task's readings, over HTTP: the statistics and the series with
// Corrected=1 against values worked out by hand (interpolation, the ends, overlapping
// certificates, an expiry inside the period), the criterion "校准有效", the raw rows left as they
// are, and each series' calibration state (/TaskData/Calibration).
#include <tuple>

#include "task_fixture.h"
#include "util/json.h"

namespace tasktest {
namespace {

using Json = util::Json;

// Loggers and certificates (all readings on 2022-03-05):
//   K1 (member 1): 0.0 5.0 15.0 40.0 °C, 50 60 70 80 % at 08:00 08:05 08:10 08:15; one certificate
//       with T (0.0 -> +0.1) (30.0 -> +0.4) and RH (40 -> +1.0) (80 -> -1.0):
//       T 0.1 5.2 (5.15) 15.3 (15.25) 40.4 (held beyond 30.0); RH 50.5 60.0 69.5 79.0.
//   K2 (member 2): 10.0 °C at 08:00 08:05 08:10 08:15; an older certificate (+1.0 everywhere) for
//       the year and a newer one from 08:07 (-1.0): 11.0 11.0 9.0 9.0; no RH points, RH stays.
//   K3 (member 3): 10.0 °C at 08:00 08:05 08:10; +0.5 until 08:07:00: 10.5 10.5 10.0 (raw).
//   K4 (member 4): 5.0 °C at 08:00; no certificate.
class CalibrationTest : public TaskTest {
 protected:
  std::string Fixture() {
    const std::string id = NewTask("校准任务", kUserUuid);
    for (const auto& [sn, member, t, rh, time] :
         std::vector<std::tuple<std::string, int, double, double, std::string>>{
             {"K1", 1, 40.0, 80, "08:15"}, {"K1", 1, 0.0, 50, "08:00"}, {"K1", 1, 15.0, 70, "08:10"},
             {"K1", 1, 5.0, 60, "08:05"},  {"K2", 2, 10.0, 50, "08:00"}, {"K2", 2, 10.0, 50, "08:05"},
             {"K2", 2, 10.0, 50, "08:10"}, {"K2", 2, 10.0, 50, "08:15"}, {"K3", 3, 10.0, 50, "08:00"},
             {"K3", 3, 10.0, 50, "08:05"}, {"K3", 3, 10.0, 50, "08:10"}, {"K4", 4, 5.0, 50, "08:00"}})
      AddRow(id, sn, member, t, rh, "2022-03-05 " + time + ":00");
    return id;
  }

  void Certificates() {
    for (const char* sn : {"K1", "K2", "K3", "K4"}) ASSERT_EQ(Admin("/Device/Add", {{"T_sn", sn}})["Code"], 200);
    AddCert("K1", "K1-2022", "2022-03-01", "2023-02-28",
            R"([{"Quantity":"T","Reference":0.1,"Indicated":0},{"Quantity":"T","Reference":30.4,"Indicated":30},
                {"Quantity":"RH","Reference":41,"Indicated":40},{"Quantity":"RH","Reference":79,"Indicated":80}])");
    AddCert("K2", "K2-NEW", "2022-03-05 08:07", "2023-03-01", R"([{"Quantity":"T","Reference":-1,"Indicated":0}])");
    AddCert("K2", "K2-OLD", "2022-01-01", "2022-12-31", R"([{"Quantity":"T","Reference":1,"Indicated":0}])");
    AddCert("K3", "K3-2021", "2021-03-05", "2022-03-05 08:07:00", R"([{"Quantity":"T","Reference":0.5,"Indicated":0}])");
  }

  void AddCert(const std::string& sn, const std::string& no, const std::string& cal, const std::string& due,
               const std::string& points) {
    const auto r = Admin("/DeviceCalibration/Add", {{"T_sn", sn}, {"Cert_no", no}, {"Lab", "计量院"},
                                                   {"Cal_date", cal}, {"Due_date", due}, {"Points", points}});
    ASSERT_EQ(r["Code"], 200) << r.dump();
  }

  Json Stats(const std::string& id, httplib::Params extra = {}) const {
    extra.emplace("T_task_id", id);
    const auto r = Admin("/TaskData/Stats", extra);
    EXPECT_EQ(r["Code"], 200) << r.dump();
    return r["Data"];
  }

  static const Json& SeriesOf(const Json& data, const std::string& sn) {
    for (const auto& s : data["Series"])
      if (s["T_sn"] == sn) return s;
    static const Json none;
    return none;
  }
};

TEST_F(CalibrationTest, StatisticsOfCorrectedReadingsWorkedOutByHand) {
  const std::string id = Fixture();
  Certificates();
  const Json d = Stats(id, {{"Corrected", "1"}});
  struct Want {
    const char* sn;
    double t_min, t_max, t_avg, rh_min, rh_max, rh_avg;
  };
  const std::vector<Want> want = {
      {"K1", 0.1, 40.4, 15.25, 50.5, 79.0, 64.75},  // (0.1 + 5.2 + 15.3 + 40.4) / 4; (50.5 + 60 + 69.5 + 79) / 4
      {"K2", 9.0, 11.0, 10.0, 50.0, 50.0, 50.0},    // the newer certificate from 08:07 on
      {"K3", 10.0, 10.5, 10.33, 50.0, 50.0, 50.0},  // 08:10 is past the due time: raw
      {"K4", 5.0, 5.0, 5.0, 50.0, 50.0, 50.0},      // no certificate: raw
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.sn);
    const Json& s = SeriesOf(d, w.sn);
    ASSERT_TRUE(s.is_object()) << d.dump(1);
    EXPECT_EQ(s["T_min"], w.t_min);
    EXPECT_EQ(s["T_max"], w.t_max);
    EXPECT_EQ(s["T_avg"], w.t_avg);
    EXPECT_EQ(s["RH_min"], w.rh_min);
    EXPECT_EQ(s["RH_max"], w.rh_max);
    EXPECT_EQ(s["RH_avg"], w.rh_avg);
  }
  EXPECT_EQ(SeriesOf(d, "K1")["T_min_time"], "2022-3-05 08:00:00");
  EXPECT_EQ(SeriesOf(d, "K2")["T_fluct"], 1.0);  // (11.0 - 9.0) / 2
  // The task: the hot spot is K1's corrected 40.4; 12 readings, Σ = 61.0 + 40.0 + 31.0 + 5.0.
  const Json& t = d["Task"];
  EXPECT_EQ(t["Hot"]["Value"], 40.4);
  EXPECT_EQ(t["Cold"]["Value"], 0.1);
  EXPECT_EQ(t["T_avg"], 11.42);  // 137.0 / 12 = 11.4166...
  EXPECT_EQ(t["Protocol"]["Corrected"], 1);

  // The same request on raw values.
  const Json raw = Stats(id);
  EXPECT_EQ(SeriesOf(raw, "K1")["T_max"], 40.0);
  EXPECT_EQ(SeriesOf(raw, "K1")["T_avg"], 15.0);
  EXPECT_EQ(SeriesOf(raw, "K2")["T_avg"], 10.0);
  EXPECT_EQ(SeriesOf(raw, "K2")["T_fluct"], 0.0);
  EXPECT_EQ(raw["Task"]["Protocol"]["Corrected"], 0);

  // The stored protocol says Corrected=1 from now on; a request may still ask for raw values.
  ASSERT_EQ(Admin("/TaskProtocol/Up", {{"T_task_id", id}, {"Corrected", "1"}})["Code"], 200);
  EXPECT_EQ(SeriesOf(Stats(id), "K1")["T_max"], 40.4);
  EXPECT_EQ(SeriesOf(Stats(id, {{"Corrected", "0"}}), "K1")["T_max"], 40.0);
  const auto bad = Admin("/TaskData/Stats", {{"T_task_id", id}, {"Corrected", "2"}});
  EXPECT_EQ(bad, (Json{{"Code", 202}, {"Msg", "Corrected 错误!"}, {"Data", nullptr}}));
}

TEST_F(CalibrationTest, WithoutCorrectedTheRepliesStayAsTheyWere) {
  const std::string id = Fixture();
  const httplib::Params window = {{"T_task_id", id}, {"Time_end", "2022-03-05 23:59:59"}};
  const auto stats_before = Admin("/TaskData/Stats", window);
  const auto series_before = Admin("/TaskData/Series", window);
  ASSERT_EQ(stats_before["Code"], 200);
  Certificates();
  EXPECT_EQ(Admin("/TaskData/Stats", window), stats_before);
  EXPECT_EQ(Admin("/TaskData/Series", window), series_before);
  httplib::Params off = window;
  off.emplace("Corrected", "0");
  EXPECT_EQ(Admin("/TaskData/Stats", off), stats_before);
}

TEST_F(CalibrationTest, TheCriterionNamesSeriesWithoutCover) {
  const std::string id = Fixture();
  Certificates();
  // Without any criterion there is no verdict, and so no calibration criterion.
  EXPECT_TRUE(Stats(id)["Task"]["Criteria"].empty());

  const Json c = Stats(id, {{"T_min", "-10"}, {"T_max", "50"}})["Task"]["Criteria"].back();
  EXPECT_EQ(c, Json::parse(R"J({"Key":"Calibration","Title":"校准有效","Limit":"各测点校准证书覆盖记录期间",
      "Value":"2/4 有效 (K3 已过期 2022-3-05 08:07:01, K4 无证书)","Pass":false})J"));

  // The two covered series alone pass; K3 alone up to its due time passes too.
  const auto covered = Stats(id, {{"T_min", "-10"}, {"T_sn_list", "K1,K2"}})["Task"];
  EXPECT_EQ(covered["Criteria"].back()["Value"], "2/2 有效");
  EXPECT_EQ(covered["Criteria"].back()["Pass"], true);
  const auto early = Stats(id, {{"T_min", "-10"}, {"T_sn_list", "K3"}, {"Time_end", "2022-03-05 08:07:00"}})["Task"];
  EXPECT_EQ(early["Criteria"].back()["Pass"], true);
  // A certificate from after the period covers none of it; one from inside it is not yet in
  // force at the first reading.
  AddCert("K4", "K4-LATE", "2022-03-06", "2023-03-06", R"([{"Quantity":"T","Reference":0,"Indicated":0}])");
  EXPECT_EQ(Stats(id, {{"T_min", "-10"}, {"T_sn_list", "K4"}})["Task"]["Criteria"].back()["Value"],
            "0/1 有效 (K4 无证书)");
  ASSERT_EQ(Admin("/Device/Add", {{"T_sn", "K5"}})["Code"], 200);
  AddRow(id, "K5", 5, 4.0, 50, "2022-03-05 08:00:00");
  AddRow(id, "K5", 5, 4.0, 50, "2022-03-05 08:10:00");
  AddCert("K5", "K5-2022", "2022-03-05 08:05", "2023-03-06", R"([{"Quantity":"T","Reference":0,"Indicated":0}])");
  EXPECT_EQ(Stats(id, {{"T_min", "-10"}, {"T_sn_list", "K5"}})["Task"]["Criteria"].back()["Value"],
            "0/1 有效 (K5 未生效 2022-3-05 08:00:00)");
}

TEST_F(CalibrationTest, SeriesAreCorrectedAndRawRowsStay) {
  const std::string id = Fixture();
  Certificates();
  const auto raw_rows = Admin("/TaskData/List", {{"T_task_id", id}, {"T_sn", "K1"}, {"page_z", "9999"}});
  const auto r = Admin("/TaskData/Series", {{"T_task_id", id}, {"T_sn_list", "K1,K2,K3"}, {"Corrected", "1"}});
  ASSERT_EQ(r["Code"], 200) << r.dump();
  const Json& s = r["Data"]["Series"];
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0]["T_t"], Json::parse("[0.1, 5.2, 15.3, 40.4]"));
  EXPECT_EQ(s[0]["T_rh"], Json::parse("[50.5, 60.0, 69.5, 79.0]"));
  EXPECT_EQ(s[1]["T_t"], Json::parse("[11.0, 11.0, 9.0, 9.0]"));
  EXPECT_EQ(s[2]["T_t"], Json::parse("[10.5, 10.5, 10.0]"));
  // The stored protocol's Corrected, and a request's 0 over it.
  ASSERT_EQ(Admin("/TaskProtocol/Up", {{"T_task_id", id}, {"Corrected", "1"}})["Code"], 200);
  EXPECT_EQ(AsUser("/UserTaskData/Series", {{"T_task_id", id}, {"T_sn_list", "K2"}})["Data"]["Series"][0]["T_t"],
            Json::parse("[11.0, 11.0, 9.0, 9.0]"));
  EXPECT_EQ(Admin("/TaskData/Series", {{"T_task_id", id}, {"T_sn_list", "K2"}, {"Corrected", "0"}})["Data"]["Series"][0]["T_t"],
            Json::parse("[10.0, 10.0, 10.0, 10.0]"));
  EXPECT_EQ(Admin("/TaskData/Series", {{"T_task_id", id}, {"Corrected", "yes"}}),
            (Json{{"Code", 202}, {"Msg", "Corrected 错误!"}, {"Data", nullptr}}));
  // Statistics with corrections leave every stored reading as it was.
  Stats(id);
  EXPECT_EQ(Admin("/TaskData/List", {{"T_task_id", id}, {"T_sn", "K1"}, {"page_z", "9999"}}), raw_rows);
  EXPECT_EQ(raw_rows["Data"]["List"][0]["T_t"], 40.0);
}

TEST_F(CalibrationTest, EachSeriesCalibrationForTheProbeTable) {
  const std::string id = Fixture();
  Certificates();
  const auto r = Admin("/TaskData/Calibration", {{"T_task_id", id}});
  ASSERT_EQ(r["Code"], 200) << r.dump();
  const Json& s = r["Data"]["Series"];
  ASSERT_EQ(s.size(), 4u) << r.dump(1);
  EXPECT_EQ(s[0]["T_sn"], "K1");
  EXPECT_EQ(s[0]["Time_start"], "2022-3-05 08:00:00");
  EXPECT_EQ(s[0]["Time_end"], "2022-3-05 08:15:00");
  const Json& k1 = s[0]["Calibration"];
  EXPECT_EQ(k1["State"], "有效");
  EXPECT_EQ(k1["Valid"], true);
  ASSERT_EQ(k1["Certs"].size(), 1u);
  Json cert = k1["Certs"][0];
  cert.erase("Id");
  EXPECT_EQ(cert, Json::parse(R"({"Cert_no":"K1-2022","Lab":"计量院","Cal_date":"2022-03-01T00:00:00+08:00",
      "Due_date":"2023-02-28T23:59:59+08:00","T_corr_max":0.4,"RH_corr_max":1.0,"Whole":true})"));

  // K2: the older certificate (which spans the whole period), then the newer one from 08:07.
  const Json& k2 = s[1]["Calibration"];
  EXPECT_EQ(k2["State"], "有效");
  ASSERT_EQ(k2["Certs"].size(), 2u);
  EXPECT_EQ(k2["Certs"][0]["Cert_no"], "K2-OLD");
  EXPECT_EQ(k2["Certs"][0]["Whole"], true);  // the old one spans the whole day
  EXPECT_EQ(k2["Certs"][1]["Cert_no"], "K2-NEW");
  EXPECT_EQ(k2["Certs"][1]["Whole"], false);
  EXPECT_EQ(k2["Certs"][1]["RH_corr_max"], nullptr);
  EXPECT_EQ(k2["Certs"][1]["T_corr_max"], -1.0);

  const Json& k3 = s[2]["Calibration"];
  EXPECT_EQ(k3["State"], "已过期");
  EXPECT_EQ(k3["Valid"], false);
  EXPECT_EQ(k3["Uncovered"], "2022-3-05 08:07:01");
  EXPECT_EQ(k3["Certs"][0]["Whole"], false);
  EXPECT_EQ(s[3]["Calibration"], Json::parse(R"({"State":"无证书","Valid":false,"Uncovered":"","Certs":[]})"));

  // The window narrows the period; the serial numbers choose and order the series.
  const auto early = Admin("/TaskData/Calibration", {{"T_task_id", id}, {"T_sn_list", "K3,K1"},
                                                     {"Time_end", "2022-03-05 08:05:00"}});
  ASSERT_EQ(early["Data"]["Series"].size(), 2u);
  EXPECT_EQ(early["Data"]["Series"][0]["T_sn"], "K3");
  EXPECT_EQ(early["Data"]["Series"][0]["Calibration"]["State"], "有效");

  // The owner sees it as administrators do; another task, or an unknown one, is refused.
  EXPECT_EQ(AsUser("/UserTaskData/Calibration", {{"T_task_id", id}}), r);
  const std::string other = NewTask("别人的", "someone-else");
  const Json refused = {{"Code", 201}, {"Msg", "T_task_id 错误!"}, {"Data", nullptr}};
  EXPECT_EQ(AsUser("/UserTaskData/Calibration", {{"T_task_id", other}}), refused);
  EXPECT_EQ(Admin("/TaskData/Calibration", {{"T_task_id", "nosuchtask00"}}), refused);
}

}  // namespace
}  // namespace tasktest
