#pragma once
// /Device/List, /Device/Add, /Device/Up, /Device/Del (the register), /Device/Class (a class's
// loggers with their reading counts) and /Device/Data (one logger's readings). Administrators
// only; every change is followed by one operation-log row (class "设备管理").
#include <httplib.h>

#include "app/context.h"

namespace device {

class DeviceController {
 public:
  explicit DeviceController(app::Context& ctx) : ctx_(ctx) {}

  void List(const httplib::Request& req, httplib::Response& res);
  void Add(const httplib::Request& req, httplib::Response& res);
  void Up(const httplib::Request& req, httplib::Response& res);
  void Del(const httplib::Request& req, httplib::Response& res);
  void Device_Class(const httplib::Request& req, httplib::Response& res);
  void Device_Data(const httplib::Request& req, httplib::Response& res);

 private:
  app::Context& ctx_;
};

}  // namespace device
