#pragma once
// The logger register (table Device) and its record cache "redis_Device" (entry key = T_sn,
// value = the record's JSON, 24 hours). Reads by serial number go through the cache; every add,
// update and delete through these functions writes through it.
//
// The service writes only T_sn, T_MSISDN and T_State; the live fields are written by the outside
// collection service sharing the database and are passed through unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cache/record_cache.h"
#include "core/config.h"
#include "db/mysql.h"
#include "db/page.h"
#include "db/schema.h"
#include "db/table.h"
#include "util/result.h"
#include "util/time.h"

namespace device {

struct Device {
  int64_t Id = 0;
  std::string T_sn;                  // serial number; names the reading table and the cache entry
  int32_t T_id = 0;                  // probe number (collection side)
  float T_t = 0;                     // last temperature
  float T_rh = 0;                    // last relative humidity
  util::Time T_time;                 // time of the last reading
  std::string T_MSISDN;              // SIM card number
  int32_t T_version = 0;
  int32_t T_signal = 0;
  int32_t T_electric = 0;
  int32_t T_up_time_interval = 0;
  int32_t T_note_time_interval = 0;  // recording interval
  int32_t T_note_file_num = 0;       // number of recorded readings
  int32_t T_State = 0;               // 1 = in the register
  util::Time CreateTime, UpdateTime;
};

const db::Table<Device>& DeviceTable();

// Registers Device, DeviceClass, DeviceClassList and DeviceCalibration and opens the caches "redis_Device" and
// "redis_DeviceClassList" into devices and device_class_lists with the Redis settings of config
// (configuration reported through the logger).
void RegisterTables(db::Registry& registry, cache::RecordCache& devices, cache::RecordCache& device_class_lists,
                    const core::Config& config);

// Cache put: false when Redis failed or the cache is closed (reported as "set key:" ...).
bool Redis_Device_Set(cache::RecordCache& devices, const std::string& key, const Device& r);
// Cache get: logs "找到key:" / "没有 找到key:" with the key; absent on a miss.
std::optional<Device> Redis_Device_Get(cache::RecordCache& devices, const std::string& key);

// By primary key from the database: kNotFound when there is no such row (logged with the Id),
// kConnection when the read failed (logged).
util::Result<Device> Read_Device_ById(db::Pool& pool, int64_t id);

// By serial number, cache first; on a miss the first row with that T_sn (any state) is read and
// cached. kNotFound when there is none, kConnection when the read failed (a cache miss is no
// failure). Other areas call this per logger.
util::Result<Device> Read_Device(db::Pool& pool, cache::RecordCache& devices, const std::string& T_sn);

// Creates r's reading table, then inserts r (CreateTime/UpdateTime now) and caches the inserted
// record. The new Id; a failure (kRefused) when the table could not be made, in which case nothing
// is registered, or when the insert failed (logged). A serial number that cannot name a table is
// registered without one (logged).
util::Result<int64_t> Add_Device(db::Pool& pool, cache::RecordCache& devices, Device r);

// Hard delete by Id, then drops the cache entry under v.T_sn. Done also when no row matched; a
// failure (kRefused) when the statement failed. The reading table and the class memberships stay.
util::Status Delete_Device(db::Pool& pool, cache::RecordCache& devices, const Device& v);

// Writes the named fields (plus UpdateTime) of the row with m.Id and caches m under m.T_sn.
// previous_sn, when given and different from m.T_sn, is the serial number the row had before:
// its cache entry is dropped so the old number stops resolving to this logger. A failure
// (kRefused) when the statement failed; the cache is then left as it was.
util::Status Update_Device(db::Pool& pool, cache::RecordCache& devices, Device m, const std::vector<std::string>& cols,
                           const std::string& previous_sn = "");

using DeviceList = db::Page<Device>;

// State-1 devices whose T_sn and T_MSISDN both contain the given texts (case-insensitive,
// always applied, so NULL values never match), newest first, paged. kConnection when the page or
// its count could not be read in full (logged): no part of it is handed over.
util::Result<DeviceList> Read_Device_List(db::Pool& pool, const std::string& T_sn, const std::string& T_MSISDN,
                                          int64_t page, int64_t page_z);

}  // namespace device
