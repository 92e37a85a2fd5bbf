#pragma once
// The reply envelope {Code, Msg, Data}, the paged list {List, Num, Page, Page_size, Pages} and the
// pager. Every JSON handler answers exactly once through Send(); the HTTP status is always 200 and
// the outcome lives in Code/Msg.
#include "http/message.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/json.h"

namespace http {

struct Reply {
  int16_t Code = 200;
  std::string Msg = "ok!";
  util::Json Data = nullptr;
};

inline Reply Ok(util::Json data = nullptr) { return Reply{200, "ok!", std::move(data)}; }
inline Reply Fail(int16_t code, std::string msg) { return Reply{code, std::move(msg), nullptr}; }
// The failed token check: outcome::kTokenFailed (302).
Reply TokenFailed();
// A token check that could not ask the token store: not a failed check, so no 302 (a browser would
// drop a session that is still valid), but the transport's HTTP 503 with Retry-After: 1, since a
// Redis fail-over or restart is over within seconds.
void SendTokenStoreUnreachable(Response& res);

// The envelope as served: JSON indented by two spaces.
std::string EnvelopeJson(const Reply& reply);
void Send(http::Response& res, const Reply& reply);
// Not the envelope: a transport-level HTTP 503 in plain text telling the caller to come back after
// retry_after_seconds, for work refused because the service is busy or cannot reach what the
// request needs (nothing was done).
void SendBusy(http::Response& res, int retry_after_seconds, const std::string& text);
// The reply of a list whose page the database did not give in full: HTTP 503 with Retry-After: 1
// and "503 database unreachable, retry later", never a shorter or empty page. Every list answers so.
void SendListUnread(http::Response& res);

struct Page_T {
  int A = 0;      // 1 previous, 2 before current, 3 current, 4 after current, 5 next
  int64_t V = 0;  // page number the entry points to
};

std::vector<Page_T> Func_page(int64_t Page, int64_t Pages);
util::Json PagesJson(const std::vector<Page_T>& pages);

struct PageArgs {
  int64_t page = 1;    // at least 1
  int64_t page_z = 10; // at least 1
  // (page - 1) * page_z, saturated so that absurd page numbers read an empty page.
  int64_t Offset() const {
    int64_t off = 0;
    if (page > 1 && __builtin_mul_overflow(page - 1, page_z, &off)) return INT64_MAX;
    return off;
  }
};

class Params;
// page below 1 or missing -> 1; page_z below 1 or missing -> default_size.
PageArgs ReadPageArgs(const Params& p, int64_t default_size);

// Number of pages: ceil(total / page_z), 0 without records.
int64_t PageCount(int64_t total, int64_t page_z);

// R_JSONS: list is null when the page produced no list.
util::Json Paged(util::Json list, int64_t total, const PageArgs& page);

// Writes what Send(res, Ok(Paged(list, total, page))) writes, for a list of count items whose JSON
// text write_item(out, i, depth) appends (as util::AppendJson(out, item, 2, depth) would). Without
// items the list is null when empty_as_null, else []. The page goes out without a document.
void SendPage(Response& res, size_t count, const std::function<void(std::string&, size_t, unsigned)>& write_item,
              int64_t total, const PageArgs& page, bool empty_as_null = false);

// The same for records that their table writes (Table::AppendJson).
template <class Table, class R>
void SendPage(Response& res, const Table& table, const std::vector<R>& rows, int64_t total, const PageArgs& page,
              bool empty_as_null = false) {
  SendPage(
      res, rows.size(), [&](std::string& out, size_t i, unsigned depth) { table.AppendJson(out, rows[i], 2, depth); },
      total, page, empty_as_null);
}

}  // namespace http
