#pragma once
// Device classes (named groups of loggers owned by one administrator) and their memberships.
// Both are deleted softly (T_State 0): the paged lists show state 1 only, reads by Id and
// Read_DeviceClassList_List_id see every row. Memberships are also written to the cache
// "redis_DeviceClassList" under the logger's T_sn (nothing in the service reads it back).
#include <cstdint>
#include <string>
#include <vector>

#include "cache/record_cache.h"
#include "db/mysql.h"
#include "db/page.h"
#include "db/table.h"
#include "util/result.h"
#include "util/time.h"

namespace device {

struct DeviceClass {
  int64_t Id = 0;
  std::string T_uuid;  // T_uuid of the owning administrator
  std::string T_name;
  int32_t T_State = 0;  // 1 in use, 0 deleted
  util::Time CreateTime, UpdateTime;
};

struct DeviceClassList {
  int64_t Id = 0;
  int32_t T_class = 0;  // Id of the class
  int32_t T_id = 0;     // probe number of the logger within the class
  std::string T_sn;     // serial number of the logger
  int32_t T_State = 0;  // 1 member, 0 removed
  util::Time CreateTime, UpdateTime;
};

const db::Table<DeviceClass>& DeviceClassTable();
const db::Table<DeviceClassList>& DeviceClassListTable();

// ---- classes

// By Id whatever the state; kNotFound when missing (logged with the Id), kConnection when the
// read failed (logged).
util::Result<DeviceClass> Read_DeviceClass_ById(db::Pool& pool, int64_t id);

// The ownership rule: only the administrator whose T_uuid equals the class's (byte for byte)
// may use a class.
inline bool OwnedBy(const DeviceClass& c, const std::string& admin_uuid) { return c.T_uuid == admin_uuid; }

// Insert; the new Id, a failure (kRefused) when the insert failed (logged).
util::Result<int64_t> Add_DeviceClass(db::Pool& pool, DeviceClass r);
// Soft delete: T_State 0 (plus UpdateTime) by Id. Memberships are left as they are. A failure
// (kRefused) when the statement failed.
util::Status Delete_DeviceClass_(db::Pool& pool, DeviceClass v);
// Writes the named fields (plus UpdateTime) by Id; a failure (kRefused) when the statement failed.
util::Status Update_DeviceClass(db::Pool& pool, DeviceClass m, const std::vector<std::string>& cols);

using DeviceClassPage = db::Page<DeviceClass>;
// The caller's state-1 classes whose name contains T_name (case-insensitive), newest first.
// kConnection when the page or its count could not be read in full (logged).
util::Result<DeviceClassPage> Read_DeviceClass_List(db::Pool& pool, const std::string& T_uuid,
                                                    const std::string& T_name, int64_t page, int64_t page_z);

// ---- memberships

// Cache put under key (the serial number); false when Redis failed or the cache is closed.
bool Redis_DeviceClassList_Set(cache::RecordCache& device_class_lists, const std::string& key, const DeviceClassList& r);

// By Id whatever the state; kNotFound when missing (logged with the Id), kConnection when the
// read failed (logged).
util::Result<DeviceClassList> Read_DeviceClassList_ById(db::Pool& pool, int64_t id);

// Adds r in state 1 unless the serial number is already a current member of the class (kRefused,
// logged as "重复添加" with the class and serial number). The new Id; kConnection when the check
// for a current membership could not be read (nothing is added), kRefused when the insert failed.
util::Result<int64_t> Add_DeviceClassList(db::Pool& pool, cache::RecordCache& device_class_lists, DeviceClassList r);
// Soft delete (T_State 0) and drops the cache entry under v.T_sn; a failure (kRefused) when the
// statement failed.
util::Status Delete_DeviceClassList_(db::Pool& pool, cache::RecordCache& device_class_lists, DeviceClassList v);
// Writes the named fields (plus UpdateTime) and caches m under m.T_sn; a failure (kRefused) when
// the statement failed.
util::Status Update_DeviceClassList(db::Pool& pool, cache::RecordCache& device_class_lists, DeviceClassList m,
                                    const std::vector<std::string>& cols);

using DeviceClassListPage = db::Page<DeviceClassList>;
// Current (state 1) members of class T_class whose T_sn contains T_sn, by probe number.
// kConnection when the page or its count could not be read in full (logged).
util::Result<DeviceClassListPage> Read_DeviceClassList_List(db::Pool& pool, int64_t T_class, const std::string& T_sn,
                                                            int64_t page, int64_t page_z);

// Every membership row of the class, removed ones included, Id ascending. Checks neither the
// class's existence, state nor owner. Empty when there are none; kConnection when the read failed
// (logged). The task extraction imports each row's T_sn under its T_id.
util::Result<std::vector<DeviceClassList>> Read_DeviceClassList_List_id(db::Pool& pool, int64_t T_class_Id);

}  // namespace device
