// The two template pages loaded in a real browser (headless Chromium): what a person would see
// after the page has loaded and run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "templates/templates_env.h"

namespace templates_test {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// The page's DOM after load, as Chromium serialises it ("" when the browser failed).
std::string DumpDom(const std::string& url) {
  char dir_template[] = "/tmp/kem-chromium-XXXXXX";
  const char* profile = mkdtemp(dir_template);
  if (!profile) return "";
  const std::string out_path = std::string(profile) + ".dom";
  const std::string cmd = std::string("timeout -k 5 60 ") + kChromium +
                          " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                          " --disable-background-networking --disable-component-update --disable-sync"
                          " --user-data-dir=" + profile + " --dump-dom '" + url + "' >" + out_path +
                          " 2>/dev/null";
  const int status = std::system(cmd.c_str());
  std::string dom;
  if (FILE* f = std::fopen(out_path.c_str(), "rb")) {
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) dom.append(buf, n);
    std::fclose(f);
  }
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
  std::filesystem::remove(out_path, ec);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return dom;
}

// Text between the first `open` after `from` and the next `close` ("" when absent).
std::string Between(const std::string& s, const std::string& open, const std::string& close, size_t from = 0) {
  const size_t b = s.find(open, from);
  if (b == std::string::npos) return "";
  const size_t e = s.find(close, b + open.size());
  return e == std::string::npos ? "" : s.substr(b + open.size(), e - b - open.size());
}

// The entries of the template list, as serialised text.
std::vector<std::string> ListedNames(const std::string& dom) {
  std::vector<std::string> out;
  const std::string list = Between(dom, "<ul class=\"templates\">", "</ul>");
  for (size_t pos = 0; (pos = list.find("<li>", pos)) != std::string::npos;) {
    const size_t end = list.find("</li>", pos);
    out.push_back(list.substr(pos + 4, end - pos - 4));
    pos = end;
  }
  return out;
}

std::string DecodeAmp(std::string s) {
  for (size_t p = 0; (p = s.find("&amp;", p)) != std::string::npos; ++p) s.replace(p, 5, "&");
  return s;
}

using BrowserPages = TemplatesTest;

TEST_F(BrowserPages, ListAndDetailPages) {
  if (access(kChromium, X_OK) != 0)
    GTEST_SKIP() << kChromium << " is not installed (scripts/bootstrap.sh installs the chromium package)";

  // Scripts that would mark the page if the browser ran them.
  const std::string script_name = "<script>document.body.setAttribute('data-ran','1')</script>";
  const std::string img_name = "<img src=x onerror=\"document.body.setAttribute('data-ran','2')\">";
  int64_t script_id = 0;
  for (int i = 1; i <= 12; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "模板-%02d", i);
    Srv().Post("/Template/Add", {{"T_name", name}});
    if (i == 6) {
      script_id = Srv().Post("/Template/Add", {{"T_name", script_name}})["Data"].get<int64_t>();
      Srv().Post("/Template/Add", {{"T_name", img_name}});
    }
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(Srv().port());

  // Page 1 of 2 (10 per page): the newest ten, the scripts shown as text and never run.
  const std::string page1 = DumpDom(base + "/Template/List_html");
  ASSERT_FALSE(page1.empty()) << "chromium produced no DOM";
  EXPECT_EQ(page1.find("data-ran="), std::string::npos);
  EXPECT_EQ(ListedNames(page1),
            (std::vector<std::string>{"模板-12", "模板-11", "模板-10", "模板-09", "模板-08", "模板-07",
                                      "&lt;img src=x onerror=\"document.body.setAttribute('data-ran','2')\"&gt;",
                                      "&lt;script&gt;document.body.setAttribute('data-ran','1')&lt;/script&gt;",
                                      "模板-06", "模板-05"}));
  EXPECT_NE(page1.find("共 14 个模板，第 1 / 2 页"), std::string::npos);

  // The next-page link leads to page 2, which lists the rest.
  const std::string next = DecodeAmp(Between(page1, "<a class=\"kind-5\" href=\"", "\""));
  ASSERT_FALSE(next.empty()) << "no next-page link";
  EXPECT_EQ(next.rfind("List_html?page=2&", 0), 0u) << next;
  const std::string page2 = DumpDom(base + "/Template/" + next);
  EXPECT_EQ(ListedNames(page2), (std::vector<std::string>{"模板-04", "模板-03", "模板-02", "模板-01"}));
  EXPECT_EQ(Between(page2, "<a class=\"kind-5\"", ">"), "");  // no page after the last
  EXPECT_NE(page2.find("<a class=\"kind-3\" href=\"List_html?page=2&amp;"), std::string::npos);

  // The detail page of the script-named template shows the name as its heading text.
  const std::string detail = DumpDom(base + "/Template/List_?Id=" + std::to_string(script_id));
  ASSERT_FALSE(detail.empty());
  EXPECT_EQ(detail.find("data-ran="), std::string::npos);
  EXPECT_EQ(Between(detail, "<h1>", "</h1>"),
            "&lt;script&gt;document.body.setAttribute('data-ran','1')&lt;/script&gt;");
  EXPECT_NE(detail.find("<dd>" + std::to_string(script_id) + "</dd>"), std::string::npos);
}

}  // namespace
}  // namespace templates_test
