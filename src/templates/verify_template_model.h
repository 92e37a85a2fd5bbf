#pragma once
// Verification templates and their field maps. Clients name both by short random text ids
// (T_VerifyTemplate_id, T_id) drawn at insert; the tables hold no unique index on them, so their
// uniqueness rests on the test-then-insert draw alone. A map names its template by text id and
// outlives it.
#include <cstdint>
#include <string>
#include <vector>

#include "db/mysql.h"
#include "db/schema.h"
#include "db/mapper.h"
#include "db/table.h"
#include "util/json_fwd.h"
#include "util/result.h"
#include "util/time.h"

namespace templates {

struct VerifyTemplate {
  int64_t Id = 0;
  std::string T_VerifyTemplate_id;  // 4 characters, drawn at insert
  std::string T_name;
  int64_t T_sort = 0;
  util::Time CreateTime, UpdateTime;
};

struct VerifyTemplateMap {
  int64_t Id = 0;
  std::string T_id;                 // 4 characters, drawn at insert
  std::string T_VerifyTemplate_id;  // owning template; it need not exist
  int64_t T_label = 0;
  std::string T_name;
  std::string T_field;
  std::string T_text;
  int64_t T_sort = 0;  // never set by the routes
  util::Time CreateTime, UpdateTime;
};

const db::Table<VerifyTemplate>& VerifyTemplateTable();
const db::Table<VerifyTemplateMap>& VerifyTemplateMapTable();

// Registers VerifyTemplate and VerifyTemplateMap.
void RegisterVerifyTemplateTables(db::Registry& registry);

// The first template with this text id. NotFound when there is none, Error when the read failed.
util::Result<VerifyTemplate> Read_VerifyTemplate(db::Pool& pool, const std::string& T_VerifyTemplate_id);

// Whether a template id is taken: a template has it, or maps still name it as their owner (a
// deleted template's maps stay, and a new template with that id would inherit them). The test
// ignores letter case, as the reads by id do. kConnection when a count could not be read.
util::Result<bool> VerifyTemplateIdTaken(db::Pool& pool, const std::string& id);
// Whether a map has this T_id (letter case ignored); kConnection when the count could not be read.
util::Result<bool> VerifyTemplateMapIdTaken(db::Pool& pool, const std::string& id);

// A free id of 4 distinct ASCII letters or digits: GetRandstring with the counter starting at
// counter_start (callers pass util::RandomCounterStart()) and raised after every taken candidate.
// kConnection when a candidate's test could not be read: an id not known to be free is never drawn
// (a template's maps may still hold it while the template table answers).
util::Result<std::string> DrawVerifyTemplateId(db::Pool& pool, int64_t counter_start);
util::Result<std::string> DrawVerifyTemplateMapId(db::Pool& pool, int64_t counter_start);

// Draws a free T_VerifyTemplate_id into r and inserts r. Answers the new Id; kConnection when no id
// could be drawn (nothing is inserted), kRefused when the insert failed (logged either way).
util::Result<int64_t> Add_VerifyTemplate(db::Pool& pool, VerifyTemplate& r);

// Writes the named fields and UpdateTime of the template with r's Id; kRefused when the statement
// failed. Prints the number of rows changed on the standard output.
util::Status Update_VerifyTemplate(db::Pool& pool, const std::vector<std::string>& fields, VerifyTemplate& r);

// Deletes the template with r's Id (its maps stay); done also when no row matched, kRefused when
// the statement failed.
util::Status Delete_VerifyTemplate(db::Pool& pool, const VerifyTemplate& r);

// Templates whose name contains T_name (ignoring case; "" matches all), highest Id first, no
// paging. kConnection on a database error.
util::Result<std::vector<VerifyTemplate>> Read_VerifyTemplate_List(db::Pool& pool, const std::string& T_name);

// The first map with this text id. NotFound when there is none, Error when the read failed.
util::Result<VerifyTemplateMap> Read_VerifyTemplateMap(db::Pool& pool, const std::string& T_id);

// Draws a free T_id into r and inserts r; results as Add_VerifyTemplate.
util::Result<int64_t> Add_VerifyTemplateMap(db::Pool& pool, VerifyTemplateMap& r);

// As Update_VerifyTemplate and Delete_VerifyTemplate, for a map.
util::Status Update_VerifyTemplateMap(db::Pool& pool, const std::vector<std::string>& fields, VerifyTemplateMap& r);
util::Status Delete_VerifyTemplateMap(db::Pool& pool, const VerifyTemplateMap& r);

// Maps of one template (exact text id), highest T_sort first, no paging. kConnection on a database error.
util::Result<std::vector<VerifyTemplateMap>> Read_VerifyTemplateMap_List(db::Pool& pool, const std::string& T_VerifyTemplate_id);

// The lists as replies show them, null when empty: a template as {T_VerifyTemplate_id, T_name,
// T_sort}, a map as {T_id, T_label, T_name, T_field, T_text}.
util::Json VerifyTemplate_RListJson(const std::vector<VerifyTemplate>& list);
util::Json VerifyTemplateMap_RListJson(const std::vector<VerifyTemplateMap>& list);

}  // namespace templates
