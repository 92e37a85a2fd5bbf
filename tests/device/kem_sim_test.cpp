// The readings simulator (tools/kem_sim) against the test database, read back through the service.
#include <cstdlib>
#include <sys/wait.h>

#include <filesystem>

#include "device_fixture.h"

namespace {

using devtest::DeviceTest;
using devtest::ExpectReply;

// Adds the path of the simulator and a way to run it; without the built program its tests are
// skipped, not failed.
class KemSimTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    binary_ = std::string(KEM_BINARY_DIR) + "/kem_sim";
    if (!std::filesystem::exists(binary_)) GTEST_SKIP() << "kem_sim is not built";
  }
  // Runs kem_sim on the fixture's database; the password travels in the environment.
  int Sim(const std::string& args) {
    const auto& s = testenv::GetServices();
    setenv("KEM_MYSQL_PASSWORD", s.mysql_password.c_str(), 1);
    const std::string cmd = binary_ + " --mysql " + s.mysql_addr + " --user " + s.mysql_user +
                            " --database kt_device " + args + " >/dev/null";
    const int rc = std::system(cmd.c_str());
    // std::system returns a wait status, not the exit code. A run ended by a signal gives -1, so
    // it equals no exit code.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  std::string binary_;
};

TEST_F(KemSimTest, DemoRegistersLoggersWithAWeekOfReadingsOnce) {
  ASSERT_EQ(Sim("demo"), 0);
  ASSERT_EQ(Sim("demo"), 0);  // a second run adds nothing

  const auto admin = MakeAdmin("a");
  const auto list = Call("/Device/List", admin, {{"T_sn", "KEMDEMO"}});
  ExpectReply(list, 200, "ok!");
  EXPECT_EQ(list["Data"]["Num"], 4);
  for (const char* sn : {"KEMDEMO001", "KEMDEMO002", "KEMDEMO003", "KEMDEMO004"}) {
    SCOPED_TRACE(sn);
    const std::string table = std::string("Z_DeviceData_") + sn;
    // A week of five-minute steps is 7 * 24 * 12 = 2016 readings. The lost hour counts both its
    // ends, 60 / 5 + 1 = 13, which leaves 2003.
    const int64_t want = std::string(sn) == "KEMDEMO004" ? 2016 - 13 : 2016;  // one lost hour
    EXPECT_EQ(CountRows("SELECT COUNT(*) FROM " + table), want);
    EXPECT_EQ(CountRows("SELECT MIN(ID) FROM " + table), 5);
    // Five-minute steps from one week back.
    EXPECT_EQ(CountRows("SELECT COUNT(*) FROM " + table + " WHERE MOD(UNIX_TIMESTAMP(t_time), 300) <> 0"), 0);
    // 2016 readings span 2015 steps. This holds for KEMDEMO004 too, so its lost hour lies inside
    // the week and not at either end.
    EXPECT_EQ(CountRows("SELECT TIMESTAMPDIFF(SECOND, MIN(t_time), MAX(t_time)) FROM " + table), 2015 * 300);
    const auto data = Call("/Device/Data", admin, {{"T_sn", sn}, {"page_z", "1"}});
    // Num counts all readings although the page holds a single row.
    EXPECT_EQ(data["Data"]["Num"], want);
    EXPECT_EQ(data["Data"]["List"][0]["T_id"], 1);
  }
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM Device WHERE t__state = 1 AND t_note_time_interval = 300"), 4);
}

TEST_F(KemSimTest, FillHonoursCountIntervalGapsAndTruncate) {
  // Both methods fill the same two tables, so the second pass needs --truncate: without it the 90
  // rows of the first would still be counted.
  for (const char* method : {"load", "insert"}) {
    SCOPED_TRACE(method);
    ASSERT_EQ(Sim(std::string("--method ") + method +
                  " --truncate --sn F1,F2 --count 100 --interval 60 --start '2022-03-05 08:00:00'"
                  " --gap '2022-03-05 08:10:00,2022-03-05 08:19:00'"),
              0);
    for (const char* table : {"Z_DeviceData_F1", "Z_DeviceData_F2"}) {
      // 100 readings a minute apart, less the ten from 08:10 to 08:19 with both ends included.
      EXPECT_EQ(CountRows(std::string("SELECT COUNT(*) FROM ") + table), 90);
      EXPECT_EQ(CountRows(std::string("SELECT MIN(ID) FROM ") + table), 5);
    }
    EXPECT_EQ(CountRows("SELECT COUNT(*) FROM Z_DeviceData_F1 WHERE t_time BETWEEN ? AND ?",
                        {std::string("2022-03-05 08:10:00"), std::string("2022-03-05 08:19:00")}),
              0);
    // The last reading is 99 minutes after 08:00. The gap removes readings without pushing later
    // ones back, or the series would end at 09:49.
    EXPECT_EQ(CountRows("SELECT COUNT(*) FROM Z_DeviceData_F1 WHERE t_time = '2022-03-05 09:39:00'"), 1);
  }
  EXPECT_EQ(CountRows("SELECT COUNT(*) FROM Device"), 0);  // fill registers nothing unless asked
  // A serial number becomes part of a table name, and one with a hyphen must end the run with an
  // error code.
  EXPECT_NE(Sim("--sn BAD-SN --count 1"), 0);
}

}  // namespace
