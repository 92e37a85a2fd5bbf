// Pure pieces of the service frame: settings, JSON forms, times, pager, parameters, logger text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <regex>

#include "core/config.h"
#include "db/table.h"
#include "http/params.h"
#include "http/reply.h"
#include "logs/println.h"
#include "util/json.h"
#include "util/random.h"
#include "util/time.h"
#include "util/work_gate.h"

namespace {

// Compares small pieces of the service with literal results or with a slower reference: settings
// text to limits and thread counts, JSON and time texts, the pager, number parsing and the reply
// envelope. The record tests share Rec, RecTable and OddRecords: the same odd values are written
// once through a Json document and once directly, and both texts must match byte for byte. TZ
// belongs to the whole process, so the tests that switch zones end by setting Asia/Shanghai again,
// and OddRecords sets it for itself.
TEST(Config, ReadsTheKeysAndDefaultsTheRest) {
  const auto c = core::ParseConfig(
      "appname = app\n"
      "HTTPPort = 8080\n"
      "MysqlServer_UrlPort = 127.0.0.1:3306\n"
      "MysqlServer_Password = \"p w\"\n"
      "MysqlServer_MaxIdleConnections = 12\n"
      "MysqlServer_MaxOpenConnections = many\n"
      "Redis_dbNum = 3\n"
      "[other]\n"
      "Qiniu_BUCKET = not-top-level\n");
  EXPECT_EQ(c.AppName, "app");
  EXPECT_EQ(c.HTTPPort, "8080");
  EXPECT_EQ(c.MysqlServer_Password, "p w");
  EXPECT_EQ(c.MysqlServer_MaxIdleConnections, 12);
  EXPECT_EQ(c.MysqlServer_MaxOpenConnections, 0);  // not a number
  EXPECT_EQ(c.Redis_dbNum, "3");
  EXPECT_EQ(c.Qiniu_BUCKET, "");
  // Qiniu_UcHost falls back to a built-in value and, unlike the other missing keys, is not
  // reported in the defaulted list below.
  EXPECT_EQ(c.Qiniu_UcHost, core::kDefaultQiniuUcHost);
  const std::vector<std::string> want_defaulted = {"MysqlServer_Database", "MysqlServer_Username",
                                                   "MysqlServer_MaxOpenConnections", "Redis_address",
                                                   "Redis_password", "Qiniu_AccessKey",
                                                   "Qiniu_SecretKey", "Qiniu_BUCKET"};
  // Vector equality also fixes the order. The list holds absent keys, a key whose value failed to
  // parse (MaxOpenConnections = many), and Qiniu_BUCKET, which appears in the text but only under
  // [other].
  EXPECT_EQ(c.defaulted, want_defaulted);
}

TEST(Config, ServingKeysAreOptionalWithDefaults) {
  const auto d = core::ParseConfig("appname = app\n");
  EXPECT_EQ(d.HTTPWorkers, 0);
  EXPECT_EQ(d.HTTPActiveHandlers, 0);
  EXPECT_EQ(d.HTTPIdleTimeout, 60);
  EXPECT_EQ(d.HTTPHeadTimeout, 10);
  EXPECT_EQ(d.HTTPBodyTimeout, 30);
  EXPECT_EQ(d.HTTPMaxConnections, 10000);
  // rfind from position 0 can match only at the very start, so this is a prefix test: a missing
  // HTTPWorkers must not be reported as defaulted.
  for (const auto& key : d.defaulted) EXPECT_EQ(key.rfind("HTTPW", 0), std::string::npos) << key;

  const auto c = core::ParseConfig(
      "HTTPWorkers = 12\nHTTPActiveHandlers = 3\nHTTPIdleTimeout = 5\nHTTPHeadTimeout = -1\nHTTPBodyTimeout = x\nHTTPMaxConnections = 0\n");
  EXPECT_EQ(c.HTTPWorkers, 12);
  EXPECT_EQ(c.HTTPActiveHandlers, 3);
  EXPECT_EQ(c.HTTPIdleTimeout, 5);
  EXPECT_EQ(c.HTTPHeadTimeout, 10);     // not positive: default
  EXPECT_EQ(c.HTTPBodyTimeout, 30);     // not a number: default
  EXPECT_EQ(c.HTTPMaxConnections, 10000);

  // Handler threads: the setting, else one per pooled MySQL connection plus four plus the places
  // of the long-work queue (by default twice the long-work share, which is half the pool), within 4..512.
  const struct {
    int workers, max_open, long_queue, want;
  } cases[] = {{0, 50, 0, 104}, {0, 0, 0, 64},   {0, 1, 0, 7},     {0, 1000, 0, 512}, {12, 50, 0, 12},
               {1, 50, 0, 4},   {999, 0, 0, 512}, {0, 20, 3, 27}, {12, 20, 3, 12}};
  // With a pool of 50 the share is 25 and the queue 50, so 50 + 4 + 50 = 104. A pool of 1 still
  // gets a share of 1 and a queue of 2, giving 7. An explicit queue of 3 replaces the derived one:
  // 20 + 4 + 3 = 27. A pool setting of 0 gives a flat 64, and settings of 1 and 999 are pulled to
  // 4 and 512.
  for (const auto& k : cases) {
    core::Config cfg;
    cfg.HTTPWorkers = k.workers;
    cfg.MysqlServer_MaxOpenConnections = k.max_open;
    cfg.LongWork_QueueLength = k.long_queue;
    EXPECT_EQ(core::HandlerWorkers(cfg), k.want) << k.workers << " " << k.max_open;
  }

  // Handlers run at once: the setting; else two per usable core plus two, or the pool's limit when
  // larger; never more than the handler threads.
  const int by_cores = 2 * util::UsableCores() + 2;
  const struct {
    int active, workers, max_open, want;
  } admitted[] = {{3, 0, 64, 3},
                  {0, 0, 0, std::min(by_cores, 64)},
                  {0, 0, 1, std::min(by_cores, 7)},
                  {0, 0, by_cores + 30, by_cores + 30},
                  {0, 10, by_cores + 30, 10},
                  {0, 0, 2, std::min(by_cores, 8)}};
  // Expected values are built from by_cores because the core count differs between machines. The
  // caps are the derived thread counts: 64 for pool 0, 7 for pool 1 and 2 + 4 + 2 = 8 for pool 2.
  // With ten threads set by hand, the larger pool limit is cut to 10.
  for (const auto& k : admitted) {
    core::Config cfg;
    cfg.HTTPActiveHandlers = k.active;
    cfg.HTTPWorkers = k.workers;
    cfg.MysqlServer_MaxOpenConnections = k.max_open;
    EXPECT_EQ(core::ActiveHandlers(cfg), k.want) << k.active << " " << k.workers << " " << k.max_open;
  }

  // The long-work share and queue: half the pool and twice as many places by default; with handler
  // threads set by hand, cut so that four threads stay for quick requests.
  const struct {
    int workers, max_open, share, queue, want_share, want_queue;
  } shares[] = {{0, 20, 0, 0, 10, 20}, {0, 0, 0, 0, 16, 32},  {0, 1, 0, 0, 1, 2},   {0, 20, 3, 0, 3, 6},
                {0, 20, 3, 7, 3, 7},   {12, 20, 0, 0, 8, 0},  {30, 20, 0, 0, 10, 16}, {40, 20, 0, 0, 10, 20},
                {5, 20, 0, 0, 1, 0}};
  // Twelve threads less the four kept leave 8, so the share drops from 10 to 8 and no queue place
  // remains. Thirty threads leave 26: share 10, queue 16. Forty leave 36, enough for the full 10
  // and 20. Five leave a single unit and no queue.
  for (const auto& k : shares) {
    core::Config cfg;
    cfg.HTTPWorkers = k.workers;
    cfg.MysqlServer_MaxOpenConnections = k.max_open;
    cfg.LongWork_Connections = k.share;
    cfg.LongWork_QueueLength = k.queue;
    EXPECT_EQ(core::LongWorkConnections(cfg), k.want_share) << k.workers << " " << k.max_open;
    EXPECT_EQ(core::LongWorkQueueLength(cfg), k.want_queue) << k.workers << " " << k.max_open;
  }
}

TEST(Config, DataSourceKeepsSeparatorsForEmptyParts) {
  core::Config c;
  c.MysqlServer_Username = "root";
  c.MysqlServer_UrlPort = "db:3306";
  // The colon after the user and the slash before the parameters stay even when the password and
  // the database name are empty.
  EXPECT_EQ(core::DataSource(c), "root:@tcp(db:3306)/?charset=utf8mb4&loc=Local&parseTime=True");
  c.MysqlServer_Password = "secret";
  c.MysqlServer_Database = "kem";
  EXPECT_EQ(core::DataSource(c), "root:secret@tcp(db:3306)/kem?charset=utf8mb4&loc=Local&parseTime=True");
  EXPECT_EQ(core::DataSourceForLog(c).find("secret"), std::string::npos);
}

TEST(Json, ServiceForms) {
  util::Json j = util::Json::object();
  j["text"] = "温度 <b> & \"q\"";
  // The literal is split because a hex escape takes every hex digit that follows, and b is one.
  // The stray byte comes out as U+FFFD, the bytes ef bf bd in the expected text.
  j["bad"] = std::string("a\xff" "b");  // invalid UTF-8 must not break the JSON
  j["none"] = nullptr;
  j["empty"] = util::Json::array();
  const std::string out = util::DumpJson(j);
  EXPECT_EQ(out,
            "{\"text\":\"温度 \\u003cb\\u003e \\u0026 \\\"q\\\"\",\"bad\":\"a\xef\xbf\xbd" "b\","
            "\"none\":null,\"empty\":[]}");
  // With exceptions switched off, parse reports bad input as a discarded value instead of
  // throwing.
  EXPECT_FALSE(util::Json::parse(out, nullptr, false).is_discarded());
}

TEST(Json, Float32IsTheShortestTextOfThe32BitValue) {
  struct Case {
    float in;
    const char* want;
  } cases[] = {{23.1f, "23.1"}, {5.0f, "5"}, {-0.5f, "-0.5"}, {0.1f, "0.1"},
               {85.3f, "85.3"}, {1e-7f, "1e-07"}, {16777217.0f, "16777216"}};
  // 23.1f widened to double would print extra digits, so the text must come from the 32-bit value.
  // 16777217 is 2^24 + 1, which a float cannot hold, so it is already 16777216 before it is
  // written. Whole numbers carry no ".0".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(util::DumpJson(util::Float32(c.in)), c.want);
  }
}

TEST(Time, Rfc3339UsesTheLocalOffset) {
  // Tests run with TZ=Asia/Shanghai; force it here too so the expectation holds anywhere.
  setenv("TZ", "Asia/Shanghai", 1);
  // setenv alone does not make the C library reread the zone, and localtime_r need not do so
  // itself, so each change of TZ is followed by tzset.
  tzset();
  const auto t = util::Time::ParseSql("2021-06-01 08:05:09");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Rfc3339(), "2021-06-01T08:05:09+08:00");
  EXPECT_EQ(t->Sql(), "2021-06-01 08:05:09");
  EXPECT_EQ(t->UnixSeconds(), 1622505909);
  util::Time frac = *t;
  // unix_us counts microseconds, so 250000 adds a quarter of a second. It prints as .25, without
  // trailing zeros.
  frac.unix_us += 250000;
  EXPECT_EQ(frac.Rfc3339(), "2021-06-01T08:05:09.25+08:00");
  // The default Time prints as year 1 in UTC even though the zone is Shanghai here, and
  // ParseRfc3339 reads that text back to the same default value.
  EXPECT_EQ(util::Time{}.Rfc3339(), "0001-01-01T00:00:00Z");
  for (const auto& [zone, want] : {std::pair{"America/St_Johns", "2021-05-31T21:35:09.25-02:30"},
                                   std::pair{"UTC", "2021-06-01T00:05:09.25Z"}}) {
    setenv("TZ", zone, 1);
    tzset();
    // One instant in each zone: 00:05:09 UTC less two and a half hours is 21:35:09 on the day
    // before, and a zero offset is written as Z.
    EXPECT_EQ(frac.Rfc3339(), want);
  }
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();

  const auto back = util::Time::ParseRfc3339("2021-06-01T00:05:09Z");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->UnixSeconds(), t->UnixSeconds());  // the same instant
  EXPECT_EQ(util::Time::ParseRfc3339("0001-01-01T00:00:00Z"), util::Time{});

  for (const char* bad : {"", "2021-06-01 8:05:09", "2021-13-01 00:00:00", "garbage"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(util::Time::ParseSql(bad));
  }
  // An all-zero SQL date is not a parse failure: the result holds a value, the default Time,
  // unlike the empty results above.
  EXPECT_EQ(util::Time::ParseSql("0000-00-00 00:00:00"), util::Time{});
}

TEST(Pager, ExamplesOfThePagerRule) {
  using P = std::vector<std::pair<int, int64_t>>;
  struct Case {
    int64_t page, pages;
    P want;
  } cases[] = {
      {1, 0, {{3, 1}}},
      {1, 5, {{3, 1}, {4, 2}, {4, 3}, {4, 4}, {4, 5}, {5, 2}}},
      {3, 5, {{1, 2}, {2, 1}, {2, 2}, {3, 3}, {4, 4}, {4, 5}, {5, 4}}},
      {6, 20, {{1, 5}, {2, 2}, {2, 3}, {2, 4}, {2, 5}, {3, 6}, {4, 7}, {4, 8}, {4, 9}, {4, 10}, {4, 11}, {5, 7}}},
      {12, 12, {{1, 11}, {2, 8}, {2, 9}, {2, 10}, {2, 11}, {3, 12}}},
      {20, 10, {{1, 19}, {2, 16}, {2, 17}, {2, 18}, {2, 19}, {3, 20}}},
  };
  // In the expected pairs 3 marks the requested page, 1 and 5 the pages before and after it, and 2
  // and 4 the numbers around it, up to four before and five after. Page 6 of 20 thus lists 2 to 5
  // and 7 to 11. A page past the end is not clamped: 20 of 10 still lists 16 to 19 and then
  // itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.page << " of " << c.pages);
    P got;
    for (const auto& e : http::Func_page(c.page, c.pages)) got.emplace_back(e.A, e.V);
    EXPECT_EQ(got, c.want);
  }
}

TEST(Pager, HugePageNumbersDoNotOverflow) {
  const auto pages = http::Func_page(INT64_MAX, 3);
  ASSERT_FALSE(pages.empty());
  EXPECT_EQ(pages.back().A, 3);
  EXPECT_EQ(pages.back().V, INT64_MAX);
  http::PageArgs a;
  a.page = INT64_MAX;
  a.page_z = 10;
  // The offset is (page - 1) * page_z, here 2 * 10 = 20 for page 3. Where the product would exceed
  // int64_t it stops at INT64_MAX.
  EXPECT_EQ(a.Offset(), INT64_MAX);
  a.page = 3;
  EXPECT_EQ(a.Offset(), 20);
}

TEST(Pager, PageCountAndPagedShape) {
  EXPECT_EQ(http::PageCount(25, 10), 3);
  EXPECT_EQ(http::PageCount(30, 10), 3);
  EXPECT_EQ(http::PageCount(0, 10), 0);
  http::PageArgs a;
  const auto j = http::Paged(nullptr, 0, a);
  // A default PageArgs has page 1 and size 0, and the size of 0 must not lead to a division. A
  // null list stays null, and the pager still names the current page.
  EXPECT_EQ(util::DumpJson(j), R"({"List":null,"Num":0,"Page":1,"Page_size":0,"Pages":[{"A":3,"V":1}]})");
}

TEST(Params, IntegersAndFloatsCarryAFailureMark) {
  struct Case {
    const char* text;
    int64_t value;
    bool ok;
  } ints[] = {{"12", 12, true}, {"-3", -3, true}, {"+7", 7, true}, {"", 0, false}, {"1.5", 0, false},
              {"12a", 0, false}, {" 1", 0, false}, {"-", 0, false}, {"+-5", 0, false}, {"99999999999999999999", 0, false}};
  // The whole text must be a number: one optional sign, then digits, with no spaces or trailing
  // characters. Any failure, overflow of int64_t included, leaves value at 0, so only ok tells a
  // real "0" from bad input.
  for (const auto& c : ints) {
    SCOPED_TRACE(c.text);
    const auto r = http::ParseInt(c.text);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.ok, c.ok);
  }
  // Starts at 1 so that the check for 0 proves the failed parse wrote to n.
  int n = 1;
  EXPECT_FALSE(core::ParseConfigInt("+-5", n));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(http::ParseFloat("23.5").ok);
  EXPECT_TRUE(http::ParseFloat("-1e2").ok);
  EXPECT_FALSE(http::ParseFloat("nan").ok);
  EXPECT_FALSE(http::ParseFloat("0x10").ok);
  EXPECT_FALSE(http::ParseFloat("1,5").ok);
}

TEST(Envelope, IndentedWithTwoSpaces) {
  EXPECT_EQ(http::EnvelopeJson(http::TokenFailed()),
            "{\n  \"Code\": 302,\n  \"Msg\": \"请重新登录!\",\n  \"Data\": null\n}");
}

// The envelope is written member by member; it must read exactly as the library's indented dump
// of the whole {Code, Msg, Data} object with "<", ">" and "&" escaped afterwards.
TEST(Envelope, SameBytesAsTheDumpOfTheWholeObject) {
  auto reference = [](const http::Reply& r) {
    util::Json j = util::Json::object();
    j["Code"] = r.Code;
    j["Msg"] = r.Msg;
    j["Data"] = r.Data;
    std::string out;
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
    // Escaping after the dump is sound because these three characters can occur in JSON only
    // inside strings.
    for (const char c : j.dump(2, ' ', false, util::Json::error_handler_t::replace)) {
      if (c == '<') out += "\\u003c";
      else if (c == '>') out += "\\u003e";
      else if (c == '&') out += "\\u0026";
      else out += c;
    }
    return out;
  };
  util::Json nested = util::Json::object();
  // Empty containers sit beside a filled object because the indented dump keeps them on one line
  // as {} and [].
  nested["List"] = util::Json::array({util::Json{{"T_sn", "a<b>&c"}, {"T_t", util::Float32(23.1f)}, {"T_id", -7}},
                                      util::Json::object(), util::Json::array()});
  // The largest uint64_t does not fit int64_t, so a writer that treated every integer as signed
  // would print it wrongly.
  nested["Num"] = uint64_t{18446744073709551615u};
  nested["bad"] = std::string("x\xff\xfe" "y\n\t\x01");
  nested["deep"] = util::Json{{"a", util::Json{{"b", util::Json::array({1, 2.5, nullptr, true})}}}};
  const http::Reply cases[] = {http::Ok(), http::Ok(util::Json::object()), http::Ok(util::Json::array()),
                               http::Ok("text & <tag>"), http::Ok(12), http::Fail(-5, "bad \"quote\" \xff"),
                               http::Ok(nested)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Data.dump(-1, ' ', false, util::Json::error_handler_t::replace));
    EXPECT_EQ(http::EnvelopeJson(c), reference(c));
  }
}

// Records written straight into the text must read exactly as the dump of their documents.
struct Rec {
  int64_t Id = 0;
  int32_t N = 0;
  float F = 0;
  std::string S;
  util::Time T;
};

// Maps each column to a member pointer of Rec. The table is built on the first call and shared by
// the tests after that.
const db::Table<Rec>& RecTable() {
  static const db::Table<Rec> t("Rec", {db::Field<Rec>::Id(&Rec::Id), db::Field<Rec>("N_value", &Rec::N),
                                         db::Field<Rec>("F", &Rec::F), db::Field<Rec>("S_text_longer_name", &Rec::S),
                                         db::Field<Rec>::Created(&Rec::T)});
  return t;
}

std::vector<Rec> OddRecords() {
  setenv("TZ", "Asia/Shanghai", 1);
  // Seven records, of which v[0] keeps the defaults, so zero numbers, an empty string and an unset
  // time are covered too.
  std::vector<Rec> v(7);
  // The minimum values are written as a subtraction because the literal 9223372036854775808 does
  // not fit a signed 64-bit integer.
  v[1] = {-9223372036854775807 - 1, -2147483647 - 1, 23.1f, "plain", util::Time::FromUnixSeconds(1700000000)};
  v[2] = {42, 7, -0.5f, "温度 <b> & \"q\" \\ \n\t\x01", util::Time::FromUnixSeconds(0)};
  v[3] = {1, 1, 1e-7f, std::string("bad \xff\xfe utf-8"), util::Time{}};
  v[4] = {2, 2, 16777217.0f, "\x7f del and / slash", util::Time::FromUnixSeconds(1700000000)};
  // JSON has no number for infinity, so the direct writer must put out whatever the document's
  // dump does.
  v[5] = {3, 3, std::numeric_limits<float>::infinity(), "", util::Time::FromUnixSeconds(1)};
  v[6] = {4, 4, 3e20f, "e\xcc\x81 combining", util::Time::FromUnixSeconds(1)};
  return v;
}

TEST(RecordJson, WrittenAsTheDumpOfItsDocument) {
  for (const Rec& r : OddRecords()) {
    for (const int indent : {-1, 2}) {
      for (const unsigned depth : {0u, 6u}) {
        std::string want, got;
        // The document route is the reference and the direct writer must match it, both compact
        // (indent -1) and indented, and at a starting depth of 0 and 6.
        util::AppendJson(want, RecTable().ToJson(r), indent, depth);
        RecTable().AppendJson(got, r, indent, depth);
        EXPECT_EQ(got, want) << "indent " << indent << " depth " << depth;
      }
    }
  }
}

TEST(RecordJson, PageEnvelopeAsSendOfPaged) {
  const std::vector<Rec> all = OddRecords();
  // With two rows to a page these totals make 21, 0, 1, 30 and 3 pages, which covers a middle
  // page, no pages, a single page, the last page and a page far past the end. The number of rows
  // sent varies independently of the total.
  const std::pair<int64_t, int64_t> pages[] = {{3, 41}, {1, 0}, {1, 1}, {30, 59}, {99, 5}};  // page, total
  for (const size_t n : {size_t{0}, size_t{1}, all.size()}) {
    const std::vector<Rec> rows(all.begin(), all.begin() + static_cast<long>(n));
    for (const bool null_when_empty : {false, true}) {
      for (const auto& [page_no, total] : pages) {
        http::PageArgs page;
        page.page = page_no;
        page.page_z = 2;
        // push_back turns a null Json into an array, so null reaches the reply only when there are
        // no rows, which is the rule SendPage has to follow.
        util::Json list = null_when_empty ? util::Json(nullptr) : util::Json::array();
        for (const Rec& r : rows) list.push_back(RecTable().ToJson(r));
        http::Response want, got;
        http::Send(want, http::Ok(http::Paged(std::move(list), total, page)));
        http::SendPage(got, RecTable(), rows, total, page, null_when_empty);
        EXPECT_EQ(got.body, want.body) << n << " rows, null when empty " << null_when_empty << ", page " << page_no;
        EXPECT_EQ(got.get_header_value("Content-Type"), want.get_header_value("Content-Type"));
      }
    }
  }
}

TEST(Println, EntryTextIsTimeThenBracketedValues) {
  const std::string prefix = logs::EntryPrefix();
  // Only the shape can be checked, since the text holds the current time. regex_match needs the
  // whole prefix to fit, so nothing may follow the closing bracket.
  EXPECT_TRUE(std::regex_match(prefix, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}>)"))) << prefix;
}

}  // namespace

namespace {

// Conversions agree with the C library's to the second in zones with offset changes (whole-hour,
// half-hour and 30-minute daylight saving, negative half-hour offsets), on both sides of each
// change and inside the skipped and repeated hours, whether the hour was met before or not.
TEST(Time, LocalConversionsMatchTheLibraryAcrossOffsetChanges) {
  const struct {
    const char* zone;
    int64_t change;  // a Unix second near an offset change
  } zones[] = {{"America/New_York", 1710054000},  {"America/New_York", 1730613600},
               {"Europe/London", 1711846800},     {"Australia/Lord_Howe", 1712415600},
               {"Australia/Lord_Howe", 1727971200}, {"America/St_Johns", 1730608200},
               {"Asia/Shanghai", 0},                {"UTC", -86400 * 365}};
  for (const auto& z : zones) {
    SCOPED_TRACE(z.zone);
    setenv("TZ", z.zone, 1);
    tzset();
    // The second pass repeats the same instants once their hours have been converted, so a
    // remembered offset must give the same answers as a fresh one.
    for (int pass = 0; pass < 2; ++pass) {
      // Steps of 599 seconds, one short of ten minutes, shift the second on every sample. The six
      // hours around the change give 37 samples.
      for (int64_t t = z.change - 3 * 3600; t <= z.change + 3 * 3600; t += 599) {
        SCOPED_TRACE(t);
        const time_t tt = static_cast<time_t>(t);
        struct tm want {};
        localtime_r(&tt, &want);
        const util::LocalParts got = util::ToLocal(t);
        ASSERT_EQ(got.year, want.tm_year + 1900);
        ASSERT_EQ(got.month, want.tm_mon + 1);
        ASSERT_EQ(got.day, want.tm_mday);
        ASSERT_EQ(got.hour, want.tm_hour);
        ASSERT_EQ(got.minute, want.tm_min);
        ASSERT_EQ(got.second, want.tm_sec);
        ASSERT_EQ(got.gmt_offset, want.tm_gmtoff);

        // The wall-clock time read back, including times in a skipped or repeated hour.
        for (int minute : {want.tm_min, (want.tm_min + 31) % 60}) {
          struct tm in = want;
          in.tm_min = minute;
          // With -1 mktime works out daylight saving itself. Keeping the flag from localtime_r
          // would tell it which of two repeated hours is meant, which FromLocal is never told.
          in.tm_isdst = -1;
          // mktime normalises the struct it is given, for instance moving a skipped hour, so it
          // gets a copy and FromLocal still sees the original fields.
          struct tm copy = in;
          const int64_t expect = static_cast<int64_t>(mktime(&copy));
          const auto back = util::FromLocal(in.tm_year + 1900, in.tm_mon + 1, in.tm_mday, in.tm_hour,
                                            in.tm_min, in.tm_sec);
          ASSERT_TRUE(back);
          ASSERT_EQ(*back, expect) << in.tm_hour << ":" << in.tm_min;
        }
      }
    }
  }
  // The day after the month's last counts on, as the library counts it.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(util::FromLocal(2021, 2, 29, 8, 0, 0), util::FromLocal(2021, 3, 1, 8, 0, 0));
  EXPECT_EQ(util::FromLocal(2021, 6, 1, 8, 5, 60), util::FromLocal(2021, 6, 1, 8, 6, 0));
}

TEST(Time, BoundsNeedTwoCharacters) {
  struct Case {
    const char* bound;
    bool usable;
  } cases[] = {{"", false}, {"x", false}, {"年", false}, {"xy", true}, {"年月", true},
               {"2022-03-05 08:00:00", true}};
  // Characters are counted, not bytes: one Chinese character takes three bytes in UTF-8 and is
  // still too short. Only the length matters here, as "xy" passes without being a time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    EXPECT_EQ(util::UsableTimeBound(c.bound), c.usable);
  }
}

}  // namespace
