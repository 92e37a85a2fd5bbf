#pragma once
// /Device/List, /Device/Add, /Device/Up, /Device/Del (the register), /Device/Class (a class's
// loggers with their reading counts) and /Device/Data (one logger's readings). Administrators
// only; every change is followed by one operation-log row (class "设备管理").
#include "http/message.h"

#include "account/account_model.h"
#include "core/context.h"

namespace device {

class DeviceController {
 public:
  explicit DeviceController(core::Context& ctx) : ctx_(ctx) {}

  void List(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Add(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Up(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Del(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Device_Class(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Device_Data(const http::Request& req, http::Response& res, const account::Admin& admin);

 private:
  core::Context& ctx_;
};

}  // namespace device
