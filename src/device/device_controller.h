#pragma once
// /Device/List, /Device/Add, /Device/Up, /Device/Del (the register), /Device/Class (a class's
// loggers with their reading counts) and /Device/Data (one logger's readings). Administrators
// only; every change is followed by one operation-log row (class "设备管理").
#include "http/message.h"

#include "account/route.h"
#include "cache/record_cache.h"
#include "db/mysql.h"

namespace device {

class DeviceController {
 public:
  DeviceController(db::Pool& pool, cache::RecordCache& devices) : pool_(pool), devices_(devices) {}

  account::AdminRoute List, Add, Up, Del, Device_Class, Device_Data;

 private:
  db::Pool& pool_;
  cache::RecordCache& devices_;
};

}  // namespace device
