/*
 * Stores classes and their memberships in two tables and turns database outcomes into util::Result
 * or Status failures. Deleting writes T_State 0 and keeps the row, so each reader decides whether
 * state matters: the paged lists ask for state 1, the others do not. Membership writes go to the
 * database first and touch the cache only once that succeeded. Records are taken by value, so
 * changes made here do not reach the caller's copy.
 */
#include "device/device_class_model.h"

#include "db/counted.h"
#include "cache/record_json.h"
#include "db/mapper.h"
#include "http/reply.h"
#include "logs/println.h"

namespace device {
namespace {

// Paging follows the rule of http::PageArgs, so the rows skipped here agree with the page
// arguments the controllers read.
int64_t Offset(int64_t page, int64_t page_z) { return http::PageArgs{page, page_z}.Offset(); }

}  // namespace

// The table is built on the first call and lives until the program ends, so the returned reference
// can be kept.
const db::Table<DeviceClass>& DeviceClassTable() {
  using F = db::Field<DeviceClass>;
  // Only the class's own columns are listed; Id and the two times are left to Stamped. The names
  // are also used as text in conditions and update lists, so renaming one means changing those
  // too.
  static const auto t = db::Table<DeviceClass>::Stamped("DeviceClass", {F("T_uuid", &DeviceClass::T_uuid),
                                                                        F("T_name", &DeviceClass::T_name),
                                                                        F("T_State", &DeviceClass::T_State).NotNull()});
  return t;
}

const db::Table<DeviceClassList>& DeviceClassListTable() {
  using F = db::Field<DeviceClassList>;
  // T_State must not be null: in SQL a null equals neither 1 nor 0, so such a row would drop out
  // of the state filters.
  static const auto t = db::Table<DeviceClassList>::Stamped("DeviceClassList", {F("T_class", &DeviceClassList::T_class),
                                                                                F("T_id", &DeviceClassList::T_id),
                                                                                F("T_sn", &DeviceClassList::T_sn),
                                                                                F("T_State", &DeviceClassList::T_State).NotNull()});
  return t;
}

// ---- classes

util::Result<DeviceClass> Read_DeviceClass_ById(db::Pool& pool, int64_t id) {
  return db::ReadRowById(pool, DeviceClassTable(), id, "Read_DeviceClass_ById: no class with Id");
}

util::Result<int64_t> Add_DeviceClass(db::Pool& pool, DeviceClass r) {
  r.Id = 0;
  const auto id = db::Insert(pool, DeviceClassTable(), r);
  if (!id) return util::Fail(util::Failure::kRefused, "class not inserted");
  return *id;
}

util::Status Delete_DeviceClass_(db::Pool& pool, DeviceClass v) {
  v.T_State = 0;
  // T_State is the only field named, so stale values in the rest of v are not written back.
  if (!db::UpdateCounted(pool, DeviceClassTable(), v, {"T_State"}))
    return util::Fail(util::Failure::kRefused, "class not deleted");
  return util::Ok();
}

util::Status Update_DeviceClass(db::Pool& pool, DeviceClass m, const std::vector<std::string>& cols) {
  if (!db::UpdateCounted(pool, DeviceClassTable(), m, cols)) return util::Fail(util::Failure::kRefused, "class not updated");
  return util::Ok();
}

util::Result<DeviceClassPage> Read_DeviceClass_List(db::Pool& pool, const std::string& T_uuid,
                                                    const std::string& T_name, int64_t page, int64_t page_z) {
  using db::Cond;
  db::ListArgs args;
  args.where = Cond::Eq("T_uuid", T_uuid) && Cond::Contains("T_name", T_name) && Cond::Eq("T_State", int64_t{1});
  // The minus sign means descending: Ids 3, 8 and 5 are listed as 8, 5, 3.
  args.order = {"-Id"};
  args.offset = Offset(page, page_z);
  args.limit = page_z;
  return db::ReadCountedPage(pool, DeviceClassTable(), args);
}

// ---- memberships

bool Redis_DeviceClassList_Set(cache::RecordCache& device_class_lists, const std::string& key, const DeviceClassList& r) {
  return cache::PutRecord(device_class_lists, DeviceClassListTable(), key, r);
}

util::Result<DeviceClassList> Read_DeviceClassList_ById(db::Pool& pool, int64_t id) {
  return db::ReadRowById(pool, DeviceClassListTable(), id, "Read_DeviceClassList_ById: no membership with Id");
}

// Only a current membership blocks an add. If class 7 holds logger A1 in row 12 with state 0,
// adding A1 again inserts a new row, say 30, and row 12 stays as it was.
util::Result<int64_t> Add_DeviceClassList(db::Pool& pool, cache::RecordCache& device_class_lists, DeviceClassList r) {
  using db::Cond;
  r.Id = 0;
  // Set before the check, because the condition below compares with r.T_State; a 0 from the caller
  // would search the removed rows instead.
  r.T_State = 1;
  const auto current = db::ReadOne(pool, DeviceClassListTable(),
                                   Cond::Eq("T_class", int64_t{r.T_class}) && Cond::Eq("T_sn", r.T_sn) &&
                                       Cond::Eq("T_State", int64_t{r.T_State}));
  // An unreadable answer must not pass for "no such member", or the insert below could add a
  // second current row.
  if (current.status == db::Status::Error) return util::Fail(util::Failure::kConnection, "membership not checked");
  if (current.ok() && current.value.Id > 0) {
    logs::Println("重复添加", r.T_class, r.T_sn);
    return util::Fail(util::Failure::kRefused, "already a member");
  }
  const auto id = db::Insert(pool, DeviceClassListTable(), r);
  if (!id) return util::Fail(util::Failure::kRefused, "membership not inserted");
  // The result is ignored on purpose of order: the membership is already stored, so a cache
  // failure does not turn the add into a failure.
  Redis_DeviceClassList_Set(device_class_lists, r.T_sn, r);
  return *id;
}

util::Status Delete_DeviceClassList_(db::Pool& pool, cache::RecordCache& device_class_lists, DeviceClassList v) {
  v.T_State = 0;
  if (!db::UpdateCounted(pool, DeviceClassListTable(), v, {"T_State"}))
    return util::Fail(util::Failure::kRefused, "membership not deleted");
  // v must carry its T_sn as well as its Id, since the Id finds the row and the serial number
  // finds the cache entry.
  device_class_lists.Delete(v.T_sn);
  return util::Ok();
}

// The database gets only the named fields but the cache gets all of m. Pass a record read from the
// table and changed only in those fields, or the two will differ.
util::Status Update_DeviceClassList(db::Pool& pool, cache::RecordCache& device_class_lists, DeviceClassList m,
                                    const std::vector<std::string>& cols) {
  if (!db::UpdateCounted(pool, DeviceClassListTable(), m, cols))
    return util::Fail(util::Failure::kRefused, "membership not updated");
  Redis_DeviceClassList_Set(device_class_lists, m.T_sn, m);
  return util::Ok();
}

util::Result<DeviceClassListPage> Read_DeviceClassList_List(db::Pool& pool, int64_t T_class, const std::string& T_sn,
                                                            int64_t page, int64_t page_z) {
  using db::Cond;
  db::ListArgs args;
  args.where = Cond::Eq("T_class", T_class) && Cond::Contains("T_sn", T_sn) && Cond::Eq("T_State", int64_t{1});
  // Adding does not check whether a probe number is taken, so Id settles ties and keeps pages
  // steady. Members with (T_id, Id) of (2, 5), (1, 9) and (1, 4) come out as Ids 4, 9, 5.
  args.order = {"T_id", "Id"};
  args.offset = Offset(page, page_z);
  args.limit = page_z;
  return db::ReadCountedPage(pool, DeviceClassListTable(), args);
}

util::Result<std::vector<DeviceClassList>> Read_DeviceClassList_List_id(db::Pool& pool, int64_t T_class_Id) {
  db::ListArgs args;
  // Without a state condition, a logger that was removed and added again appears once per row, the
  // older row first.
  args.where = db::Cond::Eq("T_class", T_class_Id);
  args.order = {"Id"};
  auto rows = db::List(pool, DeviceClassListTable(), args);
  if (!rows) return util::Fail(util::Failure::kConnection, "memberships not read");
  return std::move(*rows);
}

}  // namespace device
