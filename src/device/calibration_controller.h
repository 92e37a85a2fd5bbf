#pragma once
// /DeviceCalibration/List, /DeviceCalibration/Add, /DeviceCalibration/Del: the calibration
// certificates of the loggers. Administrators only; every change is followed by one operation-log
// row (class "校准证书", title "添加" or "删除", the certificate's JSON as the text).
#include "http/message.h"

#include "account/route.h"
#include "cache/record_cache.h"
#include "db/mysql.h"

namespace device {

class DeviceCalibrationController {
 public:
  DeviceCalibrationController(db::Pool& pool, cache::RecordCache& devices) : pool_(pool), devices_(devices) {}

  account::AdminRoute List, Add, Del;

 private:
  db::Pool& pool_;
  cache::RecordCache& devices_;
};

}  // namespace device
