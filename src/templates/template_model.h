#pragma once
// Document templates: named entries with a class number, an image reference and a text. No cache
// keeps them; every read goes to MySQL.
#include <cstdint>
#include <string>
#include <vector>

#include "db/mysql.h"
#include "db/page.h"
#include "db/schema.h"
#include "db/mapper.h"
#include "db/table.h"
#include "util/json_fwd.h"
#include "util/result.h"
#include "util/time.h"

namespace templates {

struct Template {
  int64_t Id = 0;
  std::string T_name;
  int64_t T_class = 0;
  std::string T_img;   // never set by the routes
  int64_t T_int = 0;   // never set by the routes
  std::string T_text;  // never set by the routes
  int64_t T_Visit = 0;
  int64_t T_State = 0;  // 1 = active; only active templates are listed by name
  util::Time CreateTime, UpdateTime;
};

// A list item. Only T_name is taken from the stored template; the other fields keep their zero
// values so that a list never shows a class, image or text.
struct Template_R {
  std::string T_name;
  int64_t T_class = 0;
  std::string T_img;
  int64_t T_int = 0;
  std::string T_text;
};

const db::Table<Template>& TemplateTable();
// JSON form only (never stored).
const db::Table<Template_R>& Template_RTable();

// Registers Template.
void RegisterTemplateTables(db::Registry& registry);

// The template with this Id. Ok: found. NotFound / Error: logged; value then holds the asked id
// and empty fields.
util::Result<Template> Read_Template_ById(db::Pool& pool, int64_t Id);

// Inserts r (Id, CreateTime and UpdateTime are filled in). Answers the new Id, or kRefused when the
// insert failed (logged).
util::Result<int64_t> Add_Template(db::Pool& pool, Template& r);

// Writes the named fields and UpdateTime of the template with r's Id; kRefused when the statement
// failed. Prints the number of rows changed on the standard output.
util::Status Update_Template(db::Pool& pool, Template& r, const std::vector<std::string>& fields);

// Deletes the template with r's Id; done also when no row matched (the count is logged), kRefused
// when the statement failed.
util::Status Delete_Template(db::Pool& pool, const Template& r);

using TemplateList = db::Page<Template_R>;

// Active templates whose name contains T_name (ignoring case; "" matches all), and, when
// T_class > 0, also every template of that class whatever its name and state. Highest Id first,
// page_z rows from page (pages below 2 start at the first row). kConnection when the page or its
// count could not be read (the error is logged where it happened).
util::Result<TemplateList> Read_Template_List(db::Pool& pool, const std::string& T_name, int64_t T_class,
                                              int64_t page, int64_t page_z);

// The items as JSON; null when there are none.
util::Json Template_RListJson(const std::vector<Template_R>& list);

}  // namespace templates
