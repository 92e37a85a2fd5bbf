#pragma once
// Reading tables: one MySQL table per logger, "Z_DeviceData_" + serial number, written by the
// outside collection service and only created and read here.
//
// Table-name rule: a serial number names a table only when it is 1+ ASCII letters, digits or
// underscores and the whole name fits MySQL's 64-character limit. For any other serial number no
// statement is run: creation fails and every read answers as for a missing table (kNotFound).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/mysql.h"
#include "db/page.h"
#include "util/json_fwd.h"
#include "util/result.h"

namespace device {

inline constexpr const char* kDeviceDataPrefix = "Z_DeviceData_";

// page_z value that means "every row of the window, no limit".
inline constexpr int64_t kAllRows = 9999;

// "Z_DeviceData_" + T_sn, or absent when T_sn is not of the allowed form. The only way a reading
// table name may be formed (the task area uses it too).
std::optional<std::string> DeviceDataTableName(const std::string& T_sn);

// The CREATE TABLE IF NOT EXISTS statement of T_sn's reading table (absent when the serial
// number breaks the rule). The simulator creates its tables with the same text.
std::optional<std::string> DeviceDataCreateSql(const std::string& T_sn);

// Creates the reading table when missing. Done when the statement ran (also when the table was
// there already); kBadInput when the serial number breaks the rule, kRefused when the statement
// failed (both logged).
util::Status CREATE_DeviceData(db::Pool& pool, const std::string& SN);

// One reading row as read back; NULL columns read as 0 / "".
struct DeviceData_ {
  int32_t T_id = 0;
  float T_t = 0;
  float T_rh = 0;
  std::string T_time;  // formatted by the database: "2021-9-05 08:03:07" (month without zero)
};

util::Json ToJson(const DeviceData_& r);
// Array of rows, or null when there are none (how the replies show an empty page).
util::Json ListJson(const std::vector<DeviceData_>& rows);

// total: the rows in the window.
using DeviceDataPage = db::Page<DeviceData_>;

// Readings of SN newest first. The window [Time_start_, Time_end_] (both inclusive, compared by
// the database) applies only when both bounds have at least 2 characters. page_z == kAllRows
// returns every row of the window; otherwise page_z rows from offset (page-1)*page_z.
// Each statement is echoed on the standard output before it runs. kNotFound when SN has no
// reading table; kConnection when the table is there but the count or the page could not be read
// (logged).
util::Result<DeviceDataPage> Read_DeviceSensorData_List(db::Pool& pool, const std::string& SN,
                                                        const std::string& Time_start_, const std::string& Time_end_,
                                                        int64_t page, int64_t page_z);

// Number of readings of SN at or after Time_start_ (the whole table when it has fewer than 2
// characters). kNotFound when SN has no reading table, kConnection when the count failed.
util::Result<int64_t> Read_DeviceSensorData_List_z(db::Pool& pool, const std::string& SN,
                                                   const std::string& Time_start_);

}  // namespace device
