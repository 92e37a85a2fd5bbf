// The service with a faulty network between it and MariaDB: every MySQL connection of the
// service (its pool and its readiness probe) goes through a testenv::FaultProxy that adds
// latency, resets connections, refuses new ones or stalls. Tables are checked over a direct
// connection that bypasses the proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "account/account_model.h"
#include "db/driver.h"
#include "db/mapper.h"
#include "device/device_model.h"
#include "support/fault_proxy.h"
#include "support/test_env.h"
#include "util/json.h"
#include "util/random.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kDb = "kt_faults";

testenv::FaultProxy& Proxy() {
  static auto* p = new testenv::FaultProxy(testenv::GetServices().mysql_addr);
  return *p;
}

testenv::TestServer& Srv() {
  static auto* s = [] {
    core::Config c = testenv::FreshConfig(kDb, 15);
    c.MysqlServer_UrlPort = Proxy().address();
    return new testenv::TestServer(c);
  }();
  return *s;
}

struct Reply {
  bool answered = false;  // within the client's 10 s
  int status = 0;
  util::Json body;
  double seconds = 0;
  std::string retry_after;  // the Retry-After header, "" without one
};

// One POST with a 10 s bound on the whole exchange.
Reply Call(const std::string& path, const httplib::Params& params, const std::string& token = "",
           int timeout_s = 10) {
  httplib::Client c("127.0.0.1", Srv().port());
  c.set_connection_timeout(2, 0);
  c.set_read_timeout(timeout_s, 0);
  c.set_write_timeout(timeout_s, 0);
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Cookie", "User_tokey=" + token);
  const auto t0 = Clock::now();
  auto res = c.Post(path, headers, params);
  Reply r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!res) return r;
  r.answered = true;
  r.status = res->status;
  r.body = util::Json::parse(res->body, nullptr, false);
  r.retry_after = res->get_header_value("Retry-After");
  return r;
}

Reply GetPlain(const std::string& path) {
  httplib::Client c("127.0.0.1", Srv().port());
  c.set_connection_timeout(2, 0);
  c.set_read_timeout(10, 0);
  const auto t0 = Clock::now();
  auto res = c.Get(path);
  Reply r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!res) return r;
  r.answered = true;
  r.status = res->status;
  return r;
}

// A reply a client can act on: the JSON envelope (Code and Msg) or HTTP 503. The callers here
// hold a valid token, so a database failure must never tell them to log in again.
::testing::AssertionResult Clean(const Reply& r) {
  if (!r.answered) return ::testing::AssertionFailure() << "no answer within the client's timeout";
  if (r.status == 503) return ::testing::AssertionSuccess();
  if (r.status != 200) return ::testing::AssertionFailure() << "HTTP " << r.status;
  if (!r.body.is_object() || !r.body.contains("Code") || !r.body["Code"].is_number_integer() ||
      !r.body.contains("Msg") || !r.body["Msg"].is_string())
    return ::testing::AssertionFailure() << "not an envelope: " << r.body.dump();
  if (r.body["Code"] == 302) return ::testing::AssertionFailure() << "told to log in again: " << r.body.dump();
  return ::testing::AssertionSuccess();
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Proxy().Resume();
    Proxy().Refuse(false);
    Proxy().SetLatency(milliseconds(0));
    Srv().Reset();
    token_ = MakeAdmin();
  }
  void TearDown() override {
    Proxy().Resume();
    Proxy().Refuse(false);
    Proxy().SetLatency(milliseconds(0));
  }

  static std::string MakeAdmin() {
    account::Admin a;
    a.T_uuid = util::NewUuid();
    a.T_name = a.T_user = "faults";
    a.T_State = 1;
    EXPECT_TRUE(db::Insert(Srv().ctx().db(), account::AdminTable(), a));
    const std::string token = util::NewUuid();
    Srv().redis().Command({"SETEX", "redis_Tokey:" + token, "86400", a.T_uuid});
    return token;
  }

  // n register rows "D00".."D(n-1)" with SIM number sim; their Ids in order.
  static std::vector<int64_t> AddDevices(int n, const std::string& sim) {
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) {
      device::Device d;
      d.T_sn = "D" + std::string(i < 10 ? "0" : "") + std::to_string(i);
      d.T_MSISDN = sim;
      d.T_State = 1;
      const auto id = db::Insert(Srv().ctx().db(), device::DeviceTable(), d);
      EXPECT_TRUE(id);
      ids.push_back(id.value_or(0));
    }
    return ids;
  }

  Reply List(const httplib::Params& params = {{"page", "1"}, {"page_z", "40"}}) const {
    return Call("/Device/List", params, token_);
  }

  // A good list reply's data; dies on anything else.
  util::Json GoodList(const httplib::Params& params = {{"page", "1"}, {"page_z", "40"}}) const {
    const Reply r = List(params);
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.is_object()) << r.body.dump();
    if (!r.body.is_object()) return {};
    EXPECT_EQ(r.body["Code"], 200) << r.body.dump();
    return r.body["Data"];
  }

  // Direct rows (bypassing the proxy): "T_sn T_MSISDN" by Id.
  static std::map<int64_t, std::string> DeviceRows() {
    db::ConnConfig cc = testenv::ServerConnConfig();
    cc.database = kDb;
    std::string err;
    db::MysqlPtr conn = db::Connect(cc, &err);
    EXPECT_TRUE(conn) << err;
    std::map<int64_t, std::string> out;
    if (!conn || mysql_query(conn.get(), "SELECT ID, t_sn, t__m_s_i_s_d_n FROM Device") != 0) return out;
    MYSQL_RES* res = mysql_store_result(conn.get());
    while (MYSQL_ROW row = mysql_fetch_row(res)) out[std::atoll(row[0])] = std::string(row[1]) + " " + row[2];
    mysql_free_result(res);
    return out;
  }

  // Direct (bypassing the proxy): the register rows of serial number sn, and whether its reading
  // table exists.
  static std::pair<int64_t, bool> Registered(const std::string& sn) {
    db::ConnConfig cc = testenv::ServerConnConfig();
    cc.database = kDb;
    std::string err;
    db::MysqlPtr conn = db::Connect(cc, &err);
    EXPECT_TRUE(conn) << err;
    if (!conn) return {-1, false};
    auto count = [&](const std::string& sql) -> int64_t {
      if (mysql_query(conn.get(), sql.c_str()) != 0) return -1;
      MYSQL_RES* res = mysql_store_result(conn.get());
      MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
      const int64_t n = row && row[0] ? std::atoll(row[0]) : -1;
      if (res) mysql_free_result(res);
      return n;
    };
    const int64_t rows = count("SELECT COUNT(*) FROM Device WHERE t_sn = '" + sn + "'");
    const int64_t tables = count(
        "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + std::string(kDb) +
        "' AND TABLE_NAME = 'Z_DeviceData_" + sn + "'");
    return {rows, tables == 1};
  }

  // Makes the next statement of the service open a fresh connection through the proxy, which is
  // then reset after `after` bytes (both directions together).
  static void CutNextConnectionAfter(uint64_t after) {
    Proxy().ResetAll();
    std::this_thread::sleep_for(milliseconds(200));  // the pool drops its dead idle connections
    Proxy().ResetNextAfter(after);
  }

  std::string token_;
};

// Every MySQL round trip 50 ms slower: the same replies as without delay, from several clients
// at once, none failing.
TEST_F(FaultTest, LatencyOnEveryRoundTripKeepsListsRight) {
  AddDevices(30, "139");
  const std::vector<httplib::Params> asks = {{{"page", "1"}, {"page_z", "40"}},
                                             {{"page", "2"}, {"page_z", "7"}},
                                             {{"T_sn", "D1"}},
                                             {{"T_MSISDN", "none"}}};
  std::vector<util::Json> expected;
  for (const auto& a : asks) expected.push_back(GoodList(a));
  ASSERT_EQ(expected[0]["Num"], 30);
  ASSERT_EQ(expected[0]["List"].size(), 30u);
  ASSERT_EQ(expected[1]["List"].size(), 7u);
  ASSERT_EQ(expected[2]["Num"], 10);
  ASSERT_EQ(expected[3]["Num"], 0);

  Proxy().SetLatency(milliseconds(50));
  // The delay is really in the path: a list takes at least one round trip.
  EXPECT_GE(List().seconds, 0.05);
  std::vector<std::thread> clients;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        const size_t k = static_cast<size_t>(t + i) % asks.size();
        const Reply r = List(asks[k]);
        if (!r.answered || r.status != 200 || !r.body.is_object() || r.body["Code"] != 200 ||
            r.body["Data"] != expected[k]) {
          ++wrong;
          ADD_FAILURE() << "ask " << k << ": HTTP " << r.status << " " << r.body.dump();
        }
      }
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Connections reset under a list — all at once while requests run, a new one partway through,
// and reconnects refused for a while: every request is answered cleanly within 10 s, and once the
// network is well the list is as before.
TEST_F(FaultTest, ResetsUnderAListAnswerCleanlyAndHeal) {
  AddDevices(40, "139");
  const util::Json expected = GoodList();
  ASSERT_EQ(expected["Num"], 40);

  {
    SCOPED_TRACE("all connections reset while requests run");
    Proxy().SetLatency(milliseconds(50));
    const uint64_t accepted_before = Proxy().accepted();
    std::atomic<bool> done{false};
    std::vector<std::future<std::vector<Reply>>> clients;
    for (int t = 0; t < 6; ++t)
      clients.push_back(std::async(std::launch::async, [&] {
        std::vector<Reply> got;
        for (int i = 0; i < 4; ++i) got.push_back(List());
        return got;
      }));
    std::thread resetter([&] {
      while (!done) {
        std::this_thread::sleep_for(milliseconds(130));
        Proxy().ResetAll();
      }
    });
    for (auto& c : clients)
      for (const Reply& r : c.get()) EXPECT_TRUE(Clean(r)) << r.body.dump();
    done = true;
    resetter.join();
    EXPECT_GT(Proxy().accepted(), accepted_before);  // the service did reconnect
    Proxy().SetLatency(milliseconds(0));
    EXPECT_EQ(GoodList(), expected);
  }

  for (const uint64_t after : {50, 400, 1500, 4000}) {
    SCOPED_TRACE("a new connection reset after " + std::to_string(after) + " bytes");
    Proxy().ResetAll();  // the pool's idle connections go; the next request opens a new one
    std::this_thread::sleep_for(milliseconds(300));
    const uint64_t resets_before = Proxy().resets();
    Proxy().ResetNextAfter(after);
    // The cut may come in a later request than the first on that connection.
    for (int i = 0; i < 5 && Proxy().resets() == resets_before; ++i) {
      const Reply r = List();
      EXPECT_TRUE(Clean(r)) << r.body.dump();
    }
    EXPECT_GT(Proxy().resets(), resets_before);
    EXPECT_EQ(GoodList(), expected);
  }

  {
    SCOPED_TRACE("reconnects refused");
    Proxy().Refuse(true);
    Proxy().ResetAll();
    std::this_thread::sleep_for(milliseconds(300));
    for (int i = 0; i < 3; ++i) {
      const Reply r = List();
      EXPECT_TRUE(Clean(r)) << r.body.dump();
    }
    EXPECT_EQ(GetPlain("/readyz").status, 503);
    Proxy().Refuse(false);
    EXPECT_EQ(GoodList(), expected);
  }
}

// Changes cut off by resets: each request is answered cleanly, each row holds either all of its
// change or none of it, and a change reported done is in the table.
TEST_F(FaultTest, ResetsUnderChangesLeaveThemWholeOrAbsent) {
  const auto ids = AddDevices(24, "old");
  Proxy().SetLatency(milliseconds(50));
  std::vector<std::future<Reply>> changes;
  for (size_t i = 0; i < ids.size(); ++i)
    changes.push_back(std::async(std::launch::async, [&, i] {
      std::this_thread::sleep_for(milliseconds(25 * static_cast<int>(i)));
      return Call("/Device/Up", {{"Id", std::to_string(ids[i])}, {"T_sn", "N" + std::to_string(i)}, {"T_MSISDN", "new"}},
                  token_);
    }));
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(milliseconds(300));
    Proxy().ResetAll();
  }
  std::vector<Reply> replies;
  for (auto& c : changes) replies.push_back(c.get());
  Proxy().SetLatency(milliseconds(0));

  const auto rows = DeviceRows();
  ASSERT_EQ(rows.size(), ids.size());
  int done = 0, reported = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE("device " + std::to_string(i));
    const Reply& r = replies[i];
    EXPECT_TRUE(Clean(r)) << r.body.dump();
    const std::string before = "D" + std::string(i < 10 ? "0" : "") + std::to_string(i) + " old";
    const std::string after = "N" + std::to_string(i) + " new";
    const std::string& row = rows.at(ids[i]);
    EXPECT_TRUE(row == before || row == after) << row;
    if (row == after) ++done;
    if (r.status == 200 && r.body.is_object() && r.body["Code"] == 200) {
      ++reported;
      EXPECT_EQ(row, after);
    }
  }
  // Resets came while changes ran, so some were cut off (not done, or done but not reported).
  EXPECT_LT(reported, static_cast<int>(ids.size()));
  EXPECT_GE(done, reported);
  RecordProperty("changes_done", done);
  RecordProperty("changes_reported", reported);

  // Whatever was cut off can be done again now.
  for (size_t i = 0; i < ids.size(); ++i) {
    const Reply r = Call("/Device/Up", {{"Id", std::to_string(ids[i])}, {"T_sn", "N" + std::to_string(i)}, {"T_MSISDN", "new"}},
                         token_);
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.body["Code"], 200) << r.body.dump();
  }
  for (const auto& [id, row] : DeviceRows()) EXPECT_EQ(row.substr(row.size() - 3), "new") << id;
}

// MariaDB stops answering for 9 s without closing anything: liveness stays quick, readiness
// says 503 within a few seconds, a list asked meanwhile waits, and all is well again within a
// few seconds of the end of the stall.
TEST_F(FaultTest, StalledDatabaseFailsReadinessOnlyAndRecovers) {
  AddDevices(12, "139");
  const util::Json expected = GoodList();
  ASSERT_EQ(GetPlain("/readyz").status, 200);

  Proxy().Stall();
  const auto stalled_at = Clock::now();
  auto waiting = std::async(std::launch::async, [&] { return Call("/Device/List", {{"page", "1"}, {"page_z", "40"}}, token_, 30); });

  for (int i = 0; i < 5; ++i) {
    const Reply h = GetPlain("/healthz");
    EXPECT_EQ(h.status, 200);
    EXPECT_LT(h.seconds, 1.0);
  }
  const Reply ready = GetPlain("/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_LT(ready.seconds, 5.0);
  for (int i = 0; i < 3; ++i) {
    const Reply h = GetPlain("/healthz");
    EXPECT_EQ(h.status, 200);
    EXPECT_LT(h.seconds, 1.0);
  }
  EXPECT_EQ(waiting.wait_for(milliseconds(0)), std::future_status::timeout);  // still held

  std::this_thread::sleep_until(stalled_at + seconds(9));
  Proxy().Resume();
  const auto resumed_at = Clock::now();

  int status = 0;
  while (Clock::now() - resumed_at < seconds(5)) {
    status = GetPlain("/readyz").status;
    if (status == 200) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(status, 200) << "readiness not back 5 s after the stall";
  ASSERT_EQ(waiting.wait_until(resumed_at + seconds(5)), std::future_status::ready);
  const Reply held = waiting.get();
  EXPECT_TRUE(held.answered);
  EXPECT_EQ(held.body["Code"], 200) << held.body.dump();
  EXPECT_EQ(held.body["Data"], expected);
  EXPECT_EQ(GoodList(), expected);
}

// /Device/Add cut off anywhere: a fresh connection is reset after n bytes, n stepping through the
// whole exchange, so that each statement of an add (the caller's account, the duplicate check, the
// reading table, the register row, the log entry) is cut in some run. A registered logger always has
// its reading table, and a second add of the same serial number leaves one register row and the
// table.
TEST_F(FaultTest, AddCutOffAnywhereLeavesTheLoggerWholeOrRepairable) {
  int cuts = 0;
  for (uint64_t after = 100;; after += 120) {
    SCOPED_TRACE("reset after " + std::to_string(after) + " bytes");
    ASSERT_LT(after, 40000u) << "the add never got through whole";
    const std::string sn = "CUT" + std::to_string(after);
    CutNextConnectionAfter(after);
    const uint64_t resets_before = Proxy().resets();
    const Reply first = Call("/Device/Add", {{"T_sn", sn}, {"T_MSISDN", "139"}}, token_);
    const bool cut = Proxy().resets() > resets_before;
    EXPECT_TRUE(Clean(first)) << first.body.dump();
    const auto [rows, table] = Registered(sn);
    EXPECT_LE(rows, 1);
    if (rows > 0) {
      EXPECT_TRUE(table) << "a register row without its reading table";
    }
    if (first.status == 200 && first.body.is_object() && first.body["Code"] == 200) {
      EXPECT_EQ(rows, 1);
      EXPECT_TRUE(table);
    }

    Proxy().ResetAll();  // the connection that carries the limit goes
    std::this_thread::sleep_for(milliseconds(200));
    const Reply again = Call("/Device/Add", {{"T_sn", sn}, {"T_MSISDN", "139"}}, token_);
    ASSERT_TRUE(again.answered);
    ASSERT_TRUE(again.body.is_object()) << again.status;
    EXPECT_TRUE(again.body["Code"] == 200 || again.body["Code"] == 201) << again.body.dump();
    const auto [rows_again, table_again] = Registered(sn);
    EXPECT_EQ(rows_again, 1);
    EXPECT_TRUE(table_again);
    if (!cut) break;  // the whole add went through below the limit: every point of it was cut before
    ++cuts;
  }
  EXPECT_GT(cuts, 5);
  RecordProperty("add_cuts", cuts);
}

// A list whose connection is reset while its rows arrive (and, at the small limits, while it is
// asked or counted): the whole page as without faults, or HTTP 503 with Retry-After: 1, never a
// shorter or empty page answered "ok!" as if the register held that.
TEST_F(FaultTest, ListCutOffWhileRowsArriveIsNeverAShorterPage) {
  AddDevices(600, "139");
  const httplib::Params all = {{"page", "1"}, {"page_z", "600"}};
  const util::Json expected = GoodList(all);
  ASSERT_EQ(expected["Num"], 600);
  ASSERT_EQ(expected["List"].size(), 600u);
  int refused = 0;
  for (uint64_t after = 200;; after = after * 3 / 2) {
    SCOPED_TRACE("reset after " + std::to_string(after) + " bytes");
    ASSERT_LT(after, 50000000u) << "the list never got through whole";
    CutNextConnectionAfter(after);
    const uint64_t resets_before = Proxy().resets();
    const Reply r = List(all);
    const bool cut = Proxy().resets() > resets_before;
    ASSERT_TRUE(r.answered);
    if (r.status == 503) {
      EXPECT_EQ(r.retry_after, "1");
      ++refused;
    } else {
      EXPECT_EQ(r.status, 200);
      ASSERT_TRUE(r.body.is_object());
      EXPECT_EQ(r.body["Code"], 200) << r.body.dump();
      EXPECT_EQ(r.body["Data"], expected) << "a page other than the register's";
    }
    if (!cut) break;
  }
  EXPECT_GT(refused, 3);
  Proxy().ResetAll();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(GoodList(all), expected);
}

}  // namespace
