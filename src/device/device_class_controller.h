#pragma once
// /DeviceClass/* (classes) and /DeviceClassList/* (their members). Administrators only; a class
// is usable only by the administrator who created it (203 "没有权限!" for anyone else). Changes
// are logged under "分类管理" (classes) and "分类设备管理" (members).
#include "http/message.h"

#include "core/context.h"

namespace device {

class DeviceClassController {
 public:
  explicit DeviceClassController(core::Context& ctx) : ctx_(ctx) {}

  void List(const http::Request& req, http::Response& res);
  void Get(const http::Request& req, http::Response& res);
  void Add(const http::Request& req, http::Response& res);
  void Up(const http::Request& req, http::Response& res);
  void Del(const http::Request& req, http::Response& res);

  void List_List(const http::Request& req, http::Response& res);
  void List_Add(const http::Request& req, http::Response& res);
  void List_Up(const http::Request& req, http::Response& res);
  void List_Del(const http::Request& req, http::Response& res);

 private:
  core::Context& ctx_;
};

}  // namespace device
