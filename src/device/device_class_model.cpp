#include "device/device_class_model.h"

#include "db/counted.h"
#include "cache/record_json.h"
#include "db/mapper.h"
#include "http/reply.h"
#include "logs/println.h"

namespace device {
namespace {

int64_t Offset(int64_t page, int64_t page_z) { return http::PageArgs{page, page_z}.Offset(); }

}  // namespace

const db::Table<DeviceClass>& DeviceClassTable() {
  using F = db::Field<DeviceClass>;
  static const auto t = db::Table<DeviceClass>::Stamped("DeviceClass", {F("T_uuid", &DeviceClass::T_uuid),
                                                                        F("T_name", &DeviceClass::T_name),
                                                                        F("T_State", &DeviceClass::T_State).NotNull()});
  return t;
}

const db::Table<DeviceClassList>& DeviceClassListTable() {
  using F = db::Field<DeviceClassList>;
  static const auto t = db::Table<DeviceClassList>::Stamped("DeviceClassList", {F("T_class", &DeviceClassList::T_class),
                                                                                F("T_id", &DeviceClassList::T_id),
                                                                                F("T_sn", &DeviceClassList::T_sn),
                                                                                F("T_State", &DeviceClassList::T_State).NotNull()});
  return t;
}

// ---- classes

std::optional<DeviceClass> Read_DeviceClass_ById(db::Pool& pool, int64_t id) {
  return db::ReadByIdNoted(pool, DeviceClassTable(), id, "Read_DeviceClass_ById: no class with Id");
}

std::optional<int64_t> Add_DeviceClass(db::Pool& pool, DeviceClass r) {
  r.Id = 0;
  return db::Insert(pool, DeviceClassTable(), r);
}

bool Delete_DeviceClass_(db::Pool& pool, DeviceClass v) {
  v.T_State = 0;
  return db::UpdateCounted(pool, DeviceClassTable(), v, {"T_State"});
}

bool Update_DeviceClass(db::Pool& pool, DeviceClass m, const std::vector<std::string>& cols) {
  return db::UpdateCounted(pool, DeviceClassTable(), m, cols);
}

DeviceClassPage Read_DeviceClass_List(db::Pool& pool, const std::string& T_uuid,
                                      const std::string& T_name, int64_t page, int64_t page_z) {
  using db::Cond;
  DeviceClassPage out;
  db::ListArgs args;
  args.where = Cond::Eq("T_uuid", T_uuid) && Cond::Contains("T_name", T_name) && Cond::Eq("T_State", int64_t{1});
  args.order = {"-Id"};
  args.offset = Offset(page, page_z);
  args.limit = page_z;
  out.total = db::ListCounted(pool, DeviceClassTable(), args, out.list);
  return out;
}

// ---- memberships

bool Redis_DeviceClassList_Set(cache::RecordCache& device_class_lists, const std::string& key, const DeviceClassList& r) {
  return cache::PutRecord(device_class_lists, DeviceClassListTable(), key, r);
}

std::optional<DeviceClassList> Read_DeviceClassList_ById(db::Pool& pool, int64_t id) {
  return db::ReadByIdNoted(pool, DeviceClassListTable(), id, "Read_DeviceClassList_ById: no membership with Id");
}

std::optional<int64_t> Add_DeviceClassList(db::Pool& pool, cache::RecordCache& device_class_lists, DeviceClassList r) {
  using db::Cond;
  r.Id = 0;
  r.T_State = 1;
  const auto current = db::ReadOne(pool, DeviceClassListTable(),
                                   Cond::Eq("T_class", int64_t{r.T_class}) && Cond::Eq("T_sn", r.T_sn) &&
                                       Cond::Eq("T_State", int64_t{r.T_State}));
  if (current.status == db::Status::Error) return std::nullopt;  // cause already logged
  if (current.ok() && current.value.Id > 0) {
    logs::Println("重复添加", r.T_class, r.T_sn);
    return std::nullopt;
  }
  const auto id = db::Insert(pool, DeviceClassListTable(), r);
  if (!id) return std::nullopt;
  Redis_DeviceClassList_Set(device_class_lists, r.T_sn, r);
  return id;
}

bool Delete_DeviceClassList_(db::Pool& pool, cache::RecordCache& device_class_lists, DeviceClassList v) {
  v.T_State = 0;
  if (!db::UpdateCounted(pool, DeviceClassListTable(), v, {"T_State"})) return false;
  device_class_lists.Delete(v.T_sn);
  return true;
}

bool Update_DeviceClassList(db::Pool& pool, cache::RecordCache& device_class_lists, DeviceClassList m, const std::vector<std::string>& cols) {
  if (!db::UpdateCounted(pool, DeviceClassListTable(), m, cols)) return false;
  Redis_DeviceClassList_Set(device_class_lists, m.T_sn, m);
  return true;
}

DeviceClassListPage Read_DeviceClassList_List(db::Pool& pool, int64_t T_class, const std::string& T_sn,
                                              int64_t page, int64_t page_z) {
  using db::Cond;
  DeviceClassListPage out;
  db::ListArgs args;
  args.where = Cond::Eq("T_class", T_class) && Cond::Contains("T_sn", T_sn) && Cond::Eq("T_State", int64_t{1});
  args.order = {"T_id", "Id"};
  args.offset = Offset(page, page_z);
  args.limit = page_z;
  out.total = db::ListCounted(pool, DeviceClassListTable(), args, out.list);
  return out;
}

std::vector<DeviceClassList> Read_DeviceClassList_List_id(db::Pool& pool, int64_t T_class_Id) {
  db::ListArgs args;
  args.where = db::Cond::Eq("T_class", T_class_Id);
  args.order = {"Id"};
  return db::List(pool, DeviceClassListTable(), args).value_or(std::vector<DeviceClassList>{});
}

}  // namespace device
