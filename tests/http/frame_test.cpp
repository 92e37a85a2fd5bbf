// The service frame against real servers: schema sync, record cache, HTTP conventions.
#include <gtest/gtest.h>

#include <thread>

#include "account/account_model.h"
#include "account/token.h"
#include "app/startup.h"
#include "cache/record_json.h"
#include "db/mapper.h"
#include "http/params.h"
#include "http/reply.h"
#include "http/server.h"
#include "oplog/oplog_model.h"
#include "support/test_env.h"
#include "util/json.h"
#include "util/random.h"

namespace {

// Runs the schema sync, mapper, record cache and HTTP layer against live MySQL, Redis and HTTP
// servers. Srv starts one TestServer on first use and hands the same one to later callers; it is
// held by a pointer that is not deleted, so no destructor runs at exit. Rows and keys therefore
// outlive the test that wrote them, and tests clear a table or use their own names where counts
// matter. The Frame tests use a small server of their own with a single echo route, while the
// Service tests go through the full one.
testenv::TestServer& Srv() {
  static testenv::TestServer* srv = new testenv::TestServer("kt_http", 6);
  return *srv;
}

// ---- schema sync ------------------------------------------------------------------------------

TEST(SchemaSync, SecondRunCreatesNothingAndNewFieldsAddColumns) {
  auto& ctx = Srv().ctx();
  // The fixture already synced once: every registered table exists now.
  const auto again = db::SyncSchema(ctx.db(), ctx.registry);
  EXPECT_TRUE(again.ok);
  // No statements means the sync compares with the existing tables first, so it can be repeated at
  // each start.
  EXPECT_TRUE(again.statements.empty());

  // The row goes in before the column is added, so the read at the end shows that existing data
  // survives the ALTER.
  oplog::News n;
  n.News_Title = "kept";
  ASSERT_TRUE(db::Insert(ctx.db(), oplog::NewsTable(), n));

  struct NewsPlus {
    int64_t Id = 0;
    std::string News_Title, News_Extra;
    util::Time CreateTime, UpdateTime;
  };
  using F = db::Field<NewsPlus>;
  // A second mapping of the same MySQL table, with News_Extra as the field the table does not have
  // yet.
  const db::Table<NewsPlus> plus("News", {F::Id(&NewsPlus::Id), F("News_Title", &NewsPlus::News_Title),
                                          F("News_Extra", &NewsPlus::News_Extra).NotNull(),
                                          F::Created(&NewsPlus::CreateTime), F::Updated(&NewsPlus::UpdateTime)});
  // A separate registry keeps this altered mapping out of ctx.registry, which other tests use
  // through the shared server.
  db::Registry reg;
  reg.Register(plus.info());
  const auto added = db::SyncSchema(ctx.db(), reg);
  ASSERT_TRUE(added.ok);
  ASSERT_EQ(added.statements.size(), 1u);
  // A capital letter in a field name becomes an underscore and its small letter, except at the
  // start: News_Extra turns into news, the original underscore, then _extra, hence the double
  // underscore. The default of '' gives the row that is already there a value for the NOT NULL
  // column.
  EXPECT_EQ(added.statements[0], "ALTER TABLE `News` ADD COLUMN `news__extra` varchar(256) NOT NULL DEFAULT ''");
  const auto row = db::ReadById(ctx.db(), plus, n.Id);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row.value.News_Title, "kept");
}

TEST(SchemaSync, StopsAtTheFirstFailingStatement) {
  auto& ctx = Srv().ctx();
  struct Bad {
    int64_t Id = 0;
    std::string T_a;
  };
  using F = db::Field<Bad>;
  // A size of -1 leads to a statement that MySQL refuses, which is the failure this test needs.
  const db::Table<Bad> bad("Bad_Sync", {F::Id(&Bad::Id), F("T_a", &Bad::T_a).Size(-1)});
  const db::Table<Bad> fine("Fine_Sync", {F::Id(&Bad::Id), F("T_a", &Bad::T_a)});
  db::Registry reg;
  // The failing table must be registered first; the other way round Fine_Sync would be created
  // before the sync stops.
  reg.Register(bad.info());
  reg.Register(fine.info());
  const auto r = db::SyncSchema(ctx.db(), reg);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(db::QueryInt(ctx.db(), "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'Fine_Sync'", {}),
            0);
}

// ---- mapper ------------------------------------------------------------------------------------

TEST(Mapper, InsertUpdateListCountDelete) {
  auto& ctx = Srv().ctx();
  // The table is shared with other tests, and the counts below need exactly the five rows added
  // next.
  db::Exec(ctx.db(), "TRUNCATE TABLE `UserLogs`", {});
  // The titles contain % and _, the LIKE wildcards, and mixed case, so that a search which fails
  // to escape or to ignore case gives a different list.
  for (const char* title : {"Alpha", "a%b", "a_b", "xaBy", "zzz"}) oplog::Add_UserLogs(ctx.db(), "u1", "c", title, "");

  auto titles = [&](const db::Cond& where) {
    db::ListArgs a;
    a.where = where;
    // The minus sign asks for descending order, so the newest row comes first.
    a.order = {"-Id"};
    std::vector<std::string> out;
    const auto rows = db::List(ctx.db(), oplog::UserLogsTable(), a);
    for (const auto& r : *rows) out.push_back(r.Logs_Title);
    return out;
  };
  // Matching ignores case: "ab" is found in "xaBy". In "a%b" and "a_b" the two letters are not
  // adjacent.
  EXPECT_EQ(titles(db::Cond::Contains("Logs_Title", "ab")), (std::vector<std::string>{"xaBy"}));
  // The percent sign is matched literally. As a wildcard it would also let in titles such as "a_b"
  // and "xaBy".
  EXPECT_EQ(titles(db::Cond::Contains("Logs_Title", "a%")), (std::vector<std::string>{"a%b"}));
  EXPECT_EQ(titles(db::Cond::Contains("Logs_Title", "a_")), (std::vector<std::string>{"a_b"}));
  // Four of the five titles contain an a in either case; "zzz" is the one left out.
  EXPECT_EQ(titles(db::Cond::Contains("Logs_Title", "A") && db::Cond::Eq("Logs_uuid", "u1")).size(), 4u);
  EXPECT_EQ(titles(db::Cond::Eq("Logs_Title", "zzz") || db::Cond::Eq("Logs_Title", "Alpha")),
            (std::vector<std::string>{"zzz", "Alpha"}));
  // An empty search text matches every row, so an unfilled search field does not narrow a list.
  EXPECT_EQ(db::Count(ctx.db(), oplog::UserLogsTable(), db::Cond::Contains("Logs_Title", "")), 5);

  db::ListArgs page;
  page.order = {"Id"};
  // In ascending Id order the offset skips "Alpha" and "a%b", so the page holds "a_b" and "xaBy".
  page.offset = 2;
  page.limit = 2;
  const auto rows = db::List(ctx.db(), oplog::UserLogsTable(), page);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Logs_Title, "a_b");

  auto one = db::ReadOne(ctx.db(), oplog::UserLogsTable(), db::Cond::Eq("Logs_Title", "zzz"));
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(one.value.CreateTime.set);
  one.value.Logs_Txt = "changed";
  // Changed in memory but not named in the update's field list, so the stored value must remain
  // "c".
  one.value.Logs_class = "not written";
  EXPECT_EQ(db::Update(ctx.db(), oplog::UserLogsTable(), one.value, {"Logs_Txt"}), 1);
  const auto reread = db::ReadById(ctx.db(), oplog::UserLogsTable(), one.value.Id);
  EXPECT_EQ(reread.value.Logs_Txt, "changed");
  EXPECT_EQ(reread.value.Logs_class, "c");
  // A field name the table does not know makes the update fail instead of being ignored.
  EXPECT_FALSE(db::Update(ctx.db(), oplog::UserLogsTable(), one.value, {"NoSuchField"}));

  EXPECT_EQ(db::DeleteById(ctx.db(), oplog::UserLogsTable(), one.value), 1);
  // Deleting a row that is already gone is not an error: it reports 0 rows, and the read below
  // gives NotFound.
  EXPECT_EQ(db::DeleteById(ctx.db(), oplog::UserLogsTable(), one.value), 0);
  EXPECT_EQ(db::ReadById(ctx.db(), oplog::UserLogsTable(), one.value.Id).status, db::Status::NotFound);
}

TEST(Mapper, TimesRoundTripInLocalTime) {
  auto& ctx = Srv().ctx();
  db::Exec(ctx.db(), "CREATE TABLE IF NOT EXISTS t_times (t DATETIME)", {});
  const auto t = util::Time::ParseSql("2021-06-01 08:05:09");
  ASSERT_TRUE(db::Exec(ctx.db(), "INSERT INTO t_times VALUES (?)", {*t}));
  // DATE_FORMAT makes MySQL itself render the stored value. Comparing both columns catches a time
  // zone shift that writing and reading could otherwise cancel out between them.
  const auto rows = db::QueryAll(ctx.db(), "SELECT t, DATE_FORMAT(t, '%Y-%m-%d %H:%i:%s') AS f FROM t_times", {});
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Text("t"), "2021-06-01 08:05:09");
  // The alias is f in the statement, so this also shows that column lookup ignores case.
  EXPECT_EQ((*rows)[0].Text("F"), "2021-06-01 08:05:09");
}

TEST(OperationLog, JsonPayloadIsCompactAndEscaped) {
  auto& ctx = Srv().ctx();
  oplog::Add_UserLogs_T(ctx.db(), "uuid-1", "设备管理", "添加", util::Json{{"T_sn", "<a&b>"}, {"n", 1}});
  const auto r = db::ReadOne(ctx.db(), oplog::UserLogsTable(), db::Cond::Eq("Logs_uuid", "uuid-1"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.Logs_Txt, R"({"T_sn":"\u003ca\u0026b\u003e","n":1})");
  EXPECT_EQ(r.value.Logs_class, "设备管理");
}

// ---- record cache ------------------------------------------------------------------------------

TEST(RecordCache, PutGetLifetimeDelete) {
  auto& srv = Srv();
  cache::RecordCache c;
  const auto& cfg = srv.ctx().config;
  c.Open("redis_Test", cfg.Redis_address, cfg.Redis_dbNum, cfg.Redis_password, true);
  ASSERT_TRUE(c.is_open());

  oplog::Logs rec;
  rec.Logs_Title = "A1 record";
  // The cache joins its own name and the record key with a colon, which is why the raw commands
  // below ask for redis_Test:A1.
  EXPECT_TRUE(cache::PutRecord(c, oplog::LogsTable(), "A1", rec));
  const auto ttl = srv.redis().Command({"TTL", "redis_Test:A1"});
  ASSERT_TRUE(ttl);
  // Records live for one day, 24 * 3600 = 86400 seconds. The lower bound allows for almost 400
  // seconds passing between the write and this check.
  EXPECT_GT(ttl->integer, 86000);
  EXPECT_LE(ttl->integer, 86400);
  const auto raw = srv.redis().Command({"GET", "redis_Test:A1"});
  // The cached text is the table's JSON form, byte for byte, so a change to the field mapping also
  // changes what is cached.
  EXPECT_EQ(raw->str, util::DumpJson(oplog::LogsTable().ToJson(rec)));

  const auto got = cache::GetRecord(c, oplog::LogsTable(), "A1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Logs_Title, "A1 record");
  c.Delete("A1");
  EXPECT_FALSE(cache::GetRecord(c, oplog::LogsTable(), "A1"));

  // A value that does not decode gives an empty record, found.
  srv.redis().Command({"SET", "redis_Test:bad", "{not json"});
  const auto bad = cache::GetRecord(c, oplog::LogsTable(), "bad");
  // Callers cannot take a found record as proof of good data: an undecodable value is a hit with
  // empty fields, not a miss.
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Logs_Title, "");
}

TEST(RecordCache, UnreachableRedisLeavesTheCacheClosedAndHarmless) {
  cache::RecordCache c;
  // Relies on nothing listening on port 1. After a failed Open, Put returns false, GetIfExists
  // finds nothing and Delete returns quietly, so callers need not check is_open first.
  c.Open("redis_Test", "127.0.0.1:1", "0", "", true);
  EXPECT_FALSE(c.is_open());
  std::string err;
  EXPECT_FALSE(c.Put("k", "v", &err));
  EXPECT_FALSE(c.GetIfExists("k"));
  c.Delete("k");

  cache::RecordCache wrong_password;
  const auto& cfg = Srv().ctx().config;
  // The address is right here, so this shows that a refused password also leaves the cache closed.
  wrong_password.Open("redis_Test", cfg.Redis_address, cfg.Redis_dbNum, "wrong-password", true);
  EXPECT_FALSE(wrong_password.is_open());
  EXPECT_EQ(cache::RecordCache::ConfigText("redis_Device", "h:1", "0", ""),
            R"({"key":"redis_Device","conn":"h:1","dbNum":"0","password":""})");
}

// ---- HTTP conventions -------------------------------------------------------------------------

class Frame : public ::testing::Test {
 protected:
  // Runs once before the first Frame test. The order matters: the route is bound before the server
  // is built, and the port can be read after Listen has succeeded.
  static void SetUpTestSuite() {
    router_ = new http::Router;
    router_->Bind("/Echo", [](const http::Request& req, http::Response& res) {
      const http::Params p(req);
      // The route returns both the number and its ok flag, so a test can tell a real 0 from a
      // value that did not parse.
      const auto n = p.Int("n");
      http::Send(res, http::Ok(util::Json{{"a", p.Text("a")}, {"n", n.value}, {"ok", n.ok},
                                          {"token", http::Token(req)}}));
    });
    http::ServerOptions opts;
    opts.server_name = "app8080";
    // 1 MiB, small enough for the 2 MiB post in MultipartFieldsAndBadInput to go over it.
    opts.max_body_bytes = 1024 * 1024;
    server_ = new http::Server(*router_, opts);
    // Port 0 lets the system pick a free port, so parallel runs do not collide; port_ then takes
    // the number chosen.
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0));
    port_ = server_->port();
    server_->Start();
  }
  static void TearDownTestSuite() { delete server_; }
  static httplib::Client Client() { return httplib::Client("127.0.0.1", port_); }
  // Parsing does not throw; text that is not JSON gives a discarded value, which tests can check
  // with is_discarded.
  static util::Json Body(const httplib::Result& r) { return util::Json::parse(r->body, nullptr, false); }

  // Static because GoogleTest creates a new Frame object for each test, while the server must last
  // for the whole suite.
  static http::Router* router_;
  static http::Server* server_;
  static int port_;
};
http::Router* Frame::router_;
http::Server* Frame::server_;
int Frame::port_;

TEST_F(Frame, PreflightAndCorsHeaders) {
  auto c = Client();
  // Origin together with Access-Control-Request-Method is what makes an OPTIONS request a
  // preflight. Without them it reaches the route, as the next test shows.
  const auto pre = c.Options("/Echo", httplib::Headers{{"Origin", "http://elsewhere.example"},
                                                       {"Access-Control-Request-Method", "POST"},
                                                       {"Access-Control-Request-Headers", "content-type, X-Other"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 200);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
  // X-Other was asked for as well but is not granted.
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "content-type");
  EXPECT_EQ(pre->body, "");

  // This request sends no Origin, and the CORS headers are present all the same.
  const auto got = c.Get("/Echo");
  EXPECT_EQ(got->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(got->get_header_value("Access-Control-Expose-Headers"),
            "Content-Length,Access-Control-Allow-Origin,Access-Control-Allow-Headers,Content-Type");
  EXPECT_EQ(got->get_header_value("Server"), "app8080");
  EXPECT_EQ(got->get_header_value("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(Frame, EveryMethodReachesTheRouteAndUnknownPathsAre404) {
  auto c = Client();
  EXPECT_EQ(Body(c.Get("/Echo?a=q"))["Data"]["a"], "q");
  // When the query and the form body give the same name, the body value wins: "body", not "q".
  EXPECT_EQ(Body(c.Post("/Echo?a=q", "a=body", "application/x-www-form-urlencoded"))["Data"]["a"], "body");
  EXPECT_EQ(Body(c.Put("/Echo?a=q", "", "text/plain"))["Data"]["a"], "q");
  EXPECT_EQ(Body(c.Delete("/Echo?a=d"))["Data"]["a"], "d");
  EXPECT_EQ(Body(c.Patch("/Echo?a=p", "", "text/plain"))["Data"]["a"], "p");
  EXPECT_EQ(Body(c.Options("/Echo?a=o"))["Data"]["a"], "o");  // not a preflight
  // Builds the request by hand for the methods sent below, TRACE and CONNECT.
  auto send = [&c](const char* method, const char* path) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    return c.send(req);
  };
  EXPECT_EQ(Body(send("TRACE", "/Echo?a=t"))["Data"]["a"], "t");
  EXPECT_EQ(send("TRACE", "/User/Get")->status, 404);
  // A client reads no body after a 2xx answer to CONNECT: the status tells.
  EXPECT_EQ(send("CONNECT", "/Echo")->status, 200);
  EXPECT_EQ(send("CONNECT", "/User/Get")->status, 404);
  const auto nf = c.Get("/User/Get");
  EXPECT_EQ(nf->status, 404);
  // Paths match exactly: a trailing slash makes /Echo/ a different, unknown path.
  EXPECT_EQ(c.Post("/Echo/", "", "text/plain")->status, 404);
}

TEST_F(Frame, MultipartFieldsAndBadInput) {
  auto c = Client();
  // Each item is name, content, file name and content type; an empty file name makes it an
  // ordinary field.
  httplib::MultipartFormDataItems items = {{"a", "温度", "", ""}, {"n", "42", "", ""},
                                           {"file", "bytes", "x.bin", "application/octet-stream"}};
  const auto mp = Body(c.Post("/Echo", items));
  EXPECT_EQ(mp["Data"]["a"], "温度");
  EXPECT_EQ(mp["Data"]["n"], 42);
  EXPECT_EQ(mp["Data"]["ok"], true);

  const auto bad_int = Body(c.Post("/Echo", "n=4x", "application/x-www-form-urlencoded"));
  // Digits before the junk are not used: "4x" gives 0 with ok false, not 4.
  EXPECT_EQ(bad_int["Data"]["n"], 0);
  EXPECT_EQ(bad_int["Data"]["ok"], false);

  // Invalid UTF-8 comes back as valid JSON.
  const auto bin = c.Post("/Echo", "a=%FF%FEok", "application/x-www-form-urlencoded");
  // The bytes FF and FE never occur in UTF-8, and the parser would discard a reply that repeated
  // them raw.
  EXPECT_FALSE(Body(bin).is_discarded());

  // A broken multipart body is answered and the server stays up.
  const auto broken = c.Post("/Echo", "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv",
                             "multipart/form-data; boundary=xyz");
  // Any reply will do here, since the status is left open; the next request shows that the server
  // still answers.
  ASSERT_TRUE(broken);
  EXPECT_EQ(c.Get("/Echo")->status, 200);

  const auto big = c.Post("/Echo", std::string(2 * 1024 * 1024, 'x'), "text/plain");
  ASSERT_TRUE(big);
  // The body is 2 MiB against the limit of 1 MiB set in SetUpTestSuite.
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(c.Get("/Echo")->status, 200);
}

TEST_F(Frame, TokenCookieWinsOnlyWhenNotEmpty) {
  auto c = Client();
  EXPECT_EQ(Body(c.Get("/Echo?User_tokey=param", httplib::Headers{{"Cookie", "User_tokey=cookie"}}))["Data"]["token"],
            "cookie");
  // A cookie that is present but empty counts as absent, so the parameter is used.
  EXPECT_EQ(Body(c.Get("/Echo?User_tokey=param", httplib::Headers{{"Cookie", "x=1; User_tokey="}}))["Data"]["token"],
            "param");
  EXPECT_EQ(Body(c.Get("/Echo?User_tokey=param"))["Data"]["token"], "param");
}

// The whole HTTP surface (the original routes, the statistics, the fill, the task protocol and the
// sign-off, the console's own routes and the calibration certificates), in binding order, with the
// token check each handler runs first.
TEST(Service, RouteTableAndTokenChecks) {
  enum Check { kNone, kAdmin, kUser };
  // A vector rather than a map, because the binding order is compared too.
  const std::vector<std::pair<std::string, Check>> table = {
      {"/Login_Admin_verification", kNone}, {"/Login_verification", kNone},
      {"/DeviceClass/List", kAdmin}, {"/DeviceClass/Get", kAdmin}, {"/DeviceClass/Add", kAdmin},
      {"/DeviceClass/Up", kAdmin}, {"/DeviceClass/Del", kAdmin}, {"/DeviceClassList/List", kAdmin},
      {"/DeviceClassList/Add", kAdmin}, {"/DeviceClassList/Up", kAdmin}, {"/DeviceClassList/Del", kAdmin},
      {"/Device/List", kAdmin}, {"/Device/Add", kAdmin}, {"/Device/Up", kAdmin}, {"/Device/Del", kAdmin},
      {"/Device/Class", kAdmin}, {"/Device/Data", kAdmin}, {"/DeviceCalibration/List", kAdmin},
      {"/DeviceCalibration/Add", kAdmin}, {"/DeviceCalibration/Del", kAdmin},
      {"/UpFileToken", kNone}, {"/Task/List", kAdmin}, {"/Task/Get", kAdmin}, {"/Task/Add", kAdmin},
      {"/Task/Up", kAdmin}, {"/Task/Del", kAdmin}, {"/TaskData/Extract_TaskData", kAdmin},
      {"/TaskData/TaskDataClass_List", kAdmin}, {"/TaskData/List", kAdmin}, {"/TaskData/Add", kAdmin},
      {"/TaskData/AddS", kAdmin}, {"/TaskData/Up", kAdmin}, {"/TaskData/Del", kAdmin},
      {"/TaskData/DelTid", kAdmin}, {"/TaskData/Export_Data_Excel", kAdmin},
      {"/TaskData/Export_Data_PDF", kUser}, {"/TaskData/Export_Data_PDF_Admin", kAdmin},
      {"/TaskData/Check", kAdmin}, {"/TaskData/Fill", kAdmin},
      {"/UserTask/List", kUser}, {"/UserTask/Get", kUser}, {"/UserTaskData/List", kUser}, {"/TaskData/Stats", kAdmin},
      {"/UserTaskData/Stats", kUser}, {"/TaskData/Series", kAdmin}, {"/UserTaskData/Series", kUser},
      {"/TaskData/Calibration", kAdmin}, {"/UserTaskData/Calibration", kUser},
      {"/TaskProtocol/Get", kAdmin}, {"/TaskProtocol/Up", kAdmin}, {"/UserTaskProtocol/Get", kUser},
      {"/TaskSign/Sign", kAdmin}, {"/TaskSign/List", kAdmin}, {"/TaskSign/Verify", kAdmin}, {"/TaskSign/Reopen", kAdmin},
      {"/UserTaskSign/Sign", kUser}, {"/UserTaskSign/List", kUser}, {"/UserTaskSign/Verify", kUser},
      {"/TaskAudit/List", kAdmin}, {"/TaskAudit/Verify", kAdmin}, {"/UserTaskAudit/List", kUser},
      {"/User/List", kAdmin}, {"/User/Add", kAdmin}, {"/User/Up", kAdmin}, {"/User/Del", kAdmin},
      {"/Template/List_html", kNone}, {"/Template/List_", kNone}, {"/Template/List", kNone},
      {"/Template/Get", kNone}, {"/Template/Add", kNone}, {"/Template/Up", kNone}, {"/Template/Del", kNone},
      {"/VerifyTemplate/List", kNone}, {"/VerifyTemplate/Add", kNone}, {"/VerifyTemplate/Up", kNone},
      {"/VerifyTemplate/Del", kNone}, {"/VerifyTemplate/Map_List", kNone}, {"/VerifyTemplate/Map_Add", kNone},
      {"/VerifyTemplate/Map_Up", kNone}, {"/VerifyTemplate/Map_Del", kNone},
      {"/healthz", kNone}, {"/readyz", kNone}, {"/metrics", kNone}, {"/openapi.yaml", kNone},
      {"/Service/TimeZone", kNone},
      {"/console", kNone}, {"/console/", kNone}};

  auto& ctx = Srv().ctx();
  http::Router router;
  // This router serves to list the paths; the requests below go to the server behind Srv().
  app::BindRoutes(router, ctx);
  std::vector<std::string> want;
  for (const auto& [path, check] : table) want.push_back(path);
  // A route added, removed or moved in BindRoutes fails here until the table is changed to match,
  // which forces a decision on its token check.
  EXPECT_EQ(router.paths(), want);

  // One live token of each kind.
  account::Admin a;
  // The plain Insert is given a ready T_uuid, whereas the user below relies on Add_User to fill in
  // T_uuid, which the token then needs.
  a.T_uuid = util::NewUuid();
  ASSERT_TRUE(db::Insert(ctx.db(), account::AdminTable(), a));
  account::User u;
  // The random suffix keeps the name from clashing with a user already in the shared database.
  u.T_user = "route-table-" + util::NewUuid();
  ASSERT_TRUE(account::Add_User(*ctx.locks, ctx.config.MysqlServer_Database, u));
  const std::string admin_token = account::Add_Tokey(ctx.tokens, a.T_uuid);
  const std::string user_token = account::Add_Tokey(ctx.tokens, u.T_uuid);

  // The refusal is a Code of 302 in the JSON body, not the HTTP status. Replies that are not JSON
  // count as not refused.
  auto is_302 = [](const util::Json& r) { return !r.is_discarded() && r["Code"] == 302; };
  for (const auto& [path, check] : table) {
    SCOPED_TRACE(path);
    if (check == kNone) {
      // Open routes are called without parameters and may answer anything except the token
      // refusal.
      EXPECT_FALSE(is_302(Srv().Post(path)));
      continue;
    }
    // First without a token, then with a valid token of the wrong kind: a user token on admin
    // routes and an admin token on user routes.
    EXPECT_TRUE(is_302(Srv().Post(path)));
    // The other kind's live token is refused before anything else happens.
    EXPECT_TRUE(is_302(Srv().Post(path, {}, check == kAdmin ? user_token : admin_token)));
  }
}

// Repeats the 404 check on the full server, whose Server header carries a different name from the
// one in Frame.
TEST(Service, FullServerAnswersUnknownPathsWith404) {
  auto c = Srv().Client();
  const auto r = c->Get("/no/such/route");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->get_header_value("Server"), "kem_test0");
}

}  // namespace
