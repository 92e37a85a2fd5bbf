#pragma once
// Routes /Template/*: the JSON routes for document templates and their two HTML pages. None asks
// for a login token and none writes an operation-log row.
#include "http/route.h"

#include <cstdint>
#include <string>

#include "db/mysql.h"
#include "http/reply.h"
#include "util/json_fwd.h"
#include "util/result.h"

namespace templates {

// View files, under the view directory.
inline constexpr const char* kListView = "Template/Template.html";
inline constexpr const char* kDetailView = "Template/Template-.html";

// Data of the list page: T_name, T_class (the parameters), List (the page's items, null when
// none), Page, Page_size (number of pages, a floating-point number), Pages (pager entries) and
// cnt (total count). kConnection when the page could not be read.
util::Result<util::Json> ListPageData(db::Pool& pool, const std::string& T_name, int64_t T_class,
                                      const http::PageArgs& page);

// Data of the detail page: Id, and only when Id > 0 also Date, the template read by Id (found or
// not; a template that was not found holds the asked id and empty fields). Times appear as
// "YYYY-MM-DD HH:MM:SS" local time, "" when unset.
util::Json DetailPageData(db::Pool& pool, int64_t Id);

class TemplateController {
 public:
  // view_dir: the directory of the HTML views.
  TemplateController(db::Pool& pool, std::string view_dir) : pool_(pool), view_dir_(std::move(view_dir)) {}

  http::OpenRoute List_html, List_, List, Get, Add, Up, Del;

 private:
  db::Pool& pool_;
  const std::string view_dir_;
};

}  // namespace templates
