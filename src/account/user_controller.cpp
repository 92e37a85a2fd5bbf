#include "account/user_controller.h"

#include <cstdint>

#include "account/account_model.h"
#include "core/config.h"
#include "http/args.h"
#include "http/outcomes.h"
#include "http/params.h"
#include "http/reply.h"
#include "oplog/oplog_model.h"
#include "util/json.h"
#include "util/result.h"

namespace account {
namespace {

constexpr const char* kLogClass = "用户管理";

// The record as the operation log keeps it: both password fields empty.
util::Json LoggedUser(User u) {
  u.T_pass.clear();
  u.T_passstr.clear();
  return UserTable().ToJson(u);
}

}  // namespace

void UserController::List(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Params p(req);
  const auto page = http::ReadPageArgs(p, core::Page_size);
  const auto users = Read_User_List(pool_, p.Text("T_name"), page.page, page.page_z);
  // A page the database did not give in full is not an empty or shorter register: come back.
  if (!users) return http::SendBusy(res, 1, "503 database unreachable, retry later");

  util::Json list = nullptr;  // a page without rows is served as null
  for (const auto& u : users->list) list.push_back(User_R_Json(u));
  http::Send(res, http::Ok(http::Paged(std::move(list), users->total, page)));
}

void UserController::Add(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Params p(req);
  User r;
  r.T_name = p.Text("T_name");
  r.T_user = p.Text("T_user");
  // T_passstr is kept as received: the management front end reads it back from the list.
  r.T_passstr = p.Text("T_passstr");
  r.T_power = 0;
  r.T_State = 1;
  const User logged = r;  // the record as the request built it (no Id, no uuid)

  r.T_pass = HashPassword(password_checks_, p.Text("T_pass"));
  if (r.T_pass.empty()) return http::Send(res, http::Fail(http::outcome::kAddFailed));
  const auto id = Add_User(locks_, database_, r);
  if (!id) return http::Send(res, http::Fail(http::outcome::kAddFailed));

  oplog::Add_UserLogs_T(pool_, admin.T_uuid, kLogClass, "添加", LoggedUser(logged));
  http::Send(res, http::Ok(*id));
}

void UserController::Up(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Params p(req);
  auto r = Read_User(pool_, p.Text("T_uuid"));
  if (!r) return http::Send(res, http::outcome::ReadFailed(r.failure(), http::outcome::kIdWrong, http::outcome::kUpdateFailed));

  http::MergeText(p, "T_name", r->T_name);
  if (const auto v = p.Text("T_pass"); !v.empty()) {
    r->T_pass = HashPassword(password_checks_, v);
    if (r->T_pass.empty()) return http::Send(res, http::Fail(http::outcome::kUpdateFailed));
  }
  // Kept as received, like on add.
  http::MergeText(p, "T_passstr", r->T_passstr);
  if (const auto v = p.Int("T_State"); v.ok) {
    // The column holds 32 bits; a wider value would be refused by the database as well.
    if (v.value < INT32_MIN || v.value > INT32_MAX) return http::Send(res, http::Fail(http::outcome::kUpdateFailed));
    r->T_State = static_cast<int32_t>(v.value);
  }

  if (!Update_User(pool_, *r, {"T_name", "T_pass", "T_passstr", "T_State"}))
    return http::Send(res, http::Fail(http::outcome::kUpdateFailed));

  oplog::Add_UserLogs_T(pool_, admin.T_uuid, kLogClass, "修改", LoggedUser(*r));
  http::Send(res, http::Ok());
}

void UserController::Del(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Params p(req);
  const auto r = Read_User(pool_, p.Text("T_uuid"));
  if (r.Is(util::Failure::kNotFound)) return http::Send(res, http::Ok());  // nothing to delete
  if (!r) return http::Send(res, http::Fail(http::outcome::kDeleteFailed));  // cannot tell: not done

  if (!Delete_User(pool_, *r)) return http::Send(res, http::Fail(http::outcome::kDeleteFailed));

  oplog::Add_UserLogs_T(pool_, admin.T_uuid, kLogClass, "删除", LoggedUser(*r));
  http::Send(res, http::Ok());
}

}  // namespace account
