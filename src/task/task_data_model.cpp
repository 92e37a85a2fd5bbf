#include "task/task_data_model.h"

#include "db/mapper.h"
#include "device/device_data_model.h"
#include "http/params.h"
#include "http/reply.h"
#include "logs/println.h"
#include "task/origin.h"
#include "util/time.h"

namespace task {
namespace {

// The select list of every row read; the reading time formatted by the database.
std::string RowSelect(const std::string& table, const char* time_format) {
  return std::string("SELECT `ID`, `t_sn`, `t_id`, `t_t`, `t_rh`, DATE_FORMAT(`t_time`, '") + time_format +
         "') AS `t_times` FROM `" + table + "`";
}
constexpr const char* kWithSeconds = "%Y-%c-%d %H:%i:%s";
constexpr const char* kWithoutSeconds = "%Y-%c-%d %H:%i";

// A row of RowSelect, by position.
TaskData_ FromRow(const db::Row& row) {
  TaskData_ r;
  const auto& v = row.values;
  if (v.size() < 6) return r;
  if (v[0]) r.ID = static_cast<int32_t>(db::ParseInt64(*v[0]));
  if (v[1]) r.T_sn = *v[1];
  if (v[2]) r.T_id = static_cast<int32_t>(db::ParseInt64(*v[2]));
  if (v[3]) r.T_t = db::ParseFloat32(*v[3]);
  if (v[4]) r.T_rh = db::ParseFloat32(*v[4]);
  r.T_t_null = !v[3];
  r.T_rh_null = !v[4];
  if (v[5]) r.T_time = *v[5];
  return r;
}

// WHERE text and binds of the list reads: each bound when longer than one character, the member
// number unless kAnyId, the serial number always.
void ListCondition(const std::string& SN, int64_t T_id, const std::string& Time_start_,
                   const std::string& Time_end_, std::string& where, std::vector<db::Value>& binds) {
  where = " WHERE ";
  if (util::UsableTimeBound(Time_start_)) {
    where += "`t_time` >= ? AND ";
    binds.emplace_back(Time_start_);
  }
  if (util::UsableTimeBound(Time_end_)) {
    where += "`t_time` <= ? AND ";
    binds.emplace_back(Time_end_);
  }
  if (T_id != kAnyId) {
    where += "`t_id` = ? AND ";
    binds.emplace_back(T_id);
  }
  where += "`t_sn` = ?";
  binds.emplace_back(SN);
}

db::Value TextOrNull(const std::string& s) {
  if (s.empty()) return std::monostate{};
  return s;
}

}  // namespace

bool ValidTaskId(const std::string& T_task_id) {
  if (T_task_id.size() != 12) return false;
  for (const char c : T_task_id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::optional<std::string> TaskDataTableName(const std::string& T_task_id) {
  if (!ValidTaskId(T_task_id)) return std::nullopt;
  std::string name = kTaskDataPrefix + T_task_id;
  if (!db::CheckIdent(name)) return std::nullopt;
  return name;
}

util::Json ToJson(const TaskData_& r) {
  util::Json j = util::Json::object();
  j["ID"] = r.ID;
  j["T_sn"] = r.T_sn;
  j["T_id"] = r.T_id;
  j["T_t"] = util::Float32(r.T_t);
  j["T_rh"] = util::Float32(r.T_rh);
  j["T_time"] = r.T_time;
  return j;
}

util::Json ToJson(const TaskDataClass_& r) {
  util::Json j = util::Json::object();
  j["T_sn"] = r.T_sn;
  j["T_id"] = r.T_id;
  return j;
}

util::Json ListJson(const std::vector<TaskData_>& rows) {
  if (rows.empty()) return nullptr;
  util::Json arr = util::Json::array();
  for (const auto& r : rows) arr.push_back(ToJson(r));
  return arr;
}

util::Json ListJson(const std::vector<TaskDataClass_>& rows) {
  if (rows.empty()) return nullptr;
  util::Json arr = util::Json::array();
  for (const auto& r : rows) arr.push_back(ToJson(r));
  return arr;
}

std::optional<std::string> TaskDataCreateSql(const std::string& T_task_id) {
  const auto table = TaskDataTableName(T_task_id);
  if (!table) return std::nullopt;
  return "CREATE TABLE IF NOT EXISTS `" + *table +
         "` (   `ID` int(11) NOT NULL AUTO_INCREMENT,\t`t_sn` varchar(256) CHARACTER SET utf8mb4 COLLATE "
         "utf8mb4_general_ci NULL DEFAULT NULL,\t`t_id` int(11) NULL DEFAULT NULL,\t`t_t` float(6, 1) NULL "
         "DEFAULT NULL,\t`t_rh` float(6, 1) NULL DEFAULT NULL,\t`t_time` datetime(0) NULL DEFAULT NULL,\t"
         "PRIMARY KEY (`ID`) USING BTREE) ENGINE = InnoDB AUTO_INCREMENT = 5 CHARACTER SET = utf8mb4 "
         "COLLATE = utf8mb4_general_ci ROW_FORMAT = Dynamic;";
}

bool CREATE_TaskData(db::Pool& pool, const std::string& T_task_id) {
  const auto create = TaskDataCreateSql(T_task_id);
  if (!create) {
    logs::Println("CREATE_TaskData: refused task id", T_task_id);
    return false;
  }
  // A table left behind under this name (by a deleted task) is replaced by an empty one; the
  // origins of its rows go with it (before the create, so no row of the new table loses its own).
  db::Exec(pool, "DROP TABLE IF EXISTS `" + *TaskDataTableName(T_task_id) + "`", {});
  if (!Clear_TaskData_Origins(pool, T_task_id)) logs::Println("CREATE_TaskData: origins of", T_task_id, "not cleared");
  return db::Exec(pool, *create, {}).has_value();
}

bool Import_TaskData(db::Conn& conn, const std::string& Sn, int64_t T_id, const std::string& T_task_id,
                     const std::string& Time_start, const std::string& Time_end, int64_t* copied) {
  const auto table = TaskDataTableName(T_task_id);
  if (!table) {
    if (copied) *copied = 0;
    logs::Println("Import_TaskData: refused table name for", T_task_id, Sn);
    return false;
  }
  return Import_TaskData_Into(conn, *table, Sn, T_id, Time_start, Time_end, copied);
}

bool Import_TaskData_Into(db::Conn& conn, const std::string& table, const std::string& Sn, int64_t T_id,
                          const std::string& Time_start, const std::string& Time_end, int64_t* copied) {
  if (copied) *copied = 0;
  const auto source = device::DeviceDataTableName(Sn);
  if (!db::CheckIdent(table) || !source || !db::CheckIdent(*source)) {
    logs::Println("Import_TaskData: refused table name for", table, Sn);
    return false;
  }
  // Copy and label in one statement: no row is ever left unlabelled for another import to claim.
  const std::string sql = "INSERT INTO `" + table + "` (`t_sn`, `t_id`, `t_t`, `t_rh`, `t_time`) SELECT ?, ?, " +
                          "`t_t`, `t_rh`, `t_time` FROM `" + *source + "` WHERE `t_time` >= ? AND `t_time` <= ?";
  logs::Println(sql, Sn, T_id, Time_start, Time_end);
  const auto r = db::Exec(conn, sql, {Sn, T_id, Time_start, Time_end});
  if (!r) return false;
  if (copied) *copied = r->affected;
  return true;
}

bool Import_TaskData(db::Pool& pool, const std::string& Sn, int64_t T_id, const std::string& T_task_id,
                     const std::string& Time_start, const std::string& Time_end) {
  db::Lease lease = pool.Acquire();
  if (!lease) return false;
  return Import_TaskData(lease.conn(), Sn, T_id, T_task_id, Time_start, Time_end);
}

TaskDataPage Read_TaskData_ById_List(db::Pool& pool, const std::string& T_task_id, const std::string& SN,
                                     int64_t T_id, const std::string& Time_start_, const std::string& Time_end_,
                                     int64_t page, int64_t page_z) {
  TaskDataPage out;
  const auto table = TaskDataTableName(T_task_id);
  if (!table) return out;
  std::string where;
  std::vector<db::Value> binds;
  ListCondition(SN, T_id, Time_start_, Time_end_, where, binds);

  const std::string count_sql = "SELECT COUNT(`ID`) FROM `" + *table + "`" + where;
  logs::Echo(count_sql + "\n");  // reads echo their statement (placeholders, not values)
  const auto total = db::QueryInt(pool, count_sql, binds);
  if (!total || *total <= 0) return out;

  std::string sql = RowSelect(*table, kWithSeconds) + where + " ORDER BY `t_time` DESC, `ID` DESC";
  if (page_z != kAllRows) {
    sql += " LIMIT ? OFFSET ?";
    binds.emplace_back(page_z);
    binds.emplace_back(http::PageArgs{page, page_z}.Offset());
  }
  logs::Echo(sql + "\n");
  db::Query(pool, sql, binds, [&](const db::Row& row) {
    out.list.push_back(FromRow(row));
    return true;
  });
  out.total = *total;
  return out;
}

bool ForEach_TaskData(db::Pool& pool, const std::string& T_task_id, const std::vector<std::string>& T_sn_list,
                      const std::string& Time_start, const std::string& Time_end,
                      const std::function<bool(const TaskData_&)>& on_row) {
  const auto table = TaskDataTableName(T_task_id);
  if (!table) return false;
  bool go_on = true;
  for (const auto& sn : T_sn_list) {
    std::string where;
    std::vector<db::Value> binds;
    ListCondition(sn, kAnyId, Time_start, Time_end, where, binds);
    const std::string sql = RowSelect(*table, kWithSeconds) + where + " ORDER BY `t_time` DESC, `ID` DESC";
    logs::Echo(sql + "\n");
    const bool ok = db::Query(pool, sql, binds, [&](const db::Row& row) {
      go_on = on_row(FromRow(row));
      return go_on;
    });
    if (!ok) return false;
    if (!go_on) break;
  }
  return true;
}

bool ForEach_TaskData_Series(db::Pool& pool, const std::string& T_task_id, const std::string& SN,
                             int64_t T_id, const std::function<bool(const TaskData_&)>& on_row) {
  const auto table = TaskDataTableName(T_task_id);
  if (!table) return false;
  const std::string sql = RowSelect(*table, kWithoutSeconds) +
                          " WHERE `t_id` = ? AND `t_sn` = ? ORDER BY `t_time` ASC, `ID` ASC";
  logs::Echo(sql + "\n");
  return db::Query(pool, sql, {T_id, SN}, [&](const db::Row& row) { return on_row(FromRow(row)); });
}

std::vector<TaskData_> Read_TaskData_ById_List_(db::Pool& pool, const std::string& T_task_id,
                                                const std::string& SN, int64_t T_id) {
  std::vector<TaskData_> out;
  ForEach_TaskData_Series(pool, T_task_id, SN, T_id, [&](const TaskData_& r) {
    out.push_back(r);
    return true;
  });
  return out;
}

bool ForEach_TaskData_Ordered(db::Pool& pool, const std::string& T_task_id,
                              const std::function<bool(const TaskDataSeriesRow&)>& on_row) {
  const auto table = TaskDataTableName(T_task_id);
  if (!table) return false;
  const std::string sql = std::string("SELECT `ID`, `t_sn`, `t_id`, DATE_FORMAT(`t_time`, '") + kWithoutSeconds +
                          "'), IF(LENGTH(`t_sn`) = CHAR_LENGTH(`t_sn`), NULL, HEX(WEIGHT_STRING(`t_sn`))) FROM `" +
                          *table + "` ORDER BY `t_id`, `t_sn`, `t_time`, `ID`";
  logs::Echo(sql + "\n");
  TaskDataSeriesRow r;
  return db::Query(pool, sql, {}, [&](const db::Row& row) {
    const auto& v = row.values;
    if (v.size() < 5) return false;
    r.ID = v[0] ? db::ParseInt64(*v[0]) : 0;
    r.T_sn = v[1];
    if (v[2]) r.T_id = static_cast<int32_t>(db::ParseInt64(*v[2]));
    else r.T_id.reset();
    if (v[3]) r.T_time = *v[3];
    else r.T_time.clear();
    r.sn_weight = v[4];
    return on_row(r);
  });
}

std::vector<TaskDataClass_> Read_TaskData_ById_ClassList(db::Pool& pool, const std::string& T_task_id) {
  std::vector<TaskDataClass_> out;
  const auto table = TaskDataTableName(T_task_id);
  if (!table) return out;
  const std::string sql = "SELECT DISTINCT t_sn,t_id FROM " + *table + " ORDER BY t_id ";
  logs::Echo(sql + "\n");
  db::Query(pool, sql, {}, [&](const db::Row& row) {
    TaskDataClass_ c;
    if (row.values.size() >= 2) {
      if (row.values[0]) c.T_sn = *row.values[0];
      if (row.values[1]) c.T_id = static_cast<int32_t>(db::ParseInt64(*row.values[1]));
    }
    out.push_back(std::move(c));
    return true;
  });
  return out;
}

std::optional<int64_t> Insert_TaskData(db::Target target, const std::string& T_task_id, const std::string& T_sn,
                                       const std::string& T_id, const std::string& T_t, const std::string& T_rh,
                                       const std::string& T_time) {
  const auto table = TaskDataTableName(T_task_id);
  if (!table) return std::nullopt;
  const std::string sql =
      "INSERT INTO `" + *table + "` (`t_sn`, `t_id`, `t_t`, `t_rh`, `t_time`) VALUES (?, ?, ?, ?, ?)";
  logs::Echo(sql + "\n");
  const auto r = db::Exec(target, sql, {T_sn, T_id, T_t, T_rh, TextOrNull(T_time)});
  if (!r) return std::nullopt;
  return r->insert_id;
}

bool Add_TaskData(db::Pool& pool, const std::string& T_task_id, const std::string& T_sn,
                  const std::string& T_id, const std::string& T_t, const std::string& T_rh,
                  const std::string& T_time) {
  return Insert_TaskData(pool, T_task_id, T_sn, T_id, T_t, T_rh, T_time).has_value();
}

bool Up_TaskData(db::Target target, const std::string& T_task_id, const std::string& Id, const std::string& T_t,
                 const std::string& T_rh, const std::string& T_time) {
  const auto table = TaskDataTableName(T_task_id);
  if (!table) return false;
  std::string sets;
  std::vector<db::Value> binds;
  auto add = [&](const char* column, const std::string& value) {
    if (value.empty()) return;
    if (!sets.empty()) sets += ", ";
    sets += std::string("`") + column + "` = ?";
    binds.emplace_back(value);
  };
  add("t_t", T_t);
  add("t_rh", T_rh);
  add("t_time", T_time);
  if (sets.empty()) {
    logs::Println("Up_TaskData: nothing to set for row", Id);
    return false;
  }
  binds.emplace_back(Id);
  return db::Exec(target, "UPDATE `" + *table + "` SET " + sets + " WHERE `ID` = ?", binds).has_value();
}

bool Del_TaskData(db::Pool& pool, const std::string& T_task_id, const std::string& Id) {
  db::Lease lease = pool.Acquire();
  if (!lease) return false;
  return Del_TaskData(lease.conn(), T_task_id, Id);
}

bool Del_TaskData(db::Conn& conn, const std::string& T_task_id, const std::string& Id) {
  const auto table = TaskDataTableName(T_task_id);
  if (!table) return false;
  const std::string sql = "DELETE FROM `" + *table + "` WHERE `ID` = ?";
  logs::Println(sql, Id);
  if (!db::Exec(conn, sql, {Id})) return false;
  // A failed drop leaves an entry without a row, which nothing reads: IDs are not given again
  // while the table lives, and the next extraction or member-number delete prunes it.
  if (const auto row = http::ParseInt(Id); row.ok && !Drop_TaskData_Origin(conn, T_task_id, row.value))
    logs::Println("Del_TaskData: origin of row", Id, "of", T_task_id, "not dropped");
  return true;
}

bool Del_TaskData_t_id(db::Pool& pool, const std::string& T_task_id, const std::string& Id) {
  db::Lease lease = pool.Acquire();
  if (!lease) return false;
  return Del_TaskData_t_id(lease.conn(), T_task_id, Id);
}

bool Del_TaskData_t_id(db::Conn& conn, const std::string& T_task_id, const std::string& Id) {
  const auto table = TaskDataTableName(T_task_id);
  if (!table) return false;
  const std::string sql = "DELETE FROM `" + *table + "` WHERE `t_id` = ?";
  logs::Println(sql, Id);
  if (!db::Exec(conn, sql, {Id})) return false;
  // The entries of the rows just deleted, found as those without a row (any left by an earlier
  // failed drop go too); a failure leaves them, unread, as in Del_TaskData.
  if (!Prune_TaskData_Origins(conn, T_task_id)) logs::Println("Del_TaskData_t_id: origins of", T_task_id, "not pruned");
  return true;
}

}  // namespace task
