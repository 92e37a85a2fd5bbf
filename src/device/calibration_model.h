#pragma once
// Calibration certificates of the loggers: table DeviceCalibration (created by the schema sync),
// one row per certificate, keyed by Id, naming its logger by T_sn (compared byte for byte: the
// column is binary, and a certificate takes the serial number as the register holds it). A certificate is only ever
// added or deleted; deleting a logger leaves its certificates, which verification records cite.
// The numbers a certificate stands for (its correction, its dates) are in calibration.h.
#include <cstdint>
#include <string>
#include <vector>

#include "db/mysql.h"
#include "db/page.h"
#include "db/table.h"
#include "device/calibration.h"
#include "http/params.h"
#include "util/json_fwd.h"
#include "util/result.h"
#include "util/time.h"

namespace device {

struct DeviceCalibration {
  int64_t Id = 0;
  std::string T_sn;     // serial number of the logger
  std::string Cert_no;  // certificate number
  std::string Lab;      // calibration laboratory
  util::Time Cal_date;  // covered from (a date alone: its first second)
  util::Time Due_date;  // covered to, included (a date alone: its last second)
  std::string Points;   // the points as the compact JSON of PointsJson
  util::Time CreateTime, UpdateTime;
};

const db::Table<DeviceCalibration>& DeviceCalibrationTable();

// The record as the routes answer it: the table's JSON with Points as the list itself.
util::Json CalibrationJson(const DeviceCalibration& r);

// The points of a stored record (empty when its text is not a points list, which the service
// never stores).
std::vector<CalibrationPoint> PointsOf(const DeviceCalibration& r);

// A new certificate from the parameters of /DeviceCalibration/Add: T_sn, Cert_no, Lab, Cal_date,
// Due_date and Points. Answers "" with `out` filled, or the first fault: "Cert_no 错误!" (empty
// or longer than 256 bytes), "Lab 错误!" (longer than 256 bytes), "Cal_date 错误!" / "Due_date 错误!"
// (missing or unreadable, see ParseCalibrationDate), "Due_date 错误!" (before Cal_date), "Points 错误!"
// (see ParseCalibrationPoints). Whether the logger exists is the caller's check.
std::string ReadCalibrationParams(const http::Params& p, DeviceCalibration& out);

// By Id; kNotFound when missing (logged with the Id), kConnection when the read failed (logged).
util::Result<DeviceCalibration> Read_DeviceCalibration_ById(db::Pool& pool, int64_t id);

// Inserts r (CreateTime/UpdateTime now). The new Id; a failure (kRefused) when the insert failed
// (logged).
util::Result<int64_t> Add_DeviceCalibration(db::Pool& pool, DeviceCalibration r);

// Hard delete by Id. Done also when no row matched; a failure (kRefused) when the statement failed.
util::Status Delete_DeviceCalibration(db::Pool& pool, const DeviceCalibration& v);

using DeviceCalibrationList = db::Page<DeviceCalibration>;

// The certificates of logger T_sn (every certificate when T_sn is empty), latest Cal_date first,
// then newest first, paged. kConnection when the page or its count could not be read in full
// (logged).
util::Result<DeviceCalibrationList> Read_DeviceCalibration_List(db::Pool& pool, const std::string& T_sn, int64_t page,
                                                                int64_t page_z);

// Every certificate of the serial numbers (compared byte for byte), in Id order. Empty for no
// serial number; kConnection when the read failed (logged).
util::Result<std::vector<DeviceCalibration>> Read_DeviceCalibration_Of(db::Target target,
                                                                       const std::vector<std::string>& sns);

}  // namespace device
