#include "http/reply.h"

#include <algorithm>
#include <charconv>

#include "http/outcomes.h"
#include "http/params.h"
#include "util/json.h"

namespace http {

namespace {

// The one writer of the envelope as the indented dump of {Code, Msg, Data} reads. write_data
// appends Data's JSON text at depth 2 where it stands (often a whole page of records), instead of
// Data being copied into an envelope document.
template <class WriteData>
std::string Envelope(int16_t code, const std::string& msg, size_t reserve, WriteData&& write_data) {
  std::string out;
  out.reserve(reserve);
  out += "{\n  \"Code\": ";
  char digits[8];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, code).ptr);
  out += ",\n  \"Msg\": ";
  util::AppendJson(out, util::Json(msg));
  out += ",\n  \"Data\": ";
  write_data(out);
  out += "\n}";
  return out;
}

}  // namespace

std::string EnvelopeJson(const Reply& reply) {
  return Envelope(reply.Code, reply.Msg, 256, [&](std::string& out) { util::AppendJson(out, reply.Data, 2, 2); });
}

void Send(http::Response& res, const Reply& reply) {
  res.status = 200;
  res.set_content(EnvelopeJson(reply), "application/json; charset=utf-8");
}

void SendBusy(http::Response& res, int retry_after_seconds, const std::string& text) {
  res.status = 503;
  res.set_header("Retry-After", std::to_string(retry_after_seconds));
  res.set_content(text, "text/plain; charset=utf-8");
}

void SendListUnread(http::Response& res) { SendBusy(res, 1, "503 database unreachable, retry later"); }

Reply TokenFailed() { return Fail(outcome::kTokenFailed); }

void SendTokenStoreUnreachable(http::Response& res) {
  SendBusy(res, 1, "503 token store unreachable, retry later");
}

std::vector<Page_T> Func_page(int64_t Page, int64_t Pages) {
  std::vector<Page_T> out;
  out.reserve(16);  // at most 1 + 4 + 1 + 9 + 1 entries
  if (Page > 1) out.push_back({1, Page - 1});
  int64_t before = 0;
  for (int64_t n = 1; n <= 4; ++n) {
    if (Page - n <= 0) break;
    out.push_back({2, Page - n});
    ++before;
  }
  out.push_back({3, Page});
  for (int64_t n = 1; n < 10 - before; ++n) {
    if (Page > Pages - n) break;  // Page + n > Pages, without overflow
    out.push_back({4, Page + n});
  }
  // Ordered by A, and by V within the same A: what a stable sort by V, then a stable sort by A,
  // leaves (entries equal in both are the same entry).
  std::sort(out.begin(), out.end(), [](const Page_T& a, const Page_T& b) { return a.A != b.A ? a.A < b.A : a.V < b.V; });
  if (Page < Pages) out.push_back({5, Page + 1});
  return out;
}

util::Json PagesJson(const std::vector<Page_T>& pages) {
  util::Json arr = util::Json::array();
  arr.get_ref<util::Json::array_t&>().reserve(pages.size());
  for (const auto& p : pages) {
    util::Json& entry = arr.emplace_back(util::Json::object());
    util::ReserveMembers(entry, 2);
    entry["A"] = p.A;
    entry["V"] = p.V;
  }
  return arr;
}

PageArgs ReadPageArgs(const Params& p, int64_t default_size) {
  PageArgs a;
  const auto page = p.Int("page");
  const auto page_z = p.Int("page_z");
  a.page = page.value < 1 ? 1 : page.value;
  a.page_z = page_z.value < 1 ? default_size : page_z.value;
  return a;
}

int64_t PageCount(int64_t total, int64_t page_z) {
  if (total <= 0 || page_z <= 0) return 0;
  return (total + page_z - 1) / page_z;
}

util::Json Paged(util::Json list, int64_t total, const PageArgs& page) {
  const int64_t pages = PageCount(total, page.page_z);
  util::Json j = util::Json::object();
  util::ReserveMembers(j, 5);  // growing would copy the list
  j["List"] = std::move(list);
  j["Num"] = total;
  j["Page"] = page.page;
  j["Page_size"] = pages;
  j["Pages"] = PagesJson(Func_page(page.page, pages));
  return j;
}

void SendPage(Response& res, size_t count, const std::function<void(std::string&, size_t, unsigned)>& write_item,
              int64_t total, const PageArgs& page, bool empty_as_null) {
  // The indented envelope: Data at depth 2, its members at 4, list items at 6.
  std::string body = Envelope(200, "ok!", 512 + count * 512, [&](std::string& out) {
    out += "{\n    \"List\": ";
    if (count == 0) {
      out += empty_as_null ? "null" : "[]";
    } else {
      out += '[';
      for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        util::AppendJsonBreak(out, 6);
        write_item(out, i, 6);
      }
      util::AppendJsonBreak(out, 4);
      out += ']';
    }
    const int64_t pages = PageCount(total, page.page_z);
    char num[24];
    out += ",\n    \"Num\": ";
    out.append(num, std::to_chars(num, num + sizeof num, total).ptr);
    out += ",\n    \"Page\": ";
    out.append(num, std::to_chars(num, num + sizeof num, page.page).ptr);
    out += ",\n    \"Page_size\": ";
    out.append(num, std::to_chars(num, num + sizeof num, pages).ptr);
    // Pages as PagesJson dumps at depth 4: never empty (the current page is always there).
    out += ",\n    \"Pages\": [";
    bool first = true;
    for (const Page_T& entry : Func_page(page.page, pages)) {
      if (!first) out += ',';
      first = false;
      util::AppendJsonBreak(out, 6);
      out += '{';
      util::AppendJsonBreak(out, 8);
      out += "\"A\": ";
      out.append(num, std::to_chars(num, num + sizeof num, entry.A).ptr);
      out += ',';
      util::AppendJsonBreak(out, 8);
      out += "\"V\": ";
      out.append(num, std::to_chars(num, num + sizeof num, entry.V).ptr);
      util::AppendJsonBreak(out, 6);
      out += '}';
    }
    util::AppendJsonBreak(out, 4);
    out += "]\n  }";
  });
  res.status = 200;
  res.set_content(std::move(body), "application/json; charset=utf-8");
}

}  // namespace http
