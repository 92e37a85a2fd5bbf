/*
 * Maps document templates to a MySQL table and carries out the reads and writes behind the
 * template routes. One shared table description drives the SQL, the registration and the JSON of a
 * full record, while a second, smaller one shapes list items. Database outcomes become
 * util::Result or Status here, so callers see a failure kind rather than a db status. Changing a
 * template takes a read by Id first, then an update or delete with the record obtained.
 */
#include "templates/template_model.h"

#include "db/counted.h"
#include "logs/println.h"
#include "util/json.h"

namespace templates {

const db::Table<Template>& TemplateTable() {
  using F = db::Field<Template>;
  // Built on the first call and shared from then on. The quoted names must match those used in
  // conditions and in the field lists given to Update_Template.
  static const auto t = db::Table<Template>::Stamped("Template", {F("T_name", &Template::T_name),
                                                                  F("T_class", &Template::T_class),
                                                                  F("T_img", &Template::T_img),
                                                                  F("T_int", &Template::T_int),
                                                                  F("T_text", &Template::T_text).Long(),
                                                                  F("T_Visit", &Template::T_Visit).NotNull(),
                                                                  F("T_State", &Template::T_State).NotNull()});
  return t;
}

const db::Table<Template_R>& Template_RTable() {
  using F = db::Field<Template_R>;
  static const db::Table<Template_R> t("Template_R", {F("T_name", &Template_R::T_name),
                                                      F("T_class", &Template_R::T_class),
                                                      F("T_img", &Template_R::T_img),
                                                      F("T_int", &Template_R::T_int),
                                                      F("T_text", &Template_R::T_text)});
  return t;
}

void RegisterTemplateTables(db::Registry& registry) { registry.Register(TemplateTable().info()); }

util::Result<Template> Read_Template_ById(db::Pool& pool, int64_t Id) {
  auto found = db::ReadById(pool, TemplateTable(), Id);
  if (found.ok()) return std::move(found.value);
  // The same text goes to the log and into the result. Logging comes first because AsResult takes
  // over found.
  const char* cause = found.status == db::Status::NotFound ? "no row found" : "read failed";
  logs::Println("Read_Template_ById", Id, cause);
  return db::AsResult(std::move(found), cause);
}

util::Result<int64_t> Add_Template(db::Pool& pool, Template& r) {
  const auto id = db::Insert(pool, TemplateTable(), r);
  if (!id) {
    logs::Println("Add_Template", "insert failed", r.T_name);
    return util::Fail(util::Failure::kRefused, "template not inserted");
  }
  return *id;
}

util::Status Update_Template(db::Pool& pool, Template& r, const std::vector<std::string>& fields) {
  if (!db::UpdateCounted(pool, TemplateTable(), r, fields)) return util::Fail(util::Failure::kRefused, "template not updated");
  return util::Ok();
}

util::Status Delete_Template(db::Pool& pool, const Template& r) {
  if (!db::DeleteCounted(pool, TemplateTable(), r)) return util::Fail(util::Failure::kRefused, "template not deleted");
  return util::Ok();
}

util::Result<TemplateList> Read_Template_List(db::Pool& pool, const std::string& T_name, int64_t T_class,
                                              int64_t page, int64_t page_z) {
  // The class test is joined last, so it widens the result instead of narrowing it: name "abc"
  // with class 3 gives (name contains "abc" and T_State = 1) or T_class = 3.
  db::Cond where = db::Cond::Eq("T_State", int64_t{1});
  if (!T_name.empty()) where = db::Cond::Contains("T_name", T_name) && std::move(where);
  if (T_class > 0) where = std::move(where) || db::Cond::Eq("T_class", T_class);

  db::ListArgs args;
  // Copied, not moved, because the count below needs the same condition.
  args.where = where;
  args.order = {"-Id"};
  args.limit = page_z;
  // A page so far out that its offset overflows cannot hold rows; it still reports the total.
  const bool past_end = page > 1 && __builtin_mul_overflow(page - 1, page_z, &args.offset);
  // For page <= 1 the multiplication above is skipped, so the offset is set here. Page 3 with 20
  // rows per page gives (3 - 1) * 20 = 40.
  if (page <= 1) args.offset = 0;

  TemplateList out;
  // An engaged but empty optional, so the check below does not take the skipped query for a failed
  // read.
  const auto rows = past_end ? std::make_optional<std::vector<Template>>()
                             : db::List(pool, TemplateTable(), args);
  const auto total = db::Count(pool, TemplateTable(), where);
  if (!rows || !total) return util::Fail(util::Failure::kConnection, "template page not read");
  out.total = *total;
  out.list.reserve(rows->size());
  for (const auto& r : *rows) {
    Template_R item;
    item.T_name = r.T_name;
    out.list.push_back(std::move(item));
  }
  return out;
}

util::Json Template_RListJson(const std::vector<Template_R>& list) {
  // An empty list becomes JSON null, not [], so clients must accept both forms.
  if (list.empty()) return nullptr;
  util::Json arr = util::Json::array();
  for (const auto& r : list) arr.push_back(Template_RTable().ToJson(r));
  return arr;
}

}  // namespace templates
