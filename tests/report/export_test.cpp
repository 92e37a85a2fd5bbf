// The two export routes end to end: a real server on MariaDB and Redis, accounts logged in through
// the login routes, a task made through /Task/Add, and a local object store (oss_local) that
// receives the files. Every report is read back from the store, not from the local disk: the
// workbook cell by cell, the PDF with poppler's tools. Also the upload token of /UpFileToken,
// decoded and checked field by field, and used for a browser-style upload.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "account/account_model.h"
#include "core/config.h"
#include "db/mapper.h"
#include "db/mysql.h"
#include "logs/println.h"
#include "oplog/oplog_model.h"
#include "report/pdf_font.h"
#include "report_fixture.h"
#include "storage/qiniu.h"
#include "support/schema_change.h"
#include "support/oss_process.h"
#include "support/test_env.h"
#include "util/json.h"
#include "util/random.h"

namespace {

namespace fs = std::filesystem;
using report_test::Quote;
using report_test::RunCommand;

// The keys and bucket of the test configuration (tests/support); oss_local is started with them.
constexpr const char* kAk = "test-ak";
// oss_local checks signatures against this key, so a client that signs with another one is
// refused; StoreRefusalAnswersOss relies on that.
constexpr const char* kSk = "test-sk";
constexpr const char* kBucket = "kem";

// The kind is kept beside the value because the text "1" and the number 1 would otherwise look the
// same to a test.
struct Cell {
  bool text = false;  // a string cell (inline or shared); else a number
  std::string value;
};

// Cells of one sheet (sheet1 unless told) by reference ("A1") and the column widths, from the
// workbook file; `struck` holds the cells whose font is struck out.
struct Workbook {
  // Names in workbook order, each followed by ";", so one comparison checks names, order and
  // count.
  std::string sheet_names;
  std::map<std::string, Cell> cells;
  std::map<int, std::string> widths;
  std::set<std::string> struck;
};

// Handles the five named entities; numeric references stay as they are. After each replacement the
// search goes on behind the new text, so a character just produced is not read as part of another
// entity of the same kind.
std::string XmlUnescape(std::string s) {
  // The ampersand must come last: "&amp;lt;" then ends as "&lt;", the text that was escaped, while
  // decoding it first would leave "&lt;" for a later step to turn into "<".
  static const std::pair<std::string, std::string> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : kEntities)
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
      s.replace(at, from.size(), to);
  return s;
}

// Indexes of the cell formats (cellXfs) whose font is struck out.
std::set<std::string> StruckFormats(const std::string& xlsx) {
  // Joins two lists of styles.xml: the fonts, by position, say which are struck out, and the cell
  // formats name a font by that position. The result holds format positions as text, ready to
  // compare with a cell's s attribute.
  const auto styles = RunCommand("unzip -p " + Quote(xlsx) + " xl/styles.xml").out;
  static const std::regex font(R"(<font>[\s\S]*?</font>|<font/>)");
  // Each font adds one flag, struck or not, and the pattern also takes the empty form, since a
  // skipped font would shift the positions that fontId refers to.
  std::vector<bool> struck_font;
  const auto fonts_at = styles.find("<fonts"), fonts_end = styles.find("</fonts>");
  const std::string fonts = styles.substr(fonts_at, fonts_end - fonts_at);
  for (std::sregex_iterator it(fonts.begin(), fonts.end(), font), end; it != end; ++it)
    struck_font.push_back((*it)[0].str().find("<strike") != std::string::npos);
  // Only this section is searched: cellStyleXfs holds xf elements of the same form, and counting
  // them would shift the index.
  const auto xfs_at = styles.find("<cellXfs"), xfs_end = styles.find("</cellXfs>");
  const std::string xfs = styles.substr(xfs_at, xfs_end - xfs_at);
  // The delimiter re is needed because the pattern holds )" itself, which would end a plain raw
  // string. The index below is right only if each xf of the section has a fontId.
  static const std::regex xf(R"re(<xf [^>]*fontId="(\d+)")re");
  std::set<std::string> out;
  int i = 0;
  for (std::sregex_iterator it(xfs.begin(), xfs.end(), xf), end; it != end; ++it, ++i)
    if (const auto f = std::stoul((*it)[1]); f < struck_font.size() && struck_font[f]) out.insert(std::to_string(i));
  return out;
}

// Takes the parts out of the archive with unzip and reads them with regular expressions, so it
// sees what is in the file and does not depend on the code that wrote it. Cells, widths and struck
// cells come from the one sheet asked for; sheet_names covers the workbook.
Workbook ReadWorkbook(const std::string& xlsx, const std::string& sheet_file = "xl/worksheets/sheet1.xml") {
  Workbook wb;
  const auto names = RunCommand("unzip -p " + Quote(xlsx) + " xl/workbook.xml");
  static const std::regex sheet_name(R"re(<sheet name="([^"]*)")re");
  for (std::sregex_iterator it(names.out.begin(), names.out.end(), sheet_name), end; it != end; ++it)
    wb.sheet_names += (*it)[1].str() + ";";

  std::vector<std::string> shared;
  // A workbook with inline strings only has no such part; unzip then fails and the list stays
  // empty.
  if (const auto sst = RunCommand("unzip -p " + Quote(xlsx) + " xl/sharedStrings.xml 2>/dev/null"); sst.status == 0) {
    // Cells refer to these strings by position, so the list is right as long as each entry is a
    // single plain t element; one made of formatted runs would not match.
    static const std::regex si(R"(<si>\s*<t[^>]*>([\s\S]*?)</t>\s*</si>)");
    for (std::sregex_iterator it(sst.out.begin(), sst.out.end(), si), end; it != end; ++it)
      shared.push_back(XmlUnescape((*it)[1]));
  }
  const auto sheet = RunCommand("unzip -p " + Quote(xlsx) + " " + sheet_file);
  EXPECT_EQ(sheet.status, 0);
  const std::set<std::string> struck = StruckFormats(xlsx);
  static const std::regex style(R"re(\bs="(\d+)")re");
  // Takes both a cell closed in its own tag, which has an empty body, and one with content. Group
  // 1 is the reference, 2 the other attributes, 3 the body.
  static const std::regex cell(R"re(<c r="([A-Z]+[0-9]+)"([^>]*?)(?:/>|>([\s\S]*?)</c>))re");
  static const std::regex kind(R"re(\bt="(\w+)")re");
  static const std::regex value(R"(<v>([\s\S]*?)</v>|<t[^>]*>([\s\S]*?)</t>)");
  for (std::sregex_iterator it(sheet.out.begin(), sheet.out.end(), cell), end; it != end; ++it) {
    const std::string attrs = (*it)[2], body = (*it)[3];
    std::smatch m;
    const std::string k = std::regex_search(attrs, m, kind) ? m[1].str() : "n";
    Cell c;
    c.text = k != "n";
    if (std::regex_search(body, m, value)) c.value = XmlUnescape(m[1].matched ? m[1].str() : m[2].str());
    // For a shared string the value read so far is a position, such as "3", and is replaced by the
    // text; at() throws if the position is not in the list.
    if (k == "s") c.value = shared.at(std::stoul(c.value));
    if (std::regex_search(attrs, m, style) && struck.count(m[1])) wb.struck.insert((*it)[1]);
    wb.cells[(*it)[1]] = c;
  }
  // One col element can cover several columns: min 3, max 4, width 10 sets both columns 3 and 4 to
  // "10".
  static const std::regex col(R"re(<col min="(\d+)" max="(\d+)" width="([0-9.]+)")re");
  for (std::sregex_iterator it(sheet.out.begin(), sheet.out.end(), col), end; it != end; ++it)
    for (int c = std::stoi((*it)[1]); c <= std::stoi((*it)[2]); ++c) wb.widths[c] = (*it)[3];
  return wb;
}

// -1 when pdfinfo prints no page count, as for a file it cannot read; a loop over the pages then
// does not run.
int PdfPages(const std::string& pdf) {
  const auto r = RunCommand("pdfinfo " + Quote(pdf) + " 2>&1");
  std::smatch m;
  static const std::regex pages(R"(Pages:\s+(\d+))");
  return std::regex_search(r.out, m, pages) ? std::stoi(m[1]) : -1;
}

// Text of one page (1-based) as poppler extracts it.
std::string PdfPageText(const std::string& pdf, int page) {
  // The same number as first and last page limits the output to one page. -raw keeps the order of
  // the content stream, which is why the tests can look for a table row as one line of text.
  const std::string n = std::to_string(page);
  return RunCommand("pdftotext -raw -f " + n + " -l " + n + " " + Quote(pdf) + " - 2>&1").out;
}

// Fonts of the document as (embedded, subset) flags, one pair per font line of pdffonts.
std::vector<std::pair<bool, bool>> PdfFonts(const std::string& pdf) {
  const auto r = RunCommand("pdffonts " + Quote(pdf) + " 2>&1");
  // The three yes/no columns are embedded, subset and Unicode map, followed by the two numbers of
  // the font's object. The header and the dashed line below it have no such columns and are passed
  // over.
  static const std::regex line(R"((?:^|\n)[^\s-]\S*\s.*\s(yes|no)\s+(yes|no)\s+(yes|no)\s+\d+\s+\d+)");
  std::vector<std::pair<bool, bool>> out;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it)
    out.emplace_back((*it)[1] == "yes", (*it)[2] == "yes");
  return out;
}

std::string UrlsafeBase64(const unsigned char* data, int len) {
  // Base64 makes 4 characters of each 3 bytes begun: a 20-byte SHA-1 gives 4 * 7 = 28.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator, and
  // returns the length without it.
  std::string out(4 * ((len + 2) / 3), '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, len));
  // The URL form changes two characters and keeps the "=" padding, which the token carries too.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// A tiny PNG: the signature and the start of an IHDR chunk are enough for the store's type check.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 33);

// The server, the store, the accounts and one task with its readings are made once and shared by
// the tests. A test that needs other readings or signatures makes its own task, and one that
// changes shared state, such as the store client or the User table, puts it back before it ends.
class ExportTest : public ::testing::Test {
 protected:
  // The order matters: the working directory is set first because the fonts and ofile/ are found
  // relative to it, the store must run before UseStore asks for its address, and the accounts must
  // exist before the logins whose tokens /Task/Add and the exports need.
  static void SetUpTestSuite() {
    // The service's working directory: fonts under static/fonts, no ofile/ (the export makes it).
    old_cwd_ = fs::current_path();
    char tmpl[] = "/tmp/kem_export_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "static/fonts");
    fs::create_symlink(report_test::kSystemTitleFont, dir_ / report::kTitleFontFile);
    fs::create_symlink(report_test::kSystemTableFont, dir_ / report::kTableFontFile);
    fs::current_path(dir_);

    oss_ = std::make_unique<testenv::OssLocalProcess>(dir_ / "store", kAk, kSk, kBucket);
    ASSERT_TRUE(oss_->error().empty()) << oss_->error();
    srv_ = std::make_unique<testenv::TestServer>("kt_export", 4);
    UseStore(kSk);

    MakeAccount<account::Admin>(account::AdminTable(), "exp_admin");
    admin_token_ = Login("/Login_Admin_verification", "exp_admin");
    // The id is kept because the task below is made for this owner; the user's PDF export answers
    // only for the account's own tasks.
    user_uuid_ = MakeAccount<account::User>(account::UserTable(), "exp_user");
    user_token_ = Login("/Login_verification", "exp_user");
    ASSERT_FALSE(admin_token_.empty());
    ASSERT_FALSE(user_token_.empty());

    const auto added = srv_->Post("/Task/Add", {{"T_name", "冷库验证任务"}, {"T_uuid", user_uuid_}}, admin_token_);
    ASSERT_EQ(added.value("Code", 0), 200) << added.dump();
    task_id_ = added["Data"].get<std::string>();

    // Logger A (member 1), inserted out of time order, and logger B (member 2).
    Insert("SN-A", 1, 23.4, 60, "2024-03-05 08:15:00");
    Insert("SN-A", 1, 5, 45.5, "2024-03-05 08:20:00");
    Insert("SN-A", 1, -18.5, 0, "2024-03-05 08:10:00");
    Insert("SN-B", 2, 12.3, 99.9, "2024-03-05 08:12:00");
    Insert("SN-B", 2, -0.1, 50, "2024-03-05 08:30:00");
    // Logger P: 75 readings a minute apart from 2024-01-01 00:00 on.
    for (int i = 0; i < 75; ++i) Insert("SN-P", 3, 20 + i * 0.1, 50, MinuteTime(i));
  }

  // The server goes before the store it talks to, and the old working directory is restored before
  // the temporary one is removed. The error codes keep cleaning up from throwing, and
  // KEM_KEEP_REPORT_FILES, when set, keeps the files for a look.
  static void TearDownTestSuite() {
    srv_.reset();
    oss_.reset();
    std::error_code ec;
    fs::current_path(old_cwd_, ec);
    if (!getenv("KEM_KEEP_REPORT_FILES")) fs::remove_all(dir_, ec);
  }

  // An ASSERT in SetUpTestSuite only leaves that function. task_id_ is filled after the store, the
  // accounts and the logins have passed their checks, so an empty id stops the test here instead
  // of at a confusing later place.
  void SetUp() override { ASSERT_FALSE(task_id_.empty()) << "the suite's set-up failed"; }

  // Points the service's object-store client at oss_local, signing with `secret_key`; failures
  // go to the system log as the service's own client does.
  static void UseStore(const std::string& secret_key) {
    // The hook below keeps a reference to this context, which belongs to srv_, so the client must
    // not outlive the server.
    app::Context& ctx = srv_->ctx();
    storage::Qiniu::Hooks hooks;
    hooks.log = [](const std::string& line) { logs::Println(line); };
    hooks.on_failure = [&ctx](const std::string& title, const std::string& text) {
      oplog::Add_Logs(ctx.db(), "七牛云", title, text);
    };
    ctx.qiniu = std::make_shared<storage::Qiniu>(storage::Credentials{kAk, secret_key}, kBucket, oss_->url(),
                                                 std::move(hooks));
  }

  // Writes the row straight into the account table instead of going through a route. The password
  // follows the rule "pw-" + name, which Login and the signing steps repeat, and the returned id
  // serves as task owner.
  template <class Account>
  static std::string MakeAccount(const db::Table<Account>& table, const std::string& name) {
    Account a;
    a.T_uuid = util::NewUuid();
    a.T_name = name;
    a.T_user = name;
    a.T_pass = "pw-" + name;
    a.T_State = 1;
    EXPECT_TRUE(db::Insert(srv_->ctx().db(), table, a));
    return a.T_uuid;
  }

  // An empty string stands for a refused login, so callers check the token for emptiness before
  // using it.
  static std::string Login(const std::string& route, const std::string& name) {
    const auto r = srv_->Post(route, {{"kem_username", name}, {"kem_password", "pw-" + name}});
    return r.value("Code", 0) == 200 ? r["Data"].get<std::string>() : "";
  }

  static std::string MinuteTime(int minute) {
    // Good for minutes 0 to 1439, since only hour and minute are worked out: 74 gives "2024-01-01
    // 01:14:00".
    char buf[32];
    std::snprintf(buf, sizeof buf, "2024-01-01 %02d:%02d:00", minute / 60, minute % 60);
    return buf;
  }

  static void Insert(const std::string& sn, int id, double t, double rh, const std::string& time) {
    ASSERT_TRUE(db::Exec(srv_->ctx().db(),
                         "INSERT INTO `Z_TaskData_" + task_id_ + "` (t_sn, t_id, t_t, t_rh, t_time) VALUES (?, ?, ?, ?, ?)",
                         {sn, int64_t{id}, t, rh, time}));
  }

  // Leaves T_summary out, so it asks for the plain report; empty times are sent as empty
  // parameters and select all rows.
  static util::Json Export(const std::string& route, const std::string& token, const std::string& sn_list,
                           const std::string& time_start = "", const std::string& time_end = "") {
    return srv_->Post(route,
                      {{"T_task_id", task_id_}, {"T_sn_list", sn_list}, {"Time_start", time_start}, {"Time_end", time_end}},
                      token);
  }

  // The row time as the export prints it (month without a leading zero).
  static std::string ShownTime(int minute) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "2024-1-01 %02d:%02d:00", minute / 60, minute % 60);
    return buf;
  }

  // Checks a success reply and fetches the object behind its link from oss_local into the
  // working directory; the local path, or "" on failure.
  static std::string Fetch(const util::Json& reply, const std::string& ext) {
    // The checks here record failures without stopping, and "" tells the caller that there is
    // nothing to read.
    EXPECT_EQ(reply.value("Code", 0), 200) << reply.dump();
    EXPECT_EQ(reply.value("Msg", ""), "ok!");
    if (!reply.contains("Data") || !reply["Data"].is_string()) return "";
    const std::string link = reply["Data"];
    const std::string base = std::string(core::OssQiniu) + "/";
    // Fourteen digits and six letters or digits, then the file type: this is the form of each
    // export's object name.
    static const std::regex key_form(R"(ofile/\d{14}-[0-9A-Za-z]{6}\.(xlsx|pdf))");
    // min keeps substr from throwing when the link is shorter than the expected prefix; the
    // comparison on the next line then reports it.
    const std::string key = link.substr(std::min(base.size(), link.size()));
    EXPECT_EQ(link.compare(0, base.size(), base), 0) << link;
    EXPECT_TRUE(std::regex_match(key, key_form)) << key;
    EXPECT_EQ(key.substr(key.size() - ext.size()), ext);

    httplib::Client store(oss_->url());
    const auto got = store.Get("/" + key);
    if (!got || got->status != 200) {
      ADD_FAILURE() << "object " << key << " not in the store";
      return "";
    }
    const std::string local = "fetched-" + key.substr(6);
    std::ofstream(local, std::ios::binary) << got->body;
    return local;
  }

  // ofile/ does not exist until an export makes it; with the error code that case yields an empty
  // set instead of an exception.
  static std::set<std::string> OfileEntries() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("ofile", ec)) out.insert(e.path().filename().string());
    return out;
  }

  static inline fs::path old_cwd_, dir_;
  static inline std::unique_ptr<testenv::OssLocalProcess> oss_;
  static inline std::unique_ptr<testenv::TestServer> srv_;
  static inline std::string admin_token_, user_token_, user_uuid_, task_id_;
};

TEST_F(ExportTest, ExcelWorkbookFromTheStore) {
  // The empty piece between the two loggers adds nothing; A's rows come first, newest first.
  const auto reply = Export("/TaskData/Export_Data_Excel", admin_token_, "SN-A,,SN-B");
  const std::string path = Fetch(reply, ".xlsx");
  ASSERT_FALSE(path.empty());
  const Workbook wb = ReadWorkbook(path);

  EXPECT_EQ(wb.sheet_names, "Sheet1;");
  const std::map<int, std::string> widths = {{1, "7"}, {2, "20"}, {3, "10"}, {4, "10"}, {5, "22"}};
  EXPECT_EQ(wb.widths, widths);

  // Readings are text with one decimal, 5 as "5.0" and 0 as "0.0", and the member number fills
  // column A. Both loggers come newest first although the rows were inserted out of order.
  const std::vector<std::vector<std::string>> want = {
      {"编号", "SN", "温度℃", "湿度%", "记录时间"},
      {"1", "SN-A", "5.0", "45.5", "2024-3-05 08:20:00"},
      {"1", "SN-A", "23.4", "60.0", "2024-3-05 08:15:00"},
      {"1", "SN-A", "-18.5", "0.0", "2024-3-05 08:10:00"},
      {"2", "SN-B", "-0.1", "50.0", "2024-3-05 08:30:00"},
      {"2", "SN-B", "12.3", "99.9", "2024-3-05 08:12:00"},
  };
  EXPECT_EQ(wb.cells.size(), want.size() * 5) << "no cells beyond the header and the five rows";
  for (std::size_t r = 0; r < want.size(); ++r) {
    for (int c = 0; c < 5; ++c) {
      const std::string ref = std::string(1, char('A' + c)) + std::to_string(r + 1);
      SCOPED_TRACE(ref);
      const auto it = wb.cells.find(ref);
      ASSERT_NE(it, wb.cells.end());
      EXPECT_EQ(it->second.value, want[r][c]);
      // Column A of a data row is a number; everything else is text.
      EXPECT_EQ(it->second.text, r == 0 || c != 0);
    }
  }
}

TEST_F(ExportTest, PdfPagesFollowTheRowCount) {
  REQUIRE_REPORT_FONTS();
  struct Case {
    std::string time_start, time_end;
    int rows, pages;
    std::string caption;
  };
  // The window includes both ends, so minutes 0 to 33 are 34 rows. These still fit on one page, a
  // 35th row opens a second, and 75 rows take three.
  const Case cases[] = {
      {MinuteTime(0), MinuteTime(33), 34, 1, "提前数据时间段[2024-01-01 00:00:00 / 2024-01-01 00:33:00]"},
      {MinuteTime(0), MinuteTime(34), 35, 2, "提前数据时间段[2024-01-01 00:00:00 / 2024-01-01 00:34:00]"},
      {"", MinuteTime(74), 75, 3, "提前数据时间段[所有数据]"},  // no start: the caption ignores the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    const std::set<std::string> before = OfileEntries();
    const auto reply = Export("/TaskData/Export_Data_PDF", user_token_, "SN-P", c.time_start, c.time_end);
    EXPECT_EQ(OfileEntries(), before) << "the local PDF is removed after the upload";
    const std::string path = Fetch(reply, ".pdf");
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(PdfPages(path), c.pages);

    const std::string first = PdfPageText(path, 1);
    for (const std::string& text : {std::string("冷库验证任务"), c.caption, std::string("编号"), std::string("SN"),
                                    std::string("温度℃"), std::string("湿度%"), std::string("记录时间")})
      EXPECT_NE(first.find(text), std::string::npos) << text << "\n" << first;
    // Newest first: the last row of the window opens page 1; the oldest row ends the last page.
    EXPECT_NE(first.find(ShownTime(c.rows - 1)), std::string::npos) << ShownTime(c.rows - 1);
    EXPECT_NE(PdfPageText(path, c.pages).find(ShownTime(0)), std::string::npos);

    const auto fonts = PdfFonts(path);
    // One font for the title and one for the table; embedded subsets keep the Chinese text
    // readable where neither font is installed.
    EXPECT_GE(fonts.size(), 2u);
    for (const auto& [embedded, subset] : fonts) {
      EXPECT_TRUE(embedded);
      EXPECT_TRUE(subset);
    }
  }
}

TEST_F(ExportTest, PdfRowTexts) {
  REQUIRE_REPORT_FONTS();
  const std::string path = Fetch(Export("/TaskData/Export_Data_PDF", user_token_, "SN-A"), ".pdf");
  ASSERT_FALSE(path.empty());
  const std::string text = PdfPageText(path, 1);
  for (const char* want : {"5.0", "45.5", "-18.5", "0.0", "SN-A", "2024-3-05 08:20:00", "2024-3-05 08:10:00"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  // The list named SN-A only, so the other logger of the same task must be absent.
  EXPECT_EQ(text.find("SN-B"), std::string::npos);
}

// With T_summary=1 each report stands on its own: the PDF names the task, its id and the user who
// exported it and numbers every page; the workbook's data sheet has its source column.
TEST_F(ExportTest, SummaryExportsStandOnTheirOwn) {
  REQUIRE_REPORT_FONTS();
  const httplib::Params params = {{"T_task_id", task_id_}, {"T_sn_list", "SN-P"}, {"T_summary", "1"}};
  const std::string pdf = Fetch(srv_->Post("/TaskData/Export_Data_PDF", params, user_token_), ".pdf");
  ASSERT_FALSE(pdf.empty());
  // -rawdates prints the date as stored in the file, D: with 14 digits and the offset +08'00',
  // instead of converting it to the machine's time zone.
  const std::string info = RunCommand("pdfinfo -rawdates " + Quote(pdf) + " 2>&1").out;
  for (const std::string& want : {std::string("Title:           冷库验证任务\n"), "Subject:         " + task_id_ + "\n",
                                  std::string("Author:          exp_user\n")})
    EXPECT_NE(info.find(want), std::string::npos) << want << "\n" << info;
  EXPECT_TRUE(std::regex_search(info, std::regex(R"(CreationDate:\s+D:\d{14}\+08'00')"))) << info;
  const int pages = PdfPages(pdf);
  ASSERT_GE(pages, 4);  // summary pages, then 75 rows on three table pages (33 + 38 + 4)
  for (int p = 1; p <= pages; ++p) {
    SCOPED_TRACE(p);
    const std::string text = PdfPageText(pdf, p);
    const std::string footer =
        "任务 " + task_id_ + " 第 " + std::to_string(p) + " 页 / 共 " + std::to_string(pages) + " 页";
    EXPECT_NE(text.find(footer), std::string::npos) << text;
    // Only the last three pages, which hold the 75 rows, are checked for the table's header line.
    if (p > pages - 3) {
      EXPECT_NE(text.find("编号 SN 温度℃ 湿度% 记录时间 来源"), std::string::npos) << text;
    }
  }
  EXPECT_NE(PdfPageText(pdf, pages).find(ShownTime(0)), std::string::npos);

  const std::string xlsx = Fetch(srv_->Post("/TaskData/Export_Data_Excel", params, admin_token_), ".xlsx");
  ASSERT_FALSE(xlsx.empty());
  const Workbook wb = ReadWorkbook(xlsx);
  EXPECT_EQ(wb.sheet_names, "Sheet1;统计;");
  EXPECT_EQ(wb.cells.at("F1").value, "来源");
  // A header row and 75 data rows of five columns make 380, and the one extra cell is F1.
  EXPECT_EQ(wb.cells.size(), 76u * 5 + 1) << "extracted rows have no source cell";
  EXPECT_EQ(wb.widths.at(6), "8");
}

// A summary whose task owner cannot be read is not made with the owner shown as none: both
// exports fail, and succeed again once the account table is back.
TEST_F(ExportTest, SummaryFailsWhenItsOwnerCannotBeRead) {
  REQUIRE_REPORT_FONTS();
  const httplib::Params params = {{"T_task_id", task_id_}, {"T_sn_list", "SN-P"}, {"T_summary", "1"}};
  {
    // The inner block limits how long the table is away, so the export after it finds the table
    // again.
    const auto away = testenv::TableAway(srv_->ctx().db(), "User");
    for (const char* path : {"/TaskData/Export_Data_PDF_Admin", "/TaskData/Export_Data_Excel"}) {
      SCOPED_TRACE(path);
      const auto r = srv_->Post(path, params, admin_token_);
      // Only the absence of success is fixed here, not which failure code is answered.
      EXPECT_NE(r["Code"], 200) << r.dump();
    }
  }
  EXPECT_FALSE(Fetch(srv_->Post("/TaskData/Export_Data_PDF_Admin", params, admin_token_), ".pdf").empty());
}

// An administrator exports the PDF of any task, a user's or another owner's, and gets the report a
// user gets, with the administrator named as the exporting account.
TEST_F(ExportTest, AdministratorExportsThePdfOfAnyTask) {
  REQUIRE_REPORT_FONTS();
  const std::string by_user = Fetch(Export("/TaskData/Export_Data_PDF", user_token_, "SN-A"), ".pdf");
  const std::string by_admin = Fetch(Export("/TaskData/Export_Data_PDF_Admin", admin_token_, "SN-A"), ".pdf");
  ASSERT_FALSE(by_user.empty());
  ASSERT_FALSE(by_admin.empty());
  EXPECT_EQ(PdfPages(by_admin), PdfPages(by_user));
  EXPECT_EQ(PdfPageText(by_admin, 1), PdfPageText(by_user, 1));

  const auto others = srv_->Post("/Task/Add", {{"T_name", "别人的任务"}, {"T_uuid", "someone-else"}}, admin_token_);
  ASSERT_TRUE(others["Data"].is_string());
  // This task has no readings and the request names no serial numbers; a report is still made, and
  // it carries the task's name.
  const std::string other_pdf = Fetch(
      srv_->Post("/TaskData/Export_Data_PDF_Admin", {{"T_task_id", others["Data"].get<std::string>()}}, admin_token_),
      ".pdf");
  ASSERT_FALSE(other_pdf.empty());
  EXPECT_NE(PdfPageText(other_pdf, 1).find("别人的任务"), std::string::npos);

  const std::string summary = Fetch(srv_->Post("/TaskData/Export_Data_PDF_Admin",
                                               {{"T_task_id", task_id_}, {"T_sn_list", "SN-A"}, {"T_summary", "1"}},
                                               admin_token_),
                                    ".pdf");
  ASSERT_FALSE(summary.empty());
  const std::string info = RunCommand("pdfinfo -rawdates " + Quote(summary) + " 2>&1").out;
  EXPECT_NE(info.find("Author:          exp_admin\n"), std::string::npos) << info;
}

// With a summary both reports end their summary with the signature block: "未签署" before any
// signature; then each signature with the record digest now and whether the data is the record
// signed, which a direct edit in MySQL breaks; "已批准" in every page's footer once approved; a
// reopened record's signatures struck through with the reason.
TEST_F(ExportTest, SummaryCarriesTheSignatureBlock) {
  REQUIRE_REPORT_FONTS();
  const auto added = srv_->Post("/Task/Add", {{"T_name", "签署报告任务"}, {"T_uuid", user_uuid_}}, admin_token_);
  ASSERT_TRUE(added["Data"].is_string()) << added.dump();
  const std::string id = added["Data"];
  const std::string table = "`Z_TaskData_" + id + "`";
  for (int i = 0; i < 40; ++i)  // a summary page, a chart page and two table pages (33 + 7)
    ASSERT_TRUE(db::Exec(srv_->ctx().db(),
                         "INSERT INTO " + table + " (t_sn, t_id, t_t, t_rh, t_time) VALUES (?, ?, ?, ?, ?)",
                         {std::string("SN-S"), int64_t{1}, 4.0 + i * 0.1, 50.0, MinuteTime(i)}));
  MakeAccount<account::Admin>(account::AdminTable(), "exp_approver");
  const std::string approver = Login("/Login_Admin_verification", "exp_approver");
  ASSERT_FALSE(approver.empty());

  const httplib::Params params = {{"T_task_id", id}, {"T_sn_list", "SN-S"}, {"T_summary", "1"}};
  struct Pdf {
    int pages = 0;
    std::vector<std::string> texts;  // by page, from 0
    std::string all;
  };
  auto export_pdf = [&] {
    Pdf out;
    const std::string path = Fetch(srv_->Post("/TaskData/Export_Data_PDF_Admin", params, admin_token_), ".pdf");
    EXPECT_FALSE(path.empty());
    out.pages = PdfPages(path);
    for (int p = 1; p <= out.pages; ++p) out.texts.push_back(PdfPageText(path, p));
    for (const auto& t : out.texts) out.all += t;
    return out;
  };
  // Asks the signing route to recompute the digest, so the printed one is compared with a value
  // from outside the report.
  auto digest_now = [&] {
    return srv_->Post("/TaskSign/Verify", {{"T_task_id", id}}, admin_token_)["Data"].value("Digest_now", "");
  };
  auto sign = [&](const std::string& token, const std::string& route, const std::string& meaning,
                  const std::string& password) {
    const auto r = srv_->Post(
        route, {{"T_task_id", id}, {"Meaning", meaning}, {"Password", password}, {"Comment", "按方案"}}, token);
    EXPECT_EQ(r.value("Code", 0), 200) << r.dump();
  };
  const std::string kSame = "本报告数据与签署记录一致", kDiffers = "本报告数据与签署记录不一致";

  Pdf pdf = export_pdf();
  ASSERT_GE(pdf.pages, 4);
  // The line breaks fix the order: heading, the note that nothing is signed, then the digest.
  // Without a signature there is nothing to compare with, so neither of the two comparison lines
  // may appear.
  EXPECT_NE(pdf.all.find("签署\n未签署\n记录摘要: " + digest_now()), std::string::npos) << pdf.all;
  EXPECT_EQ(pdf.all.find("本报告数据与签署记录"), std::string::npos);
  EXPECT_EQ(pdf.all.find("已批准"), std::string::npos);

  sign(user_token_, "/UserTaskSign/Sign", "编制", "pw-exp_user");
  pdf = export_pdf();
  // The time is free but its form is fixed, with the UTC offset written out; the last column is
  // the comment that sign sends.
  const std::regex prepared(R"(含义 签署人 账户 时间 说明\n编制 exp_user exp_user \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \(UTC\+08:00\) 按方案\n)");
  EXPECT_TRUE(std::regex_search(pdf.all, prepared)) << pdf.all;
  EXPECT_NE(pdf.all.find("记录摘要: " + digest_now() + "\n" + kSame + "\n"), std::string::npos) << pdf.all;

  // A reading changed straight in MySQL: the report's data is no longer the record signed.
  ASSERT_TRUE(db::Exec(srv_->ctx().db(), "UPDATE " + table + " SET t_t = 9.9 ORDER BY ID LIMIT 1", {}));
  // After the edit the report prints the digest of the changed data, not the one signed, and says
  // that the two differ.
  const std::string edited = digest_now();
  pdf = export_pdf();
  EXPECT_NE(pdf.all.find("记录摘要: " + edited + "\n" + kDiffers + "\n"), std::string::npos) << pdf.all;
  EXPECT_EQ(pdf.all.find(kSame), std::string::npos);
  // The first reading was inserted as 4.0 (i = 0), so this restores the signed data exactly, and
  // the later signatures and comparison lines refer to an unchanged record.
  ASSERT_TRUE(db::Exec(srv_->ctx().db(), "UPDATE " + table + " SET t_t = 4.0 ORDER BY ID LIMIT 1", {}));

  sign(admin_token_, "/TaskSign/Sign", "审核", "pw-exp_admin");
  sign(approver, "/TaskSign/Sign", "批准", "pw-exp_approver");
  pdf = export_pdf();
  ASSERT_GE(pdf.pages, 4);
  for (int p = 1; p <= pdf.pages; ++p) {
    SCOPED_TRACE(p);
    const std::string footer = "任务 " + id + " 已批准 第 " + std::to_string(p) + " 页 / 共 " +
                               std::to_string(pdf.pages) + " 页";
    EXPECT_NE(pdf.texts[p - 1].find(footer), std::string::npos) << pdf.texts[p - 1];
  }
  for (const char* want : {"\n审核 exp_admin exp_admin ", "\n批准 exp_approver exp_approver "})
    EXPECT_NE(pdf.all.find(want), std::string::npos) << want << "\n" << pdf.all;
  EXPECT_NE(pdf.all.find(kSame), std::string::npos);

  // The sheet: the same block below the tables of "统计".
  const std::string xlsx = Fetch(srv_->Post("/TaskData/Export_Data_Excel", params, admin_token_), ".xlsx");
  ASSERT_FALSE(xlsx.empty());
  Workbook wb = ReadWorkbook(xlsx, "xl/worksheets/sheet2.xml");
  // Row of the first cell in column A with this text, or 0, which is not a sheet row, if there is
  // none.
  auto row_of = [&](const std::string& value) {
    for (const auto& [ref, cell] : wb.cells)
      if (ref[0] == 'A' && cell.value == value) return std::stoi(ref.substr(1));
    return 0;
  };
  const int heading = row_of("签署");
  ASSERT_GT(heading, 0);
  // Reads wb through a reference, so after wb is assigned again further down it looks into the new
  // workbook. A missing cell reads as an empty string.
  auto at = [&](char col, int row) {
    const auto it = wb.cells.find(col + std::to_string(row));
    return it == wb.cells.end() ? std::string() : it->second.value;
  };
  EXPECT_EQ(at('A', heading + 1) + "|" + at('B', heading + 1) + "|" + at('C', heading + 1) + "|" +
                at('D', heading + 1) + "|" + at('E', heading + 1),
            "含义|签署人|账户|时间|说明");
  const char* meanings[] = {"编制", "审核", "批准"};
  // The block counts from the heading: + 1 is the column header, + 2 to + 4 the signatures in
  // signing order, + 5 the digest and + 6 the comparison line.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(at('A', heading + 2 + i), meanings[i]);
    EXPECT_TRUE(std::regex_match(at('D', heading + 2 + i),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \(UTC\+08:00\))")));
    EXPECT_EQ(at('E', heading + 2 + i), "按方案");
  }
  EXPECT_EQ(at('B', heading + 2), "exp_user");
  EXPECT_EQ(at('C', heading + 4), "exp_approver");
  EXPECT_EQ(at('A', heading + 5), "记录摘要: " + digest_now());
  EXPECT_EQ(at('A', heading + 6), kSame);
  EXPECT_TRUE(wb.struck.empty());

  // Reopened: every signature void, struck through with the reason, and no longer approved.
  const auto reopened =
      srv_->Post("/TaskSign/Reopen", {{"T_task_id", id}, {"Password", "pw-exp_admin"}, {"Reason", "返工"}}, admin_token_);
  ASSERT_EQ(reopened.value("Code", 0), 200) << reopened.dump();
  pdf = export_pdf();
  EXPECT_NE(pdf.all.find("编制 exp_user exp_user "), std::string::npos) << pdf.all;
  EXPECT_TRUE(std::regex_search(pdf.all, std::regex("按方案\\s+作废: 返工"))) << pdf.all;
  EXPECT_EQ(pdf.all.find("已批准"), std::string::npos);
  wb = ReadWorkbook(Fetch(srv_->Post("/TaskData/Export_Data_Excel", params, admin_token_), ".xlsx"),
                    "xl/worksheets/sheet2.xml");
  // heading still holds after reopening, because the tables above the block keep their rows. The
  // reason follows the comment in the same cell.
  EXPECT_EQ(at('E', heading + 2), "按方案  作废: 返工");
  for (int i = 0; i < 3; ++i)
    for (char col : {'A', 'B', 'C', 'D', 'E'})
      EXPECT_TRUE(wb.struck.count(col + std::to_string(heading + 2 + i))) << col << heading + 2 + i;
  // The signatures are struck, but the digest line under them still describes the data and is not.
  EXPECT_FALSE(wb.struck.count("A" + std::to_string(heading + 5)));
}

// A summary's record digest is made from the rows the export writes and the rest of the table:
// whatever the selection (serial numbers left out or listed twice or in other letter case, a
// window leaving out rows and rows without a time, no list at all), it is the record's digest as
// /TaskSign/Verify recomputes it, in the workbook and in the PDF; columns that are NULL included.
TEST_F(ExportTest, SummaryDigestIsTheRecordsWhateverTheSelection) {
  REQUIRE_REPORT_FONTS();
  const auto added = srv_->Post("/Task/Add", {{"T_name", "摘要任务"}, {"T_uuid", user_uuid_}}, admin_token_);
  ASSERT_TRUE(added["Data"].is_string()) << added.dump();
  const std::string id = added["Data"];
  const std::string table = "`Z_TaskData_" + id + "`";
  // Columns and values are passed as SQL text so that a column can be left out and stored as NULL.
  auto insert = [&](const char* columns, const char* values) {
    ASSERT_TRUE(db::Exec(srv_->ctx().db(), "INSERT INTO " + table + " (" + columns + ") VALUES (" + values + ")", {}));
  };
  for (int i = 0; i < 6; ++i) {
    const std::string t = "'" + MinuteTime(i * 5) + "'";
    insert("t_sn, t_id, t_t, t_rh, t_time", ("'SN-D1', 1, " + std::to_string(3.5 + i * 0.1) + ", 50, " + t).c_str());
    insert("t_sn, t_id, t_t, t_rh, t_time", ("'SN-D2', 2, -1.5, 55.5, " + t).c_str());
  }
  insert("t_sn, t_t, t_rh, t_time", "'SN-D1', 4.2, 51, '2024-01-01 00:12:00'");    // no member number
  insert("t_sn, t_id, t_rh, t_time", "'SN-D2', 2, 52, '2024-01-01 00:13:00'");     // no temperature
  insert("t_sn, t_id, t_t, t_rh", "'SN-D2', 2, 4.4, 53");                          // no time
  insert("t_id, t_t, t_rh, t_time", "3, 4.5, 54, '2024-01-01 00:14:00'");         // no serial number
  insert("t_sn, t_id, t_t, t_rh, t_time", "'sn-d1', 1, 4.6, 55, '2024-01-01 00:16:00'");  // other case
  const std::string digest =
      srv_->Post("/TaskSign/Verify", {{"T_task_id", id}}, admin_token_)["Data"].value("Digest_now", "");
  ASSERT_EQ(digest.size(), 64u);

  struct Case {
    const char* sn_list;
    std::string time_start, time_end;
  };
  // The window of the fourth case keeps minutes 5 to 15, so it drops the regular rows at 0, 20 and
  // 25, and also the one at 00:16 and the one without a time. "NO-SUCH" selects nothing, and the
  // digest must still cover the whole table.
  const Case cases[] = {
      {"SN-D1,SN-D2", "", ""},
      {"SN-D2", "", ""},
      {"sn-d2,SN-D1,SN-D2", "", ""},
      {"SN-D1,SN-D2", MinuteTime(5), MinuteTime(15)},
      {"NO-SUCH", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sn_list) + " " + c.time_start);
    const httplib::Params params = {{"T_task_id", id},          {"T_sn_list", c.sn_list}, {"Time_start", c.time_start},
                                    {"Time_end", c.time_end}, {"T_summary", "1"}};
    const std::string xlsx = Fetch(srv_->Post("/TaskData/Export_Data_Excel", params, admin_token_), ".xlsx");
    ASSERT_FALSE(xlsx.empty());
    const Workbook wb = ReadWorkbook(xlsx, "xl/worksheets/sheet2.xml");
    const bool found = std::any_of(wb.cells.begin(), wb.cells.end(),
                                   [&](const auto& cell) { return cell.second.value == "记录摘要: " + digest; });
    EXPECT_TRUE(found) << "workbook";
    const std::string pdf = Fetch(srv_->Post("/TaskData/Export_Data_PDF_Admin", params, admin_token_), ".pdf");
    ASSERT_FALSE(pdf.empty());
    const std::string text = RunCommand("pdftotext -raw " + Quote(pdf) + " - 2>&1").out;
    EXPECT_NE(text.find("记录摘要: " + digest + "\n"), std::string::npos) << text;
  }
}

// With Corrected=1 and a summary: the probe table lists each probe's certificates (number,
// laboratory, dates, largest correction) and state; the figures use the corrected values, which
// the data pages and the data sheet print beside the raw ones. CAL-A's certificate corrects T by
// +0.2 at 0 °C to +0.4 at 10 °C (2.0 -> 2.24 -> 2.2, 4.0 -> 4.3, 8.0 -> 8.4, 6.0 -> 6.3) and RH by
// -1; CAL-B's (T -0.5) expires at 00:01, so its last two readings stay raw and it fails 校准有效.
TEST_F(ExportTest, CorrectedSummaryListsCertificatesAndPrintsBothValues) {
  REQUIRE_REPORT_FONTS();
  const auto added = srv_->Post("/Task/Add", {{"T_name", "校准报告任务"}}, admin_token_);
  ASSERT_TRUE(added["Data"].is_string()) << added.dump();
  const std::string id = added["Data"];
  const double a[] = {2.0, 4.0, 8.0, 6.0}, b[] = {-1.5, 3.5, 3.5, 3.5};
  for (int i = 0; i < 4; ++i)
    for (const auto& [sn, member, t, rh] :
         {std::tuple<std::string, int64_t, double, double>{"CAL-A", 1, a[i], 50.0}, {"CAL-B", 2, b[i], 40.0}})
      ASSERT_TRUE(db::Exec(srv_->ctx().db(),
                           "INSERT INTO `Z_TaskData_" + id + "` (t_sn, t_id, t_t, t_rh, t_time) VALUES (?, ?, ?, ?, ?)",
                           {sn, member, t, rh, MinuteTime(i)}));
  for (const char* sn : {"CAL-A", "CAL-B"}) srv_->Post("/Device/Add", {{"T_sn", sn}}, admin_token_);
  // A correction is Reference minus Indicated: 0.2 - 0 = +0.2, 10.4 - 10 = +0.4 and 49 - 50 = -1,
  // with T interpolated between its two points. A quantity with a single point uses that
  // correction throughout, so CAL-B's -1.5 becomes -2.0 and its 3.5 becomes 3.0.
  const httplib::Params certs[] = {
      {{"T_sn", "CAL-A"}, {"Cert_no", "CA-2023"}, {"Lab", "计量院"}, {"Cal_date", "2023-06-01"}, {"Due_date", "2024-05-31"},
       {"Points", R"([{"Quantity":"T","Reference":0.2,"Indicated":0},{"Quantity":"T","Reference":10.4,"Indicated":10},
                      {"Quantity":"RH","Reference":49,"Indicated":50}])"}},
      {{"T_sn", "CAL-B"}, {"Cert_no", "CB-2023"}, {"Lab", "校准所"}, {"Cal_date", "2023-01-01"},
       {"Due_date", "2024-01-01 00:01:00"}, {"Points", R"([{"Quantity":"T","Reference":-0.5,"Indicated":0}])"}},
  };
  for (const auto& c : certs) {
    const auto r = srv_->Post("/DeviceCalibration/Add", c, admin_token_);
    ASSERT_EQ(r.value("Code", 0), 200) << r.dump();
  }
  // Corrected is stored with the task's protocol, so the export below uses corrected values
  // without asking; a request's own Corrected=0 overrides it further down.
  const auto up = srv_->Post("/TaskProtocol/Up", {{"T_task_id", id}, {"Corrected", "1"}, {"T_min", "0"}, {"T_max", "10"}},
                             admin_token_);
  ASSERT_EQ(up.value("Code", 0), 200) << up.dump();

  const httplib::Params params = {{"T_task_id", id}, {"T_sn_list", "CAL-A,CAL-B"}, {"T_summary", "1"}};
  const std::string pdf = Fetch(srv_->Post("/TaskData/Export_Data_PDF_Admin", params, admin_token_), ".pdf");
  ASSERT_FALSE(pdf.empty());
  std::string all;
  for (int p = 1; p <= PdfPages(pdf); ++p) all += PdfPageText(pdf, p);
  // A table cell may break over lines in the extracted text; with each run of blanks and line ends
  // made one space, the expected rows can be searched as plain strings.
  const std::string text = std::regex_replace(all, std::regex("[ \n]+"), " ");
  // The lowest temperature comes from CAL-B's first reading, -1.5 - 0.5 = -2.0, the highest from
  // CAL-A's 8.0 + 0.36 = 8.36, printed 8.4. CAL-B has no humidity point, so its corrected humidity
  // repeats 40.0.
  for (const char* want : {"校准证书", "CA-2023", "CB-2023", "计量院", "校准所", "2023-06-01", "2024-05-31",
                           "2024-01-01 00:01:00", "+0.4 ℃ / -1.0 %RH", "-0.5 ℃", "有效", "已过期",
                           "统计与判定使用按校准证书修正的读数", "最低温度: -2.0 ℃", "最高温度: 8.4 ℃",
                           "编号 SN 温度℃ 湿度% 修正温度℃ 修正湿度% 记录时间 来源", "修正值 = 按校准证书修正",
                           "1 CAL-A 2.0 50.0 2.2 49.0 2024-1-01 00:00:00", "1 CAL-A 8.0 50.0 8.4 49.0 2024-1-01 00:02:00",
                           "2 CAL-B -1.5 40.0 -2.0 40.0 2024-1-01 00:00:00", "2 CAL-B 3.5 40.0 3.5 40.0 2024-1-01 00:03:00"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("校准有效 .*CAL-B 已过期.* 不合格"))) << text;

  const std::string xlsx = Fetch(srv_->Post("/TaskData/Export_Data_Excel", params, admin_token_), ".xlsx");
  ASSERT_FALSE(xlsx.empty());
  Workbook data = ReadWorkbook(xlsx);
  auto at = [](const Workbook& wb, const std::string& ref) {
    const auto it = wb.cells.find(ref);
    return it == wb.cells.end() ? std::string("<none>") : it->second.value;
  };
  EXPECT_EQ(at(data, "G1") + "|" + at(data, "H1"), "修正温度℃|修正湿度%");
  std::map<std::string, std::string> corrected;  // "sn time" -> "raw T|corrected T|corrected RH"
  // Two loggers with four readings each fill rows 2 to 9. Keyed by serial number and time, the
  // checks do not depend on the row order.
  for (int r = 2; r <= 9; ++r)
    corrected[at(data, "B" + std::to_string(r)) + " " + at(data, "E" + std::to_string(r))] =
        at(data, "C" + std::to_string(r)) + "|" + at(data, "G" + std::to_string(r)) + "|" + at(data, "H" + std::to_string(r));
  EXPECT_EQ(corrected["CAL-A 2024-1-01 00:01:00"], "4.0|4.3|49.0");
  EXPECT_EQ(corrected["CAL-A 2024-1-01 00:03:00"], "6.0|6.3|49.0");
  // The due time itself still counts as valid: the reading at 00:01 is corrected to 3.0, and the
  // one a minute later stays 3.5.
  EXPECT_EQ(corrected["CAL-B 2024-1-01 00:01:00"], "3.5|3.0|40.0");
  EXPECT_EQ(corrected["CAL-B 2024-1-01 00:02:00"], "3.5|3.5|40.0");
  Workbook sheet = ReadWorkbook(xlsx, "xl/worksheets/sheet2.xml");
  // The probe table is found by the first column's header, and its cells are then read by column
  // title, so neither its place in the sheet nor the order of its columns matters.
  int header = 0;
  for (const auto& [ref, cell] : sheet.cells)
    if (ref[0] == 'A' && cell.value == "序号") header = std::stoi(ref.substr(1));
  ASSERT_GT(header, 0);
  std::map<std::string, std::string> row_a, row_b;  // header -> value
  for (const auto& [ref, cell] : sheet.cells) {
    const size_t digit = ref.find_first_of("0123456789");
    const int row = std::stoi(ref.substr(digit));
    const std::string head = at(sheet, ref.substr(0, digit) + std::to_string(header));
    if (row == header + 1) row_a[head] = cell.value;
    if (row == header + 2) row_b[head] = cell.value;
  }
  EXPECT_EQ(row_a["SN"] + "|" + row_a["校准证书"] + "|" + row_a["校准机构"] + "|" + row_a["校准日期"] + "|" +
                row_a["有效期至"] + "|" + row_a["最大修正"] + "|" + row_a["校准状态"],
            "CAL-A|CA-2023|计量院|2023-06-01|2024-05-31|+0.4 ℃ / -1.0 %RH|有效");
  EXPECT_EQ(row_b["SN"] + "|" + row_b["校准证书"] + "|" + row_b["有效期至"], "CAL-B|CB-2023|2024-01-01 00:01:00");
  // Only the beginning is compared, since the state may go on with more text.
  EXPECT_EQ(row_b["校准状态"].rfind("已过期", 0), 0u) << row_b["校准状态"];

  // Without Corrected the figures and the data pages are raw, with no corrected columns.
  httplib::Params raw = params;
  // The other parameters stay the same, so the difference comes from this flag alone; the lowest
  // temperature is then the raw -1.5.
  raw.emplace("Corrected", "0");
  const std::string plain = Fetch(srv_->Post("/TaskData/Export_Data_PDF_Admin", raw, admin_token_), ".pdf");
  std::string plain_all;
  for (int p = 1; p <= PdfPages(plain); ++p) plain_all += PdfPageText(plain, p);
  EXPECT_EQ(plain_all.find("修正温度"), std::string::npos);
  EXPECT_EQ(plain_all.find("统计与判定使用按校准证书修正的读数"), std::string::npos);
  EXPECT_NE(plain_all.find("最低温度: -1.5 ℃"), std::string::npos) << plain_all;
  EXPECT_NE(plain_all.find("CA-2023"), std::string::npos);  // the probe table lists certificates still
  EXPECT_EQ(at(ReadWorkbook(Fetch(srv_->Post("/TaskData/Export_Data_Excel", raw, admin_token_), ".xlsx")), "G1"),
            "<none>");
}

TEST_F(ExportTest, RefusedRequests) {
  struct Case {
    const char* name;
    std::string route, token, task_id;
    int code;
    std::string msg;
  };
  const std::string excel = "/TaskData/Export_Data_Excel", pdf = "/TaskData/Export_Data_PDF";
  const std::string admin_pdf = "/TaskData/Export_Data_PDF_Admin";
  const auto others = srv_->Post("/Task/Add", {{"T_name", "别人的任务"}, {"T_uuid", "someone-else"}}, admin_token_);
  ASSERT_TRUE(others["Data"].is_string());
  // The Excel route and the administrators' PDF take an administrator's token, the other PDF route
  // a user's, and a token of the wrong kind is answered like a missing one. Another owner's task
  // gets the same answer as an unknown one, so the reply does not tell whether it exists.
  const Case cases[] = {
      {"another owner's task, PDF", pdf, user_token_, others["Data"].get<std::string>(), 201, "T_task_id 错误!"},
      {"user token on the Excel export", excel, user_token_, task_id_, 302, "请重新登录!"},
      {"administrator token on the PDF export", pdf, admin_token_, task_id_, 302, "请重新登录!"},
      {"no token, Excel", excel, "", task_id_, 302, "请重新登录!"},
      {"no token, PDF", pdf, "", task_id_, 302, "请重新登录!"},
      {"unknown task, Excel", excel, admin_token_, "NoSuchTask00", 201, "T_task_id 错误!"},
      {"unknown task, PDF", pdf, user_token_, "", 201, "T_task_id 错误!"},
      {"user token on the administrators' PDF export", admin_pdf, user_token_, task_id_, 302, "请重新登录!"},
      {"no token, administrators' PDF", admin_pdf, "", task_id_, 302, "请重新登录!"},
      {"unknown task, administrators' PDF", admin_pdf, admin_token_, "NoSuchTask00", 201, "T_task_id 错误!"},
  };
  const std::set<std::string> before = OfileEntries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = srv_->Post(c.route, {{"T_task_id", c.task_id}, {"T_sn_list", "SN-A"}}, c.token);
    EXPECT_EQ(r.value("Code", 0), c.code) << r.dump();
    EXPECT_EQ(r.value("Msg", ""), c.msg);
    EXPECT_TRUE(r["Data"].is_null());
  }
  // A summary's event needs both temperature limits; its other parameters are read leniently.
  struct EventCase {
    std::string route, token;
    httplib::Params extra;
    std::string msg;
  };
  // T_min missing, T_max not a number and T_max missing, one for each route; the event's times are
  // valid, so the limits alone cause the refusal.
  const EventCase events[] = {
      {excel, admin_token_, {{"Event_type", "door"}, {"T_max", "8"}}, "T_min 错误!"},
      {pdf, user_token_, {{"Event_type", "power"}, {"T_min", "0"}, {"T_max", "warm"}}, "T_max 错误!"},
      {admin_pdf, admin_token_, {{"Event_type", "door"}, {"T_min", "0"}}, "T_max 错误!"},
  };
  for (const EventCase& c : events) {
    SCOPED_TRACE(c.route + " " + c.msg);
    httplib::Params params = {{"T_task_id", task_id_}, {"T_sn_list", "SN-A"}, {"T_summary", "1"},
                              {"Event_start", "2024-03-05 08:00:00"}, {"Event_end", "2024-03-05 08:10:00"}};
    params.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(srv_->Post(c.route, params, c.token), (util::Json{{"Code", 202}, {"Msg", c.msg}, {"Data", nullptr}}));
  }
  EXPECT_EQ(OfileEntries(), before) << "a refused request writes no file";
}

TEST_F(ExportTest, StoreRefusalAnswersOss) {
  REQUIRE_REPORT_FONTS();
  // The wrong key makes oss_local refuse the upload while the rest of the export runs as usual, so
  // the answer and what stays on disk can be seen.
  UseStore("not-the-secret-key");
  const std::set<std::string> before = OfileEntries();
  const auto excel = Export("/TaskData/Export_Data_Excel", admin_token_, "SN-A");
  const auto pdf = Export("/TaskData/Export_Data_PDF", user_token_, "SN-A");
  const std::set<std::string> after = OfileEntries();
  // Put back before the first check, so that a failed check cannot leave later tests with the
  // wrong key.
  UseStore(kSk);

  for (const auto& r : {excel, pdf}) {
    EXPECT_EQ(r.value("Code", 0), 203) << r.dump();
    EXPECT_EQ(r.value("Msg", ""), "oss!");
    EXPECT_TRUE(r["Data"].is_null());
  }
  // Both files stay on the local disk, one of each kind.
  std::vector<std::string> added;
  for (const auto& name : after)
    if (!before.count(name)) added.push_back(fs::path(name).extension().string());
  // The names are partly random and the set orders by them, so the extensions are sorted before
  // comparing.
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (std::vector<std::string>{".pdf", ".xlsx"}));
}

TEST_F(ExportTest, ConcurrentExportsNeverShareAFile) {
  REQUIRE_REPORT_FONTS();
  constexpr int kEach = 3;
  // Sized before the threads start: each writes its own element, so no lock is needed and the
  // vector does not move.
  std::vector<util::Json> replies(2 * kEach);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * kEach; ++i)
    threads.emplace_back([i, &replies] {
      replies[i] = i % 2 ? Export("/TaskData/Export_Data_PDF", user_token_, "SN-B")
                         : Export("/TaskData/Export_Data_Excel", admin_token_, "SN-B");
    });
  for (auto& t : threads) t.join();

  std::set<std::string> links;
  for (int i = 0; i < 2 * kEach; ++i) {
    SCOPED_TRACE(i);
    const std::string path = Fetch(replies[i], i % 2 ? ".pdf" : ".xlsx");
    ASSERT_FALSE(path.empty());
    links.insert(replies[i]["Data"].get<std::string>());
    if (i % 2) {
      EXPECT_NE(PdfPageText(path, 1).find("2024-3-05 08:30:00"), std::string::npos);
    } else {
      EXPECT_EQ(ReadWorkbook(path).cells.size(), 15u);  // header and two rows
    }
  }
  // A set drops repeats, so six links for six replies means that no two exports shared an object.
  EXPECT_EQ(links.size(), replies.size());
}

TEST_F(ExportTest, UploadTokenPolicy) {
  // Taken before the requests, so it is a lower bound for the times in the token; the upper bounds
  // below allow 5 s more.
  const std::int64_t now = storage::UnixNow();
  struct Case {
    std::string suffix, ends_with;
  };
  // An empty suffix becomes "png". The dot is put in front of whatever is given, so ".pdf" ends up
  // with two dots.
  for (const Case& c : {Case{"", ".png"}, Case{"jpg", ".jpg"}, Case{".pdf", "..pdf"}}) {
    SCOPED_TRACE(c.suffix);
    const auto reply = srv_->Post("/UpFileToken", {{"T_suffix", c.suffix}});
    ASSERT_EQ(reply.value("Code", 0), 200) << reply.dump();
    const std::string token = reply["Data"];

    // The token has three parts with colons between them: access key, signature, encoded policy.
    const auto first = token.find(':'), second = token.find(':', first + 1);
    ASSERT_NE(second, std::string::npos) << token;
    EXPECT_EQ(token.substr(0, first), kAk);
    const std::string encoded_policy = token.substr(second + 1);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned mac_len = 0;
    // The signature covers the encoded policy text as it stands in the token, not the JSON inside
    // it.
    HMAC(EVP_sha1(), kSk, static_cast<int>(std::strlen(kSk)), reinterpret_cast<const unsigned char*>(encoded_policy.data()), encoded_policy.size(),
         mac, &mac_len);
    EXPECT_EQ(token.substr(first + 1, second - first - 1), UrlsafeBase64(mac, static_cast<int>(mac_len)));

    const auto parsed = storage::ParseUploadToken(token);
    ASSERT_TRUE(parsed);
    const auto policy = util::Json::parse(parsed->policy_json, nullptr, false);
    ASSERT_TRUE(policy.is_object()) << parsed->policy_json;
    std::set<std::string> keys;
    for (const auto& [k, v] : policy.items()) keys.insert(k);
    // An exact set, so a field added to the policy fails here until the test is told about it.
    EXPECT_EQ(keys, (std::set<std::string>{"scope", "deadline", "insertOnly", "mimeLimit", "forceSaveKey", "saveKey",
                                           "returnBody"}));
    EXPECT_EQ(policy["scope"], kBucket);
    EXPECT_GE(policy["deadline"].get<std::int64_t>(), now + 7200);
    EXPECT_LE(policy["deadline"].get<std::int64_t>(), now + 7200 + 5);
    EXPECT_EQ(policy["insertOnly"], 1);
    EXPECT_EQ(policy["mimeLimit"], "image/*;application/pdf");
    EXPECT_EQ(policy["forceSaveKey"], true);
    const std::string save_key = policy["saveKey"];
    // The save key runs a Unix time straight into a version 4 UUID. The eight hexadecimal digits
    // before the first dash belong to the UUID, so the first group can only be the digits before
    // them, even when the UUID begins with digits.
    static const std::regex stamp(R"(UpImage/(\d+)[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\..*)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(save_key, m, stamp)) << save_key;
    EXPECT_GE(std::stoll(m[1]), now);
    EXPECT_LE(std::stoll(m[1]), now + 5);
    EXPECT_EQ(save_key.substr(save_key.size() - c.ends_with.size()), c.ends_with);
    // Compared as text because it is a template and not yet JSON: the store fills in $(fsize) and
    // the others, and $(fsize) stands without quotes. The delimiter rb is needed because the text
    // holds )" itself.
    EXPECT_EQ(policy["returnBody"], std::string(R"({"key":")") + core::OssQiniu +
                                        R"rb(/$(key)","hash":"$(etag)","fsize":$(fsize),"bucket":"$(bucket)"})rb");

    if (c.suffix.empty()) {
      // A browser puts an image with the token; the store keeps it under saveKey and answers with
      // the full public link.
      httplib::Client store(oss_->url());
      const httplib::MultipartFormDataItems items = {
          {"token", token, "", ""}, {"key", "ignored-by-forceSaveKey", "", ""}, {"file", kPng, "logo.png", "image/png"}};
      const auto put = store.Post("/", items);
      ASSERT_TRUE(put);
      ASSERT_EQ(put->status, 200) << put->body;
      const auto answer = util::Json::parse(put->body, nullptr, false);
      EXPECT_EQ(answer.value("key", ""), std::string(core::OssQiniu) + "/" + save_key) << put->body;
      const auto back = store.Get("/" + save_key);
      ASSERT_TRUE(back);
      // kPng is made with its length, so the NUL bytes inside it take part in the comparison.
      EXPECT_EQ(back->body, kPng);
    }
  }
}

}  // namespace
