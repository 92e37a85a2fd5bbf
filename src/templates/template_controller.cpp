#include "templates/template_controller.h"

#include <cstdio>

#include "http/args.h"
#include "http/outcomes.h"
#include "http/params.h"
#include "logs/println.h"
#include "templates/template_model.h"
#include "core/config.h"
#include "templates/view.h"
#include "util/json.h"
#include "util/url.h"

namespace templates {

util::Result<util::Json> ListPageData(db::Pool& pool, const std::string& T_name, int64_t T_class,
                                      const http::PageArgs& page) {
  const auto read = Read_Template_List(pool, T_name, T_class, page.page, page.page_z);
  if (!read) return read.failed();
  const TemplateList& found = *read;
  const int64_t pages = http::PageCount(found.total, page.page_z);
  util::Json d = util::Json::object();
  d["T_name"] = T_name;
  d["T_class"] = T_class;
  d["List"] = Template_RListJson(found.list);
  d["Page"] = page.page;
  d["Page_size"] = static_cast<double>(pages);
  // Each pager entry also carries its link: the query URL-encoded here, the whole link HTML-escaped
  // by the view engine. The link keeps the filter and the page size.
  util::Json entries = http::PagesJson(http::Func_page(page.page, pages));
  for (auto& e : entries)
    e["Link"] = "List_html?" + util::UrlQuery({{"page", std::to_string(e["V"].get<int64_t>())},
                                               {"page_z", std::to_string(page.page_z)},
                                               {"T_name", T_name},
                                               {"T_class", std::to_string(T_class)}});
  d["Pages"] = std::move(entries);
  d["cnt"] = found.total;
  return d;
}

util::Json DetailPageData(db::Pool& pool, int64_t Id) {
  util::Json d = util::Json::object();
  d["Id"] = Id;
  if (Id > 0) {
    // Without the record (or without an answer) the page shows an empty template of that Id.
    Template shown = Read_Template_ById(pool, Id).value_or(Template{});
    shown.Id = Id;
    util::Json date = TemplateTable().ToJson(shown);
    date["CreateTime"] = shown.CreateTime.Sql();
    date["UpdateTime"] = shown.UpdateTime.Sql();
    d["Date"] = std::move(date);
  }
  return d;
}

// /Template/List_html: the list page, filtered by name and class, paged.
void TemplateController::List_html(const http::Request& req, http::Response& res) {
  const http::Params p(req);
  logs::Trace(std::to_string(p.Int("page").value) + "\n");
  const auto page = http::ReadPageArgs(p, core::Page_size);
  const auto data = ListPageData(pool_, p.Text("T_name"), p.Int("T_class").value, page);
  if (!data) return http::SendListUnread(res);
  SendView(res, view_dir_, kListView, *data);
}

// /Template/List_: the page of one template.
void TemplateController::List_(const http::Request& req, http::Response& res) {
  const http::Params p(req);
  SendView(res, view_dir_, kDetailView, DetailPageData(pool_, p.Int("Id").value));
}

// /Template/List: the list as JSON; items carry only the name.
void TemplateController::List(const http::Request& req, http::Response& res) {
  const http::Params p(req);
  const auto page = http::ReadPageArgs(p, core::Page_size);
  const auto found = Read_Template_List(pool_, p.Text("T_name"), p.Int("T_class").value, page.page, page.page_z);
  if (!found) return http::SendListUnread(res);
  http::Send(res, http::Ok(http::Paged(Template_RListJson(found->list), found->total, page)));
}

// /Template/Get: one whole template.
void TemplateController::Get(const http::Request& req, http::Response& res) {
  const http::Args p(req, {http::kRecordId});
  if (!p.Admit(res)) return;
  const auto found = Read_Template_ById(pool_, p.Int("Id").value);
  if (!found.ok()) return http::Send(res, http::Fail(http::outcome::kIdWrong));
  http::Send(res, http::Ok(TemplateTable().ToJson(*found)));
}

// /Template/Add: a new active template; answers its Id.
void TemplateController::Add(const http::Request& req, http::Response& res) {
  const http::Params p(req);
  Template r;
  r.T_name = p.Text("T_name");
  r.T_class = p.Int("T_class").value;
  r.T_State = 1;
  http::Send(res, http::outcome::Added(Add_Template(pool_, r)));
}

// /Template/Up: a non-empty T_name and a T_class that parsed replace the stored values.
void TemplateController::Up(const http::Request& req, http::Response& res) {
  const http::Args p(req, {http::kRecordId});
  if (!p.Admit(res)) return;
  auto found = Read_Template_ById(pool_, p.Int("Id").value);
  // A failed read is a failed change, not an unknown Id.
  if (!found)
    return http::Send(res, http::outcome::ReadFailed(found.failure(), http::outcome::kIdWrong, http::outcome::kUpdateFailed));
  Template& r = *found;
  http::MergeText(p, "T_name", r.T_name);
  http::MergeInt(p, "T_class", r.T_class);
  if (!Update_Template(pool_, r, {"T_name", "T_class"})) return http::Send(res, http::Fail(http::outcome::kUpdateFailed));
  http::Send(res, http::Ok());
}

// /Template/Del: deleting an Id that matches nothing succeeds.
void TemplateController::Del(const http::Request& req, http::Response& res) {
  const http::Args p(req, {http::kRecordId});
  if (!p.Admit(res)) return;
  const auto found = Read_Template_ById(pool_, p.Int("Id").value);
  // Only a template known to be absent counts as deleted; a failed read is a failed delete.
  if (http::outcome::DeleteRead(res, found, [&](const Template& t) { return Delete_Template(pool_, t); }))
    http::Send(res, http::Ok());
}

}  // namespace templates
