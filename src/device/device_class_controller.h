#pragma once
// /DeviceClass/* (classes) and /DeviceClassList/* (their members). Administrators only; a class
// is usable only by the administrator who created it (203 "没有权限!" for anyone else). Changes
// are logged under "分类管理" (classes) and "分类设备管理" (members).
#include "http/message.h"

#include <cstdint>
#include <optional>

#include "account/account_model.h"
#include "cache/record_cache.h"
#include "db/mysql.h"
#include "device/device_class_model.h"
#include "http/outcomes.h"

namespace device {

// The class Id when it exists and the caller owns it. Otherwise the reply is sent (a missing
// class: `missing`; another administrator's: outcome::kNoPermission) and nothing is returned.
std::optional<DeviceClass> ReadOwnedClass(db::Pool& pool, int64_t id, const account::Admin& caller,
                                          http::Response& res, const http::Outcome& missing);

class DeviceClassController {
 public:
  DeviceClassController(db::Pool& pool, cache::RecordCache& devices, cache::RecordCache& device_class_lists)
      : pool_(pool), devices_(devices), device_class_lists_(device_class_lists) {}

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
  db::Pool& pool_;
  cache::RecordCache& devices_;
  cache::RecordCache& device_class_lists_;
};

}  // namespace device
