#pragma once
// /DeviceCalibration/List, /DeviceCalibration/Add, /DeviceCalibration/Del: the calibration
// certificates of the loggers. Administrators only; every change is followed by one operation-log
// row (class "校准证书", title "添加" or "删除", the certificate's JSON as the text).
#include "http/message.h"

#include "account/account_model.h"
#include "core/context.h"

namespace device {

class DeviceCalibrationController {
 public:
  explicit DeviceCalibrationController(core::Context& ctx) : ctx_(ctx) {}

  void List(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Add(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Del(const http::Request& req, http::Response& res, const account::Admin& admin);

 private:
  core::Context& ctx_;
};

}  // namespace device
