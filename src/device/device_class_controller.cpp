/*
 * Answers the class and membership routes by chaining request parameters, an ownership check, a
 * model call, an operation-log row for changes, and the reply. ReadOwnedClass is the gate: routes
 * that name a class reach it directly or through ReadOwnedMembers, and routes that name a
 * membership reach it through ReadOwnedMember. These helpers send the error reply themselves, so a
 * handler that gets nothing back must return without sending again. A change is logged only after
 * the model reports success.
 */
#include "device/device_class_controller.h"

#include <cstdint>

#include "device/device_class_model.h"
#include "device/device_controller.h"
#include "device/device_model.h"
#include "http/args.h"
#include "http/outcomes.h"
#include "http/params.h"
#include "http/reply.h"
#include "oplog/oplog_model.h"
#include "util/json.h"

namespace device {
namespace {

constexpr const char* kClassLog = "分类管理";
constexpr const char* kMemberLog = "分类设备管理";

// The same JSON form goes into replies and into the operation log, so a change to the table
// definition shows in both.
util::Json ClassJson(const DeviceClass& c) { return DeviceClassTable().ToJson(c); }
util::Json MemberJson(const DeviceClassList& m) { return DeviceClassListTable().ToJson(m); }

// Probe numbers live in a 32-bit column: a value outside it cannot be stored.
bool FitsInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

}  // namespace

// Existence is tested before ownership, and T_State is not tested at all, so a deleted class still
// passes for its owner. A read that failed for another reason than a missing row is also answered
// with `missing`.
std::optional<DeviceClass> ReadOwnedClass(db::Pool& pool, int64_t id, const account::Admin& caller,
                                          http::Response& res, const http::Outcome& missing) {
  auto cls = Read_DeviceClass_ById(pool, id);
  if (!cls) {
    http::Send(res, http::Fail(missing));
    return std::nullopt;
  }
  if (!OwnedBy(*cls, caller.T_uuid)) {
    http::Send(res, http::Fail(http::outcome::kNoPermission));
    return std::nullopt;
  }
  return std::move(*cls);
}

// Ownership is settled before the members are queried, so a refused caller costs one read and
// learns nothing about the members.
std::optional<OwnedMembers> ReadOwnedMembers(db::Pool& pool, const http::Request& req, const account::Admin& caller,
                                             http::Response& res) {
  const http::Params p(req);
  const auto page = http::ReadPageArgs(p, core::Page_size);
  auto cls = ReadOwnedClass(pool, p.Int("T_class").value, caller, res, http::outcome::kClassWrong);
  if (!cls) return std::nullopt;
  auto members = Read_DeviceClassList_List(pool, cls->Id, p.Text("T_sn"), page.page, page.page_z);
  if (!members) {
    http::SendListUnread(res);
    return std::nullopt;
  }
  // The class travels with its members because /Device/Class counts readings from cls.CreateTime.
  // It is moved out only here, after its Id has served the query above.
  return OwnedMembers{std::move(*cls), page, std::move(*members)};
}

// /DeviceClass/List: the caller's classes in use, filtered by name, newest first.
void DeviceClassController::List(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Params p(req);
  const auto page = http::ReadPageArgs(p, core::Page_size);
  const auto classes = Read_DeviceClass_List(pool_, admin.T_uuid, p.Text("T_name"), page.page, page.page_z);
  if (!classes) return http::SendListUnread(res);

  // Starting from an array rather than a default Json value hands Paged an empty list, not null,
  // when no class matches.
  util::Json list = util::Json::array();
  for (const auto& c : classes->list) list.push_back(ClassJson(c));
  http::Send(res, http::Ok(http::Paged(std::move(list), classes->total, page)));
}

// /DeviceClass/Get: one of the caller's classes, deleted ones included.
void DeviceClassController::Get(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Args p(req, {http::kRecordId});
  if (!p.Admit(res)) return;
  const auto cls = ReadOwnedClass(pool_, p.Int("Id").value, admin, res, http::outcome::kIdWrong202);
  if (!cls) return;

  http::Send(res, http::Ok(ClassJson(*cls)));
}

// /DeviceClass/Add: a new class owned by the caller; names need not be unique.
void DeviceClassController::Add(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Params p(req);
  DeviceClass r;
  // The owner is the administrator the route was called for, not a request parameter, so nobody
  // can create a class in another's name.
  r.T_uuid = admin.T_uuid;
  r.T_name = p.Text("T_name");
  r.T_State = 1;
  const auto id = Add_DeviceClass(pool_, r);
  if (!id) return http::Send(res, http::Fail(http::outcome::kAddFailed));

  oplog::Add_UserLogs_T(pool_, admin.T_uuid, kClassLog, "添加", ClassJson(r));
  http::Send(res, http::Ok(*id));
}

// /DeviceClass/Up: renames the class; an empty T_name keeps the name and only touches UpdateTime.
void DeviceClassController::Up(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Args p(req, {http::kRecordId});
  if (!p.Admit(res)) return;
  auto cls = ReadOwnedClass(pool_, p.Int("Id").value, admin, res, http::outcome::kIdWrong);
  if (!cls) return;

  http::MergeText(p, "T_name", cls->T_name);
  // Only T_name is named for writing, so owner and state stay as stored: renaming a deleted class
  // does not bring it back.
  if (!Update_DeviceClass(pool_, *cls, {"T_name"})) return http::Send(res, http::Fail(http::outcome::kUpdateFailed));

  oplog::Add_UserLogs_T(pool_, admin.T_uuid, kClassLog, "修改", ClassJson(*cls));
  http::Send(res, http::Ok());
}

// /DeviceClass/Del: soft delete; the members stay as they are.
void DeviceClassController::Del(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Args p(req, {http::kRecordId});
  if (!p.Admit(res)) return;
  const auto cls = ReadOwnedClass(pool_, p.Int("Id").value, admin, res, http::outcome::kIdWrong);
  if (!cls) return;

  // Delete_DeviceClass_ changes T_State on its own copy, so the log row below shows the class as
  // it was read, for example still with T_State 1.
  if (!Delete_DeviceClass_(pool_, *cls)) return http::Send(res, http::Fail(http::outcome::kDeleteFailed));

  oplog::Add_UserLogs_T(pool_, admin.T_uuid, kClassLog, "删除", ClassJson(*cls));
  http::Send(res, http::Ok());
}

// /DeviceClassList/List: current members of one of the caller's classes, by probe number.
void DeviceClassController::List_List(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const auto owned = ReadOwnedMembers(pool_, req, admin, res);
  if (!owned) return;

  util::Json list = util::Json::array();
  for (const auto& m : owned->members.list) list.push_back(MemberJson(m));
  http::Send(res, http::Ok(http::Paged(std::move(list), owned->members.total, owned->page)));
}

// /DeviceClassList/Add: puts a registered logger into one of the caller's classes.
void DeviceClassController::List_Add(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Params p(req);
  const auto cls = ReadOwnedClass(pool_, p.Int("T_class").value, admin, res, http::outcome::kClassWrong);
  if (!cls) return;

  const int64_t t_id = p.Int("T_id").value;
  DeviceClassList r;
  // T_class comes from the class that passed the ownership check. Nothing has been stored yet, so
  // each return below leaves the membership table untouched.
  r.T_class = static_cast<int32_t>(cls->Id);
  r.T_id = static_cast<int32_t>(t_id);
  r.T_sn = p.Text("T_sn");
  r.T_State = 1;
  // The logger must be in the register before it can join a class. ReadFailed gets the kind of
  // failure, so an unknown serial number and a register that could not be read can be answered
  // differently.
  if (const auto logger = Read_Device(pool_, devices_, r.T_sn); !logger)
    return http::Send(res, http::outcome::ReadFailed(logger.failure(), http::outcome::kSnMissing,
                                                     http::outcome::kAddFailed));
  // The record already holds the narrowed number, so this test of the original value must stay
  // ahead of the insert. 2147483647 passes; 2147483648 is refused instead of being stored as some
  // other probe number.
  if (!FitsInt32(t_id)) return http::Send(res, http::Fail(http::outcome::kAddFailed));
  // A logger that is already a current member is refused inside this call, and gets the same
  // kAddFailed reply as a failed insert.
  const auto id = Add_DeviceClassList(pool_, device_class_lists_, r);
  if (!id) return http::Send(res, http::Fail(http::outcome::kAddFailed));

  oplog::Add_UserLogs_T(pool_, admin.T_uuid, kMemberLog, "添加", MemberJson(r));
  http::Send(res, http::Ok(*id));
}

// A membership row carries no owner of its own, so the right to use it is derived from its class:
// Id gives the row, its T_class gives the class, and that class's T_uuid must match the caller.
// Removed memberships are found too, since neither read looks at T_State.
std::optional<DeviceClassList> DeviceClassController::ReadOwnedMember(int64_t id, const account::Admin& caller,
                                                                      http::Response& res) {
  auto member = Read_DeviceClassList_ById(pool_, id);
  if (!member) {
    http::Send(res, http::Fail(http::outcome::kIdWrong));
    return std::nullopt;
  }
  if (!ReadOwnedClass(pool_, member->T_class, caller, res, http::outcome::kClassWrong)) return std::nullopt;
  return std::move(*member);
}

// /DeviceClassList/Up: changes a member's probe number (0 when T_id is absent).
void DeviceClassController::List_Up(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Args p(req, {http::kRecordId});
  if (!p.Admit(res)) return;
  auto member = ReadOwnedMember(p.Int("Id").value, admin, res);
  if (!member) return;

  const int64_t t_id = p.Int("T_id").value;
  // The range is checked before the cast, so `member` never holds a wrapped number that could
  // reach the table or the cache.
  if (!FitsInt32(t_id)) return http::Send(res, http::Fail(http::outcome::kUpdateFailed));
  member->T_id = static_cast<int32_t>(t_id);
  // The class, serial number and state cannot be changed through this route. Updating a removed
  // membership therefore does not make it current again.
  if (!Update_DeviceClassList(pool_, device_class_lists_, *member, {"T_id"})) return http::Send(res, http::Fail(http::outcome::kUpdateFailed));

  oplog::Add_UserLogs_T(pool_, admin.T_uuid, kMemberLog, "修改", MemberJson(*member));
  http::Send(res, http::Ok());
}

// /DeviceClassList/Del: removes a member (soft delete).
void DeviceClassController::List_Del(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Args p(req, {http::kRecordId});
  if (!p.Admit(res)) return;
  auto member = ReadOwnedMember(p.Int("Id").value, admin, res);
  if (!member) return;

  // The full record is passed, not just the Id, because the model needs its T_sn to drop the cache
  // entry. The model works on a copy, so the log shows the state before removal.
  if (!Delete_DeviceClassList_(pool_, device_class_lists_, *member)) return http::Send(res, http::Fail(http::outcome::kDeleteFailed));

  oplog::Add_UserLogs_T(pool_, admin.T_uuid, kMemberLog, "删除", MemberJson(*member));
  http::Send(res, http::Ok());
}

}  // namespace device
