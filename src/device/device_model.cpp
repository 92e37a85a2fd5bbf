/*
 * Stores loggers in the Device table and mirrors single records into a Redis cache keyed by serial
 * number. RegisterTables opens the caches and registers the tables. A read by serial number tries
 * the cache, then the database, and fills the cache on the way back, while writes go to the
 * database first and touch the cache only once the statement has succeeded. Reads by Id and the
 * paged list go to the database directly.
 */
#include "device/device_model.h"

#include "db/counted.h"
#include "cache/record_json.h"
#include "db/mapper.h"
#include "device/calibration_model.h"
#include "device/device_class_model.h"
#include "device/device_data_model.h"
#include "http/reply.h"
#include "logs/println.h"

namespace device {

const db::Table<Device>& DeviceTable() {
  using F = db::Field<Device>;
  // Built on the first call and shared from then on; C++ makes the initialisation of a local
  // static thread-safe. A member added to Device needs an entry here to be mapped to its column.
  static const auto t = db::Table<Device>::Stamped("Device", {F("T_sn", &Device::T_sn),
                                                              F("T_id", &Device::T_id),
                                                              F("T_t", &Device::T_t),
                                                              F("T_rh", &Device::T_rh),
                                                              F("T_time", &Device::T_time),
                                                              F("T_MSISDN", &Device::T_MSISDN),
                                                              F("T_version", &Device::T_version).NotNull(),
                                                              F("T_signal", &Device::T_signal).NotNull(),
                                                              F("T_electric", &Device::T_electric).NotNull(),
                                                              F("T_up_time_interval", &Device::T_up_time_interval).NotNull(),
                                                              F("T_note_time_interval", &Device::T_note_time_interval).NotNull(),
                                                              F("T_note_file_num", &Device::T_note_file_num).NotNull(),
                                                              F("T_State", &Device::T_State).NotNull()});
  return t;
}

void RegisterTables(db::Registry& registry, cache::RecordCache& devices, cache::RecordCache& device_class_lists,
                    const core::Config& c) {
  registry.Register(DeviceTable().info());
  // Both caches get the same server settings and sentinel list and are told apart by the name they
  // are opened with.
  const auto sentinels = cache::ParseSentinels(c.Redis_sentinels, c.Redis_master_name);
  devices.Open("redis_Device", c.Redis_address, c.Redis_dbNum, c.Redis_password, false, sentinels);
  registry.Register(DeviceClassTable().info());
  registry.Register(DeviceClassListTable().info());
  registry.Register(DeviceCalibrationTable().info());
  device_class_lists.Open("redis_DeviceClassList", c.Redis_address, c.Redis_dbNum,
                                 c.Redis_password, false, sentinels);
}

bool Redis_Device_Set(cache::RecordCache& devices, const std::string& key, const Device& r) {
  return cache::PutRecord(devices, DeviceTable(), key, r);
}

std::optional<Device> Redis_Device_Get(cache::RecordCache& devices, const std::string& key) {
  return cache::GetRecord(devices, DeviceTable(), key);
}

util::Result<Device> Read_Device_ById(db::Pool& pool, int64_t id) {
  return db::ReadRowById(pool, DeviceTable(), id, "Read_Device_ById: no device with Id");
}

util::Result<Device> Read_Device(db::Pool& pool, cache::RecordCache& devices, const std::string& T_sn) {
  if (auto cached = Redis_Device_Get(devices, T_sn)) return std::move(*cached);
  auto found = db::AsResult(db::ReadOne(pool, DeviceTable(), db::Cond::Eq("T_sn", T_sn)), "device not read");
  // Only a found row is cached, so an unknown serial number asks the database each time. The
  // result of the put is ignored: a failed cache write must not turn a good read into an error.
  if (found) Redis_Device_Set(devices, T_sn, *found);
  return found;
}

util::Result<int64_t> Add_Device(db::Pool& pool, cache::RecordCache& devices, Device r) {
  // Clears an Id the caller may have left in the copy, so it does not reach the insert.
  r.Id = 0;
  // The reading table before the register row: its CREATE ... IF NOT EXISTS may run again, so an
  // add cut off between the two leaves at most a table without a row, which the next add of the
  // serial number completes, never a registered logger without its table.
  const bool named = DeviceDataTableName(r.T_sn).has_value();
  if (named && !CREATE_DeviceData(pool, r.T_sn)) return util::Fail(util::Failure::kRefused, "reading table not created");
  const auto id = db::Insert(pool, DeviceTable(), r);
  if (!id) return util::Fail(util::Failure::kRefused, "device not inserted");
  if (!named) CREATE_DeviceData(pool, r.T_sn);  // logs that the serial number names no table
  Redis_Device_Set(devices, r.T_sn, r);
  return *id;
}

util::Status Delete_Device(db::Pool& pool, cache::RecordCache& devices, const Device& v) {
  if (!db::DeleteCounted(pool, DeviceTable(), v, db::CountLine::kConsole))
    return util::Fail(util::Failure::kRefused, "device not deleted");
  // If the statement fails, row and entry both stay. v.T_sn must be the serial number the row is
  // cached under, or its entry is left behind.
  devices.Delete(v.T_sn);
  return util::Ok();
}

util::Status Update_Device(db::Pool& pool, cache::RecordCache& devices, Device m, const std::vector<std::string>& cols,
                           const std::string& previous_sn) {
  // cols limits what the row receives, but the cache gets m whole. The fields of m not named in
  // cols must therefore hold the stored values, or later cache hits would return something the row
  // does not contain.
  if (!db::UpdateCounted(pool, DeviceTable(), m, cols)) return util::Fail(util::Failure::kRefused, "device not updated");
  // After a change from A1 to B2, entry A1 is deleted and B2 written; with previous_sn left empty,
  // A1 would remain.
  if (!previous_sn.empty() && previous_sn != m.T_sn) devices.Delete(previous_sn);
  Redis_Device_Set(devices, m.T_sn, m);
  return util::Ok();
}

util::Result<DeviceList> Read_Device_List(db::Pool& pool, const std::string& T_sn, const std::string& T_MSISDN,
                                          int64_t page, int64_t page_z) {
  using db::Cond;
  db::ListArgs args;
  args.where = Cond::Contains("T_MSISDN", T_MSISDN) && Cond::Contains("T_sn", T_sn) &&
               Cond::Eq("T_State", int64_t{1});
  args.order = {"-Id"};
  args.offset = http::PageArgs{page, page_z}.Offset();
  // kAllRows has no special meaning in this list: 9999 is passed on as an ordinary limit.
  args.limit = page_z;
  return db::ReadCountedPage(pool, DeviceTable(), args);
}

}  // namespace device
