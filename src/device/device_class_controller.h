#pragma once
// /DeviceClass/* (classes) and /DeviceClassList/* (their members). Administrators only; a class
// is usable only by the administrator who created it (203 "没有权限!" for anyone else). Changes
// are logged under "分类管理" (classes) and "分类设备管理" (members).
#include "http/message.h"

#include <cstdint>
#include <optional>

#include "account/route.h"
#include "cache/record_cache.h"
#include "db/mysql.h"
#include "device/device_class_model.h"
#include "http/outcomes.h"
#include "http/params.h"
#include "http/reply.h"

namespace device {

// The class Id when it exists and the caller owns it. Otherwise the reply is sent (a missing
// class: `missing`; another administrator's: outcome::kNoPermission) and nothing is returned.
std::optional<DeviceClass> ReadOwnedClass(db::Pool& pool, int64_t id, const account::Admin& caller,
                                          http::Response& res, const http::Outcome& missing);

// The class the request's T_class names, when the caller owns it, and the page the request asks
// for of its current members whose serial number contains T_sn, by probe number. Otherwise the
// reply is sent as ReadOwnedClass sends it (a missing class: outcome::kClassWrong) and nothing is
// returned.
struct OwnedMembers {
  DeviceClass cls;
  http::PageArgs page;
  DeviceClassListPage members;
};
std::optional<OwnedMembers> ReadOwnedMembers(db::Pool& pool, const http::Request& req, const account::Admin& caller,
                                             http::Response& res);

class DeviceClassController {
 public:
  DeviceClassController(db::Pool& pool, cache::RecordCache& devices, cache::RecordCache& device_class_lists)
      : pool_(pool), devices_(devices), device_class_lists_(device_class_lists) {}

  account::AdminRoute List, Get, Add, Up, Del;

  account::AdminRoute List_List, List_Add, List_Up, List_Del;

 private:
  // The membership Id names, when the caller owns its class; otherwise the reply is sent (no such
  // membership: outcome::kIdWrong; its class as ReadOwnedClass answers, outcome::kClassWrong when
  // missing) and nothing is returned.
  std::optional<DeviceClassList> ReadOwnedMember(int64_t id, const account::Admin& caller, http::Response& res);

  db::Pool& pool_;
  cache::RecordCache& devices_;
  cache::RecordCache& device_class_lists_;
};

}  // namespace device
