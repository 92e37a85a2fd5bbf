#include "templates/verify_template_controller.h"

#include "http/args.h"
#include "http/outcomes.h"
#include "http/params.h"
#include "http/reply.h"
#include "templates/verify_template_model.h"

namespace templates {

// /VerifyTemplate/List: every template whose name contains T_name, in one reply.
void VerifyTemplateController::List(const http::Request& req, http::Response& res) {
  const http::Params p(req);
  const auto list = Read_VerifyTemplate_List(pool_, p.Text("T_name"));
  if (!list) return http::SendListUnread(res);
  http::Send(res, http::Ok(VerifyTemplate_RListJson(*list)));
}

// /VerifyTemplate/Add: answers the new row's Id (not the drawn text id).
void VerifyTemplateController::Add(const http::Request& req, http::Response& res) {
  const http::Params p(req);
  VerifyTemplate r;
  r.T_name = p.Text("T_name");
  r.T_sort = p.Int("T_sort").value;
  http::Send(res, http::outcome::Added(Add_VerifyTemplate(pool_, r)));
}

// /VerifyTemplate/Up: a non-empty T_name and a T_sort that parsed replace the stored values.
void VerifyTemplateController::Up(const http::Request& req, http::Response& res) {
  const http::Params p(req);
  auto found = Read_VerifyTemplate(pool_, p.Text("T_VerifyTemplate_id"));
  // A failed read is a failed change, not an unknown id.
  if (!found)
    return http::Send(res, http::outcome::ReadFailed(found.failure(), http::outcome::kIdWrong, http::outcome::kUpdateFailed));
  VerifyTemplate& r = *found;
  http::MergeText(p, "T_name", r.T_name);
  http::MergeInt(p, "T_sort", r.T_sort);
  if (!Update_VerifyTemplate(pool_, {"T_name", "T_sort"}, r)) return http::Send(res, http::Fail(http::outcome::kUpdateFailed));
  http::Send(res, http::Ok());
}

// /VerifyTemplate/Del: the template's maps stay; an id that matches nothing succeeds.
void VerifyTemplateController::Del(const http::Request& req, http::Response& res) {
  const http::Params p(req);
  const auto found = Read_VerifyTemplate(pool_, p.Text("T_VerifyTemplate_id"));
  // Only a template known to be absent counts as deleted; a failed read is a failed delete.
  if (http::outcome::DeleteRead(res, found, [&](const VerifyTemplate& t) { return Delete_VerifyTemplate(pool_, t); }))
    http::Send(res, http::Ok());
}

// /VerifyTemplate/Map_List: the maps of one template, highest T_sort first.
void VerifyTemplateController::Map_List(const http::Request& req, http::Response& res) {
  const http::Params p(req);
  const auto list = Read_VerifyTemplateMap_List(pool_, p.Text("T_VerifyTemplate_id"));
  if (!list) return http::SendListUnread(res);
  http::Send(res, http::Ok(VerifyTemplateMap_RListJson(*list)));
}

// /VerifyTemplate/Map_Add: added whether or not the named template exists; answers the new Id.
void VerifyTemplateController::Map_Add(const http::Request& req, http::Response& res) {
  const http::Params p(req);
  VerifyTemplateMap r;
  r.T_VerifyTemplate_id = p.Text("T_VerifyTemplate_id");
  r.T_name = p.Text("T_name");
  r.T_field = p.Text("T_field");
  r.T_text = p.Text("T_text");
  r.T_label = p.Int("T_label").value;
  http::Send(res, http::outcome::Added(Add_VerifyTemplateMap(pool_, r)));
}

// /VerifyTemplate/Map_Up: non-empty texts and a T_label that parsed replace the stored values;
// the owning template and T_sort stay.
void VerifyTemplateController::Map_Up(const http::Request& req, http::Response& res) {
  const http::Params p(req);
  auto found = Read_VerifyTemplateMap(pool_, p.Text("T_id"));
  if (!found)
    return http::Send(res, http::outcome::ReadFailed(found.failure(), http::outcome::kIdWrong, http::outcome::kUpdateFailed));
  VerifyTemplateMap& r = *found;
  http::MergeText(p, "T_name", r.T_name);
  http::MergeText(p, "T_field", r.T_field);
  http::MergeText(p, "T_text", r.T_text);
  http::MergeInt(p, "T_label", r.T_label);
  if (!Update_VerifyTemplateMap(pool_, {"T_name", "T_label", "T_text", "T_field"}, r))
    return http::Send(res, http::Fail(http::outcome::kUpdateFailed));
  http::Send(res, http::Ok());
}

// /VerifyTemplate/Map_Del: an id that matches nothing succeeds.
void VerifyTemplateController::Map_Del(const http::Request& req, http::Response& res) {
  const http::Params p(req);
  const auto found = Read_VerifyTemplateMap(pool_, p.Text("T_id"));
  if (http::outcome::DeleteRead(res, found, [&](const VerifyTemplateMap& m) { return Delete_VerifyTemplateMap(pool_, m); }))
    http::Send(res, http::Ok());
}

}  // namespace templates
