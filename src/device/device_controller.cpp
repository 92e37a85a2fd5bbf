#include "device/device_controller.h"

#include "device/device_class_controller.h"
#include "device/device_class_model.h"
#include "device/device_data_model.h"
#include "device/device_model.h"
#include "http/args.h"
#include "http/outcomes.h"
#include "http/params.h"
#include "http/reply.h"
#include "oplog/oplog_model.h"

namespace device {


// /Device/List: state-1 loggers filtered by serial and SIM number, newest first, paged.
void DeviceController::List(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Params p(req);
  const auto page = http::ReadPageArgs(p, core::Page_size);
  const auto devices = Read_Device_List(pool_, p.Text("T_sn"), p.Text("T_MSISDN"), page.page, page.page_z);
  if (!devices) return http::SendListUnread(res);
  http::SendPage(res, DeviceTable(), devices->list, devices->total, page);
}

// /Device/Add: registers a logger (state 1) and creates its reading table.
void DeviceController::Add(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Params p(req);
  Device r;
  r.T_sn = p.Text("T_sn");
  r.T_MSISDN = p.Text("T_MSISDN");
  r.T_State = 1;

  const auto registered = Read_Device(pool_, devices_, r.T_sn);
  if (registered) {
    // A logger registered by an add that was cut off before its reading table was made gets it now.
    if (DeviceDataTableName(r.T_sn)) CREATE_DeviceData(pool_, r.T_sn);
    return http::Send(res, http::Fail(http::outcome::kDuplicate));
  }
  // Without the answer to "is it registered?" nothing is added: the serial number may be taken.
  if (!registered.Is(util::Failure::kNotFound)) return http::Send(res, http::Fail(http::outcome::kAddFailed202));
  const auto id = Add_Device(pool_, devices_, r);
  if (!id) return http::Send(res, http::Fail(http::outcome::kAddFailed202));

  oplog::Add_UserLogs_T(pool_, admin.T_uuid, "设备管理", "添加", DeviceTable().ToJson(r));
  http::Send(res, http::Ok(*id));
}

// /Device/Up: changes the serial and SIM number (both written, absent ones as empty texts).
void DeviceController::Up(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Args p(req, {http::kRecordId});
  if (!p.Admit(res)) return;
  auto r = Read_Device_ById(pool_, p.Int("Id").value);
  if (!r) return http::Send(res, http::Fail(http::outcome::kIdWrong));

  const std::string previous_sn = r->T_sn;
  r->T_sn = p.Text("T_sn");
  r->T_MSISDN = p.Text("T_MSISDN");
  if (!Update_Device(pool_, devices_, *r, {"T_sn", "T_MSISDN"}, previous_sn))
    return http::Send(res, http::Fail(http::outcome::kUpdateFailed));

  oplog::Add_UserLogs_T(pool_, admin.T_uuid, "设备管理", "修改", DeviceTable().ToJson(*r));
  http::Send(res, http::Ok());
}

// /Device/Del: removes the register row; an Id that names no logger is answered "ok!" as well.
void DeviceController::Del(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Args p(req, {http::kRecordId});
  if (!p.Admit(res)) return;
  const auto r = Read_Device_ById(pool_, p.Int("Id").value);
  if (!http::outcome::DeleteRead(res, r, [&](const Device& d) { return Delete_Device(pool_, devices_, d).ok(); }))
    return;

  oplog::Add_UserLogs_T(pool_, admin.T_uuid, "设备管理", "删除", DeviceTable().ToJson(*r));
  http::Send(res, http::Ok());
}

// /Device/Class: one Device record per current member of the caller's class, by probe number,
// with T_note_file_num replaced by the readings stored since the class was created. A member
// whose logger is gone shows as an empty record, one without a reading table with 0 readings; a
// logger or a count that could not be read fails the whole page.
void DeviceController::Device_Class(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const auto owned = ReadOwnedMembers(pool_, req, admin, res);
  if (!owned) return;

  const auto& members = owned->members;
  const std::string since = owned->cls.CreateTime.Sql();

  std::vector<Device> list;
  list.reserve(members.list.size());
  for (const auto& m : members.list) {
    auto logger = Read_Device(pool_, devices_, m.T_sn);
    const auto readings = Read_DeviceSensorData_List_z(pool_, m.T_sn, since);
    const auto unread = [](const auto& r) { return !r && !r.Is(util::Failure::kNotFound); };
    if (unread(logger) || unread(readings)) return http::SendListUnread(res);
    Device& d = list.emplace_back(std::move(logger).value_or(Device{}));
    d.T_note_file_num = static_cast<int32_t>(readings.value_or(0));
  }
  // A page without members is served as null.
  http::SendPage(res, DeviceTable(), list, members.total, owned->page, /*empty_as_null=*/true);
}

// /Device/Data: one logger's readings, newest first, optionally within [Time_start, Time_end].
void DeviceController::Device_Data(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Params p(req);
  const auto page = http::ReadPageArgs(p, core::Page_size);
  const auto data = Read_DeviceSensorData_List(pool_, p.Text("T_sn"), p.Text("Time_start"),
                                               p.Text("Time_end"), page.page, page.page_z);
  // A logger without a reading table has no readings; a table that could not be read is no page.
  if (!data && !data.Is(util::Failure::kNotFound)) return http::SendListUnread(res);
  const DeviceDataPage none;
  const DeviceDataPage& shown = data ? *data : none;
  http::Send(res, http::Ok(http::Paged(ListJson(shown.list), shown.total, page)));
}

}  // namespace device
