#pragma once
// /DeviceClass/* (classes) and /DeviceClassList/* (their members). Administrators only; a class
// is usable only by the administrator who created it (203 "没有权限!" for anyone else). Changes
// are logged under "分类管理" (classes) and "分类设备管理" (members).
#include <httplib.h>

#include "app/context.h"

namespace device {

class DeviceClassController {
 public:
  explicit DeviceClassController(app::Context& ctx) : ctx_(ctx) {}

  void List(const httplib::Request& req, httplib::Response& res);
  void Get(const httplib::Request& req, httplib::Response& res);
  void Add(const httplib::Request& req, httplib::Response& res);
  void Up(const httplib::Request& req, httplib::Response& res);
  void Del(const httplib::Request& req, httplib::Response& res);

  void List_List(const httplib::Request& req, httplib::Response& res);
  void List_Add(const httplib::Request& req, httplib::Response& res);
  void List_Up(const httplib::Request& req, httplib::Response& res);
  void List_Del(const httplib::Request& req, httplib::Response& res);

 private:
  app::Context& ctx_;
};

}  // namespace device
