/*
 * Keeps verification templates and their maps in two MySQL tables and builds the JSON lists that
 * replies show. An add draws a candidate text id, asks the tables whether it is taken and tries
 * again with a higher counter until one is free; only then is the row inserted. Function templates
 * shared by both record types do the work, so the public functions mostly choose the table, the id
 * field and the log label. Each table description is built on first use and then shared by the
 * reads, writes and JSON views.
 */
#include "templates/verify_template_model.h"

#include "db/counted.h"
#include "logs/println.h"
#include "util/json.h"
#include "util/random.h"

namespace templates {

// The static local is built on the first call, once even when threads race for it, and lives until
// the program ends, so callers may keep the reference. The quoted names are the ones that the
// conditions and views below have to repeat exactly.
const db::Table<VerifyTemplate>& VerifyTemplateTable() {
  using F = db::Field<VerifyTemplate>;
  static const auto t = db::Table<VerifyTemplate>::Stamped("VerifyTemplate", {F("T_VerifyTemplate_id", &VerifyTemplate::T_VerifyTemplate_id),
                                                                              F("T_name", &VerifyTemplate::T_name),
                                                                              F("T_sort", &VerifyTemplate::T_sort).NotNull()});
  return t;
}

const db::Table<VerifyTemplateMap>& VerifyTemplateMapTable() {
  using F = db::Field<VerifyTemplateMap>;
  // Two text ids sit side by side here: T_id is the map's own, T_VerifyTemplate_id is the owner's
  // and repeats across the maps of one template.
  static const auto t = db::Table<VerifyTemplateMap>::Stamped("VerifyTemplateMap", {F("T_id", &VerifyTemplateMap::T_id),
                                                                                    F("T_VerifyTemplate_id", &VerifyTemplateMap::T_VerifyTemplate_id),
                                                                                    F("T_label", &VerifyTemplateMap::T_label).NotNull(),
                                                                                    F("T_name", &VerifyTemplateMap::T_name),
                                                                                    F("T_field", &VerifyTemplateMap::T_field),
                                                                                    F("T_text", &VerifyTemplateMap::T_text),
                                                                                    F("T_sort", &VerifyTemplateMap::T_sort).NotNull()});
  return t;
}

void RegisterVerifyTemplateTables(db::Registry& registry) {
  registry.Register(VerifyTemplateTable().info());
  registry.Register(VerifyTemplateMapTable().info());
}

namespace {

// Draws 4-character candidates with GetRandstring, the counter starting at counter_start and
// raised after every taken candidate, until taken() says no; the failure of a test that could not
// be read. The record being added is not touched.
template <class Taken>
util::Result<std::string> DrawFreeId(int64_t counter_start, const Taken& taken) {
  // The seed is the current second plus counter, so raising counter gives the next try a different
  // seed even within the same second. The loop ends only on a free id or a failed test.
  for (int64_t counter = counter_start;; ++counter) {
    // The empty alphabet makes GetRandstring fall back to its 62 letters and digits.
    std::string candidate = util::GetRandstring(4, "", counter);
    const util::Result<bool> held = taken(candidate);
    // A test that failed must not pass for "free". There is no value to read in that case, so this
    // check has to come before *held.
    if (!held) return held.failed();
    if (!*held) return candidate;
  }
}

// Whether some row of table holds text in field; kConnection when the count could not be read.
template <class R>
util::Result<bool> HeldBy(db::Pool& pool, const db::Table<R>& table, const std::string& field, const std::string& text) {
  const auto n = db::Count(pool, table, db::Cond::Eq(field, text));
  if (!n) return util::Fail(util::Failure::kConnection, table.name() + " ids not counted");
  return *n > 0;
}

}  // namespace

util::Result<bool> VerifyTemplateIdTaken(db::Pool& pool, const std::string& id) {
  const auto held = HeldBy(pool, VerifyTemplateTable(), "T_VerifyTemplate_id", id);
  // A failed count or a hit among the templates settles the answer; the maps are counted only when
  // no template has the id. Example: the template "aB3x" was deleted but two maps still name it.
  // The first count is 0, the second 2, so the id is taken.
  if (!held || *held) return held;
  return HeldBy(pool, VerifyTemplateMapTable(), "T_VerifyTemplate_id", id);
}

util::Result<bool> VerifyTemplateMapIdTaken(db::Pool& pool, const std::string& id) {
  return HeldBy(pool, VerifyTemplateMapTable(), "T_id", id);
}

util::Result<std::string> DrawVerifyTemplateId(db::Pool& pool, int64_t counter_start) {
  return DrawFreeId(counter_start, [&](const std::string& id) { return VerifyTemplateIdTaken(pool, id); });
}

util::Result<std::string> DrawVerifyTemplateMapId(db::Pool& pool, int64_t counter_start) {
  return DrawFreeId(counter_start, [&](const std::string& id) { return VerifyTemplateMapIdTaken(pool, id); });
}

namespace {

// Inserts r under the text id `drawn` put into r's `field`; a draw that failed inserts nothing.
template <class R>
util::Result<int64_t> InsertLogged(db::Pool& pool, const db::Table<R>& table, R& r, std::string R::*field,
                                   util::Result<std::string> drawn, const char* what) {
  // The draw's own failure is handed on unchanged, so a caller can tell kConnection here from
  // kRefused for a failed insert.
  if (!drawn) {
    logs::Println(what, "no free id drawn");
    return drawn.failed();
  }
  // The id must be in r before the insert so that the row carries it. After a failed insert r
  // still holds the drawn id, although no row was stored under it.
  r.*field = std::move(*drawn);
  const auto id = db::Insert(pool, table, r);
  if (!id) {
    logs::Println(what, "insert failed");
    return util::Fail(util::Failure::kRefused, table.name() + " row not inserted");
  }
  return *id;
}

template <class R>
util::Status UpdateOrFail(db::Pool& pool, const db::Table<R>& table, R& r, const std::vector<std::string>& fields) {
  if (!db::UpdateCounted(pool, table, r, fields)) return util::Fail(util::Failure::kRefused, table.name() + " row not updated");
  return util::Ok();
}

template <class R>
util::Status DeleteOrFail(db::Pool& pool, const db::Table<R>& table, const R& r) {
  if (!db::DeleteCounted(pool, table, r)) return util::Fail(util::Failure::kRefused, table.name() + " row not deleted");
  return util::Ok();
}

}  // namespace

util::Result<VerifyTemplate> Read_VerifyTemplate(db::Pool& pool, const std::string& T_VerifyTemplate_id) {
  return db::AsResult(db::ReadOne(pool, VerifyTemplateTable(), db::Cond::Eq("T_VerifyTemplate_id", T_VerifyTemplate_id)));
}

util::Result<int64_t> Add_VerifyTemplate(db::Pool& pool, VerifyTemplate& r) {
  // The draw is an argument, so its queries are finished before InsertLogged starts. The random
  // counter start keeps two adds in the same second from walking through the same candidates.
  return InsertLogged(pool, VerifyTemplateTable(), r, &VerifyTemplate::T_VerifyTemplate_id,
                      DrawVerifyTemplateId(pool, util::RandomCounterStart()), "Add_VerifyTemplate");
}

util::Status Update_VerifyTemplate(db::Pool& pool, const std::vector<std::string>& fields, VerifyTemplate& r) {
  return UpdateOrFail(pool, VerifyTemplateTable(), r, fields);
}

util::Status Delete_VerifyTemplate(db::Pool& pool, const VerifyTemplate& r) {
  return DeleteOrFail(pool, VerifyTemplateTable(), r);
}

util::Result<std::vector<VerifyTemplate>> Read_VerifyTemplate_List(db::Pool& pool, const std::string& T_name) {
  db::ListArgs args;
  // With an empty name the condition keeps its default, which lists every template.
  if (!T_name.empty()) args.where = db::Cond::Contains("T_name", T_name);
  args.order = {"-Id"};
  return db::ReadAll(pool, VerifyTemplateTable(), args, "verify templates not read");
}

util::Result<VerifyTemplateMap> Read_VerifyTemplateMap(db::Pool& pool, const std::string& T_id) {
  return db::AsResult(db::ReadOne(pool, VerifyTemplateMapTable(), db::Cond::Eq("T_id", T_id)));
}

util::Result<int64_t> Add_VerifyTemplateMap(db::Pool& pool, VerifyTemplateMap& r) {
  return InsertLogged(pool, VerifyTemplateMapTable(), r, &VerifyTemplateMap::T_id,
                      DrawVerifyTemplateMapId(pool, util::RandomCounterStart()), "Add_VerifyTemplateMap");
}

util::Status Update_VerifyTemplateMap(db::Pool& pool, const std::vector<std::string>& fields, VerifyTemplateMap& r) {
  return UpdateOrFail(pool, VerifyTemplateMapTable(), r, fields);
}

util::Status Delete_VerifyTemplateMap(db::Pool& pool, const VerifyTemplateMap& r) {
  return DeleteOrFail(pool, VerifyTemplateMapTable(), r);
}

util::Result<std::vector<VerifyTemplateMap>> Read_VerifyTemplateMap_List(db::Pool& pool, const std::string& T_VerifyTemplate_id) {
  db::ListArgs args;
  // Unlike the name filter of the template list, this condition is set even for an empty id, so an
  // empty id does not widen the result to the maps of all templates.
  args.where = db::Cond::Eq("T_VerifyTemplate_id", T_VerifyTemplate_id);
  args.order = {"-T_sort"};
  return db::ReadAll(pool, VerifyTemplateMapTable(), args, "verify template maps not read");
}

namespace {

template <class R>
util::Json ListJson(const db::Table<R>& table, const std::vector<R>& list) {
  // A client gets null here, not []. Otherwise the table passed in decides which fields each
  // element shows, which is why the callers pass a narrowed view and not the full table.
  if (list.empty()) return nullptr;
  util::Json arr = util::Json::array();
  for (const auto& r : list) arr.push_back(table.ToJson(r));
  return arr;
}

}  // namespace

util::Json VerifyTemplate_RListJson(const std::vector<VerifyTemplate>& list) {
  // Built once from the full description. Id and the two times stay out of replies because they
  // are not named here; a new field shows up only when it is added to this list.
  static const auto listed = VerifyTemplateTable().View("VerifyTemplate_R", {"T_VerifyTemplate_id", "T_name", "T_sort"});
  return ListJson(listed, list);
}

util::Json VerifyTemplateMap_RListJson(const std::vector<VerifyTemplateMap>& list) {
  // T_sort is left out although it orders the list, so a client sees the order but not the value
  // behind it.
  static const auto listed =
      VerifyTemplateMapTable().View("VerifyTemplateMap_R", {"T_id", "T_label", "T_name", "T_field", "T_text"});
  return ListJson(listed, list);
}

}  // namespace templates
