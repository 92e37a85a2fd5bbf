#pragma once
// /DeviceClass/* (classes) and /DeviceClassList/* (their members). Administrators only; a class
// is usable only by the administrator who created it (203 "没有权限!" for anyone else). Changes
// are logged under "分类管理" (classes) and "分类设备管理" (members).
#include "http/message.h"
#include "http/outcomes.h"

#include <cstdint>
#include <optional>

#include "account/account_model.h"
#include "core/context.h"
#include "device/device_class_model.h"

namespace device {

// The class Id when it exists and the caller owns it. Otherwise the reply is sent (a missing
// class: `missing`; another administrator's: outcome::kNoPermission) and nothing is returned.
std::optional<DeviceClass> ReadOwnedClass(core::Context& ctx, int64_t id, const account::Admin& caller,
                                          http::Response& res, const http::Outcome& missing);

class DeviceClassController {
 public:
  explicit DeviceClassController(core::Context& ctx) : ctx_(ctx) {}

  void List(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Get(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Add(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Up(const http::Request& req, http::Response& res, const account::Admin& admin);
  void Del(const http::Request& req, http::Response& res, const account::Admin& admin);

  void List_List(const http::Request& req, http::Response& res, const account::Admin& admin);
  void List_Add(const http::Request& req, http::Response& res, const account::Admin& admin);
  void List_Up(const http::Request& req, http::Response& res, const account::Admin& admin);
  void List_Del(const http::Request& req, http::Response& res, const account::Admin& admin);

 private:
  core::Context& ctx_;
};

}  // namespace device
