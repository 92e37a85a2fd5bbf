/*
 * Answers the requests that list, add and delete calibration certificates. Each handler reads its
 * parameters, calls the model functions on the shared pool and sends one reply. Add and Del write
 * their operation-log row after the table has changed and before the success reply, so a refused
 * or failed request leaves no row.
 */
#include "device/calibration_controller.h"

#include "device/calibration_model.h"
#include "device/device_controller.h"
#include "device/device_model.h"
#include "http/args.h"
#include "http/outcomes.h"
#include "http/params.h"
#include "http/reply.h"
#include "oplog/oplog_model.h"
#include "util/json.h"

namespace device {

// /DeviceCalibration/List: the certificates of logger T_sn (all when empty), latest Cal_date
// first, paged.
void DeviceCalibrationController::List(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Params p(req);
  const auto page = http::ReadPageArgs(p, core::Page_size);
  const auto certs = Read_DeviceCalibration_List(pool_, p.Text("T_sn"), page.page, page.page_z);
  if (!certs) return http::SendListUnread(res);
  util::Json list = util::Json::array();
  for (const auto& c : certs->list) list.push_back(CalibrationJson(c));
  // The total comes from the counted read, not from the size of this page's list.
  http::Send(res, http::Ok(http::Paged(std::move(list), certs->total, page)));
}

// /DeviceCalibration/Add: a certificate of a registered logger. Bad input stores nothing.
void DeviceCalibrationController::Add(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Params p(req);
  const std::string sn = p.Text("T_sn");
  if (sn.empty()) return http::Send(res, http::Fail(http::outcome::kSnMissing202));
  const auto logger = Read_Device(pool_, devices_, sn);
  if (!logger)
    return http::Send(res, http::outcome::ReadFailed(logger.failure(), http::outcome::kSnMissing202,
                                                     http::outcome::kAddFailed202));
  DeviceCalibration r;
  // This must run before T_sn is set below: on success it replaces the whole of r, including T_sn,
  // with what the request holds.
  if (const std::string error = ReadCalibrationParams(p, r); !error.empty()) return http::Send(res, http::outcome::Refused(error));
  r.T_sn = logger->T_sn;  // as the register holds it
  const auto id = Add_DeviceCalibration(pool_, r);
  if (!id) return http::Send(res, http::Fail(http::outcome::kAddFailed202));
  // Add_DeviceCalibration works on its own copy, so the new Id is put into r here for the log text
  // to carry it.
  r.Id = *id;

  oplog::Add_UserLogs_T(pool_, admin.T_uuid, "校准证书", "添加", CalibrationJson(r));
  http::Send(res, http::Ok(*id));
}

// /DeviceCalibration/Del: removes one certificate; an Id that names none is answered "ok!".
void DeviceCalibrationController::Del(const http::Request& req, http::Response& res, const account::Admin& admin) {
  const http::Args p(req, {http::kRecordId});
  if (!p.Admit(res)) return;
  const auto r = Read_DeviceCalibration_ById(pool_, p.Int("Id").value);
  // A false result ends the request without a log row; the reply is then left to DeleteRead, which
  // was given res.
  if (!http::outcome::DeleteRead(res, r, [&](const DeviceCalibration& c) {
        return Delete_DeviceCalibration(pool_, c).ok();
      }))
    return;

  // The text comes from the record read before the delete, since the row can no longer be read.
  oplog::Add_UserLogs_T(pool_, admin.T_uuid, "校准证书", "删除", CalibrationJson(*r));
  http::Send(res, http::Ok());
}

}  // namespace device
