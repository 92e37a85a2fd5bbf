// Document templates over HTTP against the real database: the list rule, paging, the JSON routes'
// outcomes, failures of the database, and the two HTML pages as served.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/mysql.h"
#include "http/reply.h"
#include "support/schema_change.h"
#include "templates/template_controller.h"
#include "templates/template_model.h"
#include "templates/templates_env.h"
#include "util/json.h"
#include "util/url.h"

namespace templates_test {
namespace {

using templates::Template;

// Adds a template through the route; returns its Id.
int64_t AddThroughRoute(const std::string& name, int64_t cls) {
  // Goes through HTTP, so what the route fills in itself, such as the state, is part of the stored
  // row. Use Store when a test needs a state or content of its own.
  const auto r = Srv().Post("/Template/Add", {{"T_name", name}, {"T_class", std::to_string(cls)}});
  EXPECT_EQ(r["Code"], 200) << r.dump();
  // A reply without an integer in Data yields 0 instead of throwing, so the test goes on after the
  // failed expectation above.
  return r["Data"].is_number_integer() ? r["Data"].get<int64_t>() : 0;
}

// Stores a template as given (state, image and text included); returns its Id.
int64_t Store(Template t) {
  // Writes through the model and not the route, which is how the tests get inactive rows.
  const auto id = templates::Add_Template(Srv().ctx().db(), t);
  EXPECT_TRUE(id.ok()) << id.cause();
  return id.value_or(0);
}

// Image, number and text keep their defaults; a test that needs them sets them on the result
// before Store.
Template Make(const std::string& name, int64_t cls, int64_t state) {
  Template t;
  t.T_name = name;
  t.T_class = cls;
  t.T_State = state;
  return t;
}

// A failed read gives a default Template, so a missing row shows up as mismatched fields in the
// caller and does not stop the test.
Template Stored(int64_t id) { return templates::Read_Template_ById(Srv().ctx().db(), id).value_or(Template{}); }

// An empty page is served with List as null, which becomes an empty vector here. Null and an empty
// array look the same in the result, so callers that care also check is_null.
std::vector<std::string> Names(const util::Json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& item : list) out.push_back(item["T_name"].get<std::string>());
  return out;
}

using TemplateRoutes = TemplatesTest;

// The rule behind the cases: a row is listed if it is active and its name contains T_name,
// ignoring case, or if its class equals a T_class above 0, whatever its state or name. For
// T_name=alp with T_class=3, alpha comes in by name, Beta and gamma by class, and gamma does so
// although it is inactive. A class of 0 or below adds nothing.
TEST_F(TemplateRoutes, ListOrRuleAndItemShape) {
  Template alpha = Make("alpha", 1, 1);
  alpha.T_img = "img/a.png";
  alpha.T_int = 7;
  alpha.T_text = "text a";
  Store(alpha);
  // The order of the Store calls matters: later rows get higher Ids and are expected first in the
  // lists below.
  Store(Make("Beta", 3, 1));
  Store(Make("gamma", 3, 0));  // inactive, class 3
  Store(Make("delta", 2, 0));  // inactive, other class

  struct Case {
    httplib::Params params;
    std::vector<std::string> want;  // highest Id first
  };
  const std::vector<Case> cases = {
      {{}, {"Beta", "alpha"}},
      {{{"T_class", "3"}}, {"gamma", "Beta", "alpha"}},
      {{{"T_class", "0"}}, {"Beta", "alpha"}},
      {{{"T_class", "-3"}}, {"Beta", "alpha"}},
      {{{"T_name", "ALP"}}, {"alpha"}},
      {{{"T_name", "alp"}, {"T_class", "3"}}, {"gamma", "Beta", "alpha"}},
      {{{"T_name", "elt"}}, {}},                      // only an inactive one matches
      {{{"T_name", "elt"}, {"T_class", "2"}}, {"delta"}},
      {{{"T_name", "%"}}, {}},                        // no wildcard
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(util::Json(c.params).dump());
    const auto r = Srv().Post("/Template/List", c.params);
    ASSERT_EQ(r["Code"], 200);
    EXPECT_EQ(r["Msg"], "ok!");
    EXPECT_EQ(Names(r["Data"]["List"]), c.want);
    // Num can be compared with the expected names because these results fit on one default page of
    // ten.
    EXPECT_EQ(r["Data"]["Num"], c.want.size());
    if (c.want.empty()) {
      EXPECT_TRUE(r["Data"]["List"].is_null());
    }
  }

  // Items carry the name alone, even when the stored record has class, image, number and text.
  const auto r = Srv().Post("/Template/List", {{"T_name", "alpha"}});
  // The item is compared whole, so an added key such as Id or T_State would fail the test as well.
  const util::Json item = {{"T_name", "alpha"}, {"T_class", 0}, {"T_img", ""}, {"T_int", 0}, {"T_text", ""}};
  EXPECT_EQ(r["Data"]["List"], util::Json::array({item}));
}

TEST_F(TemplateRoutes, Paging) {
  for (int i = 1; i <= 12; ++i) AddThroughRoute("t" + std::to_string(i), 0);

  struct Case {
    std::string page, page_z;
    std::vector<std::string> names;
    int64_t served_page, pages;
  };
  // Twelve rows at 5 per page make 3 pages, and page 3 starts after ten rows, leaving t2 and t1. A
  // page past the end is echoed as asked with an empty list, not pulled back to the last one. A
  // negative page becomes 1 and a size of 0 becomes 10, giving 2 pages. In the last row, (2^62 -
  // 1) * 5 exceeds the int64 range, and the reply must still be an empty page and not rows from a
  // wrapped offset.
  const std::vector<Case> cases = {
      {"1", "5", {"t12", "t11", "t10", "t9", "t8"}, 1, 3},
      {"3", "5", {"t2", "t1"}, 3, 3},
      {"4", "5", {}, 4, 3},
      {"-3", "0", {"t12", "t11", "t10", "t9", "t8", "t7", "t6", "t5", "t4", "t3"}, 1, 2},
      {"", "", {"t12", "t11", "t10", "t9", "t8", "t7", "t6", "t5", "t4", "t3"}, 1, 2},
      {"2", "", {"t2", "t1"}, 2, 2},
      {"4611686018427387904", "5", {}, 4611686018427387904, 3},  // offset past int64
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("page=" + c.page + " page_z=" + c.page_z);
    httplib::Params params;
    // An empty string in the table means the parameter is not sent at all, so those rows test the
    // defaults.
    if (!c.page.empty()) params.emplace("page", c.page);
    if (!c.page_z.empty()) params.emplace("page_z", c.page_z);
    const auto r = Srv().Post("/Template/List", params);
    ASSERT_EQ(r["Code"], 200);
    const auto& d = r["Data"];
    EXPECT_EQ(Names(d["List"]), c.names);
    if (c.names.empty()) {
      EXPECT_TRUE(d["List"].is_null());
    }
    // Num counts the matches over all pages, so it stays 12 even on the empty page 4.
    EXPECT_EQ(d["Num"], 12);
    EXPECT_EQ(d["Page"], c.served_page);
    // Despite its name, Page_size in the reply is the number of pages, not of rows per page.
    EXPECT_EQ(d["Page_size"], c.pages);
    EXPECT_EQ(d["Pages"], http::PagesJson(http::Func_page(c.served_page, c.pages)));
  }
}

TEST_F(TemplateRoutes, GetAndAdd) {
  const int64_t id = AddThroughRoute("", 4);  // names may be empty
  const auto r = Srv().Post("/Template/Get", {{"Id", std::to_string(id)}});
  ASSERT_EQ(r["Code"], 200);
  const Template t = Stored(id);
  EXPECT_EQ(r["Data"], templates::TemplateTable().ToJson(t));
  // Keys are gathered in iteration order and compared as a list. The expected order is not
  // alphabetical, so a JSON type that sorts its keys would fail here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r["Data"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Id", "T_name", "T_class", "T_img", "T_int", "T_text", "T_Visit",
                                            "T_State", "CreateTime", "UpdateTime"}));
  EXPECT_EQ(t.T_class, 4);
  // State and visits were not sent: the add route makes a new template active, with no visits.
  EXPECT_EQ(t.T_State, 1);
  EXPECT_EQ(t.T_Visit, 0);
  EXPECT_TRUE(t.CreateTime.set);

  // Duplicate names are fine.
  EXPECT_NE(AddThroughRoute("same", 0), AddThroughRoute("same", 0));

  // Empty, non-numeric, fractional and unknown Ids share one answer. "1.5" must be refused and not
  // cut down to 1.
  for (const std::string& bad : std::vector<std::string>{"", "x", "1.5", std::to_string(id + 100)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Srv().Post("/Template/Get", {{"Id", bad}}), Outcome(201, "Id 错误!"));
  }
}

TEST_F(TemplateRoutes, Up) {
  struct Case {
    const char* what;
    httplib::Params params;  // Id is added
    std::string want_name;
    int64_t want_class;
  };
  // The cases separate "not given" from "zero". An absent or malformed class keeps 5, while "0" is
  // a real value and is stored. An empty name counts as not given, so the last case changes
  // nothing and still answers 200.
  const std::vector<Case> cases = {
      {"nothing given keeps both", {}, "orig", 5},
      {"class absent keeps it", {{"T_name", "renamed"}}, "renamed", 5},
      {"class 0 sets 0", {{"T_class", "0"}}, "orig", 0},
      {"negative class is taken", {{"T_class", "-2"}}, "orig", -2},
      {"malformed class keeps it", {{"T_class", "x"}, {"T_name", ""}}, "orig", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh row per case keeps one case's change from becoming the next one's starting point.
    const int64_t id = AddThroughRoute("orig", 5);
    // The case is const and the Id is known only once the row exists, so the parameters are copied
    // and completed here.
    auto params = c.params;
    params.emplace("Id", std::to_string(id));
    EXPECT_EQ(Srv().Post("/Template/Up", params), Outcome(200, "ok!"));
    const Template t = Stored(id);
    EXPECT_EQ(t.T_name, c.want_name);
    EXPECT_EQ(t.T_class, c.want_class);
  }

  EXPECT_EQ(Srv().Post("/Template/Up", {{"T_name", "x"}}), Outcome(201, "Id 错误!"));
  // An unknown Id gets the same answer as a missing one, so an update that touches no row is not
  // reported as done.
  EXPECT_EQ(Srv().Post("/Template/Up", {{"Id", "999999"}, {"T_name", "x"}}), Outcome(201, "Id 错误!"));
}

TEST_F(TemplateRoutes, Del) {
  const int64_t id = AddThroughRoute("doomed", 1);
  const int64_t kept = AddThroughRoute("kept", 1);
  // The sum lies above both Ids, so no row can match. Deleting what is not there still succeeds,
  // unlike Up, which refuses an unknown Id; only a malformed Id is an error here.
  EXPECT_EQ(Srv().Post("/Template/Del", {{"Id", std::to_string(id + kept + 10)}}), Outcome(200, "ok!"));
  EXPECT_EQ(Srv().Post("/Template/Del", {{"Id", "abc"}}), Outcome(201, "Id 错误!"));
  EXPECT_EQ(Srv().Post("/Template/Del", {{"Id", std::to_string(id)}}), Outcome(200, "ok!"));
  // Checking for kNotFound, and not just for failure, shows that the read itself worked and the
  // row is gone.
  EXPECT_TRUE(templates::Read_Template_ById(Srv().ctx().db(), id).Is(util::Failure::kNotFound));
  EXPECT_TRUE(templates::Read_Template_ById(Srv().ctx().db(), kept).ok());
  // A repeated delete answers like the first one.
  EXPECT_EQ(Srv().Post("/Template/Del", {{"Id", std::to_string(id)}}), Outcome(200, "ok!"));
}

// With the table gone, reads and writes fail: no change may be reported as done.
TEST_F(TemplateRoutes, DatabaseFailures) {
  // The row is added before the table goes away, so that its content can be checked once the table
  // is back.
  const int64_t id = AddThroughRoute("x", 1);
  // Renaming makes statements on the table fail but keeps its rows, which a drop would lose.
  ASSERT_TRUE(db::Exec(Srv().ctx().db(), "RENAME TABLE `Template` TO `Template_away`", {}));
  const std::string sid = std::to_string(id);
  // Get answers a failed read like an unknown Id, while the writes below have failure messages of
  // their own.
  EXPECT_EQ(Srv().Post("/Template/Get", {{"Id", sid}}), Outcome(201, "Id 错误!"));
  EXPECT_EQ(Srv().Post("/Template/Add", {{"T_name", "y"}}), Outcome(301, "添加失败!"));
  EXPECT_EQ(Srv().Post("/Template/Up", {{"Id", sid}, {"T_name", "y"}}), Outcome(202, "修改失败!"));
  EXPECT_EQ(Srv().Post("/Template/Del", {{"Id", sid}}), Outcome(202, "删除失败！"));
  const auto list = Srv().Client()->Post("/Template/List", httplib::Params{});  // not an empty register
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 503);
  ASSERT_TRUE(db::Exec(Srv().ctx().db(), "RENAME TABLE `Template_away` TO `Template`", {}));
  // With the table back, the old name shows that neither the refused update nor the refused delete
  // took effect.
  EXPECT_EQ(Stored(id).T_name, "x");
}

using TemplatePages = TemplatesTest;

// With a template table unreadable the lists are not empty registers: HTTP 503 with Retry-After,
// as every list answers a page it could not read (the HTML page too).
TEST_F(TemplatePages, AnUnreadListIsNotAnEmptyRegister) {
  struct Case {
    const char* table;
    const char* path;
  };
  for (const Case& c : {Case{"Template", "/Template/List"}, Case{"Template", "/Template/List_html"},
                        Case{"VerifyTemplate", "/VerifyTemplate/List"},
                        Case{"VerifyTemplateMap", "/VerifyTemplate/Map_List"}}) {
    SCOPED_TRACE(c.path);
    // The handle is held for one pass of the loop. The table has to be back once it goes out of
    // scope, which the two requests after the loop confirm for Template and VerifyTemplate.
    const auto away = testenv::TableAway(Srv().ctx().db(), c.table);
    const auto res = Srv().Client()->Post(c.path, httplib::Params{{"T_VerifyTemplate_id", "x"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->get_header_value("Retry-After"), "1");
    // The body is plain text and not the usual JSON reply, so this test uses the raw client.
    EXPECT_EQ(res->body, "503 database unreachable, retry later");
  }
  EXPECT_EQ(Srv().Post("/VerifyTemplate/List")["Code"], 200);
  EXPECT_EQ(Srv().Post("/Template/List")["Code"], 200);
}

TEST_F(TemplatePages, ListPageData) {
  Store(Make("a", 2, 1));
  Store(Make("b", 9, 0));
  Store(Make("c", 0, 1));
  // With an empty name and class 9, a and c match as active rows and b by its class. Three rows at
  // 2 per page make 2 pages, and page 2 holds only the oldest row, a.
  const auto read = templates::ListPageData(Srv().ctx().db(), "", 9, http::PageArgs{2, 2});
  ASSERT_TRUE(read);
  const util::Json& d = *read;
  // The item shows class 0 although a was stored with 2, as on the JSON route. In Pages, A is the
  // kind of entry and V the page it leads to: 1 is previous, 2 a page before the current one, 3
  // the current page. There is no entry of kind 5, since page 2 is the last. The links repeat the
  // page size, name and class.
  const util::Json want = {
      {"T_name", ""},
      {"T_class", 9},
      {"List", util::Json::array({{{"T_name", "a"}, {"T_class", 0}, {"T_img", ""}, {"T_int", 0}, {"T_text", ""}}})},
      {"Page", 2},
      {"Page_size", 2.0},
      {"Pages", util::Json::array({{{"A", 1}, {"V", 1}, {"Link", "List_html?page=1&page_z=2&T_name=&T_class=9"}},
                                   {{"A", 2}, {"V", 1}, {"Link", "List_html?page=1&page_z=2&T_name=&T_class=9"}},
                                   {{"A", 3}, {"V", 2}, {"Link", "List_html?page=2&page_z=2&T_name=&T_class=9"}}})},
      {"cnt", 3},
  };
  EXPECT_EQ(d, want);
  // JSON equality treats 2 and 2.0 as the same number, so the comparison above cannot tell whether
  // the page count is a float.
  EXPECT_TRUE(d["Page_size"].is_number_float());

  const util::Json none = templates::ListPageData(Srv().ctx().db(), "zzz", 0, http::PageArgs{1, 10}).value_or(nullptr);
  EXPECT_TRUE(none["List"].is_null());
  EXPECT_EQ(none["cnt"], 0);
  // Even an empty result has one pager entry, the current page 1.
  EXPECT_EQ(none["Pages"], (util::Json::array({{{"A", 3}, {"V", 1}, {"Link", "List_html?page=1&page_z=10&T_name=zzz&T_class=0"}}})));
}

TEST_F(TemplatePages, DetailPageData) {
  const int64_t id = AddThroughRoute("one", 3);
  // For an Id of 0 or below the result has no Date key at all, which sets it apart from the
  // not-found result further down, where Date is present with empty fields.
  EXPECT_EQ(templates::DetailPageData(Srv().ctx().db(), 0), (util::Json{{"Id", 0}}));
  EXPECT_EQ(templates::DetailPageData(Srv().ctx().db(), -4), (util::Json{{"Id", -4}}));

  const auto found = templates::DetailPageData(Srv().ctx().db(), id);
  const Template t = Stored(id);
  EXPECT_EQ(found["Id"], id);
  EXPECT_EQ(found["Date"]["T_name"], "one");
  EXPECT_EQ(found["Date"]["T_class"], 3);
  EXPECT_EQ(found["Date"]["CreateTime"], t.CreateTime.Sql());
  // Comparing with the table's own field count means a field added to the table must reach the
  // page data too.
  EXPECT_EQ(found["Date"].size(), templates::TemplateTable().fields().size());

  // Not found: the asked id and empty fields.
  auto missing = templates::DetailPageData(Srv().ctx().db(), id + 50);
  // The expected fields are built from a default Template carrying the asked Id, so new fields
  // need no change here. Only the two times are set by hand, because the page data has empty
  // strings for them.
  Template empty;
  empty.Id = id + 50;
  util::Json want = templates::TemplateTable().ToJson(empty);
  want["CreateTime"] = "";
  want["UpdateTime"] = "";
  EXPECT_EQ(missing, (util::Json{{"Id", id + 50}, {"Date", want}}));
}

// The pages as served: content type, escaping by the view engine, and what each page says.
TEST_F(TemplatePages, Served) {
  const std::string evil = "<script>alert(1)</script>";
  const int64_t id = AddThroughRoute(evil, 1);
  AddThroughRoute("plain & simple", 1);
  auto client = Srv().Client();

  // The filter decodes to <b>, which neither name contains; both templates are listed because
  // T_class=1 matches their class. One request thus covers escaping in the items and in the echoed
  // filter.
  auto list = client->Get("/Template/List_html?T_name=%3Cb%3E&T_class=1");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(list->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(list->body.find("<script>"), std::string::npos);
  EXPECT_EQ(list->body.find("<b>"), std::string::npos);
  // The view engine also writes the slash as &#x2F;, so the closing tag is expected in that form.
  EXPECT_NE(list->body.find("&lt;script&gt;alert(1)&lt;&#x2F;script&gt;"), std::string::npos);
  EXPECT_NE(list->body.find("plain &amp; simple"), std::string::npos);
  EXPECT_NE(list->body.find("value=\"&lt;b&gt;\""), std::string::npos);  // the filter echoed back

  auto detail = client->Get(("/Template/List_?Id=" + std::to_string(id)).c_str());
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->status, 200);
  EXPECT_EQ(detail->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(detail->body.find("<script>"), std::string::npos);
  EXPECT_NE(detail->body.find("&lt;script&gt;alert(1)"), std::string::npos);

  // An unknown Id and a missing one both give a page, with different messages, so the reader can
  // tell them apart.
  auto unknown = client->Get(("/Template/List_?Id=" + std::to_string(id + 100)).c_str());
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown->body.find("没有 Id 为 " + std::to_string(id + 100) + " 的模板"), std::string::npos);
  auto no_id = client->Get("/Template/List_");
  ASSERT_TRUE(no_id);
  EXPECT_NE(no_id->body.find("请给出一个大于 0 的模板 Id"), std::string::npos);
}

// The text of an attribute value as a browser reads it (the escapes the view engine writes).
std::string HtmlUnescape(std::string s) {
  // &amp; has to come last. Replaced first, it would turn &amp;lt; into &lt; and then into <,
  // although the text meant was &lt;.
  const std::pair<const char*, const char*> escapes[] = {{"&lt;", "<"},    {"&gt;", ">"},   {"&quot;", "\""},
                                                         {"&#39;", "'"},   {"&#x2F;", "/"}, {"&#x2f;", "/"},
                                                         {"&#x3D;", "="}, {"&amp;", "&"}};
  // The search resumes after the replaced text, so a character just produced is not read again as
  // the start of another escape: &amp;amp; becomes &amp; and stays so.
  for (const auto& [from, to] : escapes)
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += std::string(to).size())
      s.replace(p, std::string(from).size(), to);
  return s;
}

// The href of the first pager entry of kind (1 previous ... 5 next), unescaped; "" when absent.
std::string PagerLink(const std::string& body, int kind) {
  // The match is literal, so the class must come before href in the page, with one space between
  // them.
  const std::string open = "<a class=\"kind-" + std::to_string(kind) + "\" href=\"";
  const size_t b = body.find(open);
  if (b == std::string::npos) return "";
  // The first raw quote ends the value, because a quote inside it is written as an escape.
  const size_t e = body.find('"', b + open.size());
  return HtmlUnescape(body.substr(b + open.size(), e - b - open.size()));
}

std::vector<std::string> ListedItems(const std::string& body) {
  std::vector<std::string> out;
  // The 4 below is the length of "<li>". Continuing from the closing tag lets the next search find
  // the following item and not the same one again.
  for (size_t p = 0; (p = body.find("<li>", p)) != std::string::npos;) {
    const size_t e = body.find("</li>", p);
    out.push_back(HtmlUnescape(body.substr(p + 4, e - p - 4)));
    p = e;
  }
  return out;
}

// Following the pager links of a filtered list keeps the filter and the page size, whatever
// characters the name holds.
TEST_F(TemplatePages, PagerLinksKeepTheFilterAndPageSize) {
  // Put into a link unencoded, these names would change the query: & starts a new parameter, #
  // cuts the rest off, + is read as a space and % begins an escape. The seventh holds a second
  // T_name and a ready-made %20, which must come back as plain text.
  const std::vector<std::string> filters = {"a&b", "c#d", "e+f", "g%h", "i j", "模板 名", "x&T_name=y#z+%20", "k=v?"};
  auto client = Srv().Client();
  for (const auto& f : filters) {
    SCOPED_TRACE(f);
    // Starting from an empty register keeps the total at 7 for each filter, which the page text
    // checked below relies on.
    Srv().Reset();
    for (int i = 1; i <= 7; ++i) AddThroughRoute(f + "-" + std::to_string(i), 0);
    AddThroughRoute("other", 0);  // matches no filter

    const auto first = client->Get(("/Template/List_html?page_z=3&T_name=" + util::UrlEncode(f)).c_str());
    ASSERT_TRUE(first);
    // Seven matches at 3 per page fall into pages of 3, 3 and 1, newest first.
    EXPECT_EQ(ListedItems(first->body), (std::vector<std::string>{f + "-7", f + "-6", f + "-5"}));

    const std::string next = PagerLink(first->body, 5);
    // The exact link shows that the name is encoded once, not twice, and that the class appears as
    // 0 although the request did not send it.
    EXPECT_EQ(next, "List_html?page=2&page_z=3&T_name=" + util::UrlEncode(f) + "&T_class=0");
    // The link is relative, so the test puts /Template/ in front of it as a browser would.
    const auto second = client->Get(("/Template/" + next).c_str());
    ASSERT_TRUE(second);
    EXPECT_EQ(ListedItems(second->body), (std::vector<std::string>{f + "-4", f + "-3", f + "-2"}));
    EXPECT_NE(second->body.find("共 7 个模板，第 2 / 3 页"), std::string::npos);

    const auto third = client->Get(("/Template/" + PagerLink(second->body, 5)).c_str());
    ASSERT_TRUE(third);
    EXPECT_EQ(ListedItems(third->body), (std::vector<std::string>{f + "-1"}));
    // Kind 1 on the last page leads back to page 2, so the previous link must carry the filter and
    // page size as well as the next link does.
    const auto back = client->Get(("/Template/" + PagerLink(third->body, 1)).c_str());
    ASSERT_TRUE(back);
    EXPECT_EQ(ListedItems(back->body), ListedItems(second->body));
  }
}

}  // namespace
}  // namespace templates_test
