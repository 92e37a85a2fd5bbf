/*
 * Reads and writes one task's table of readings, together with that task's entries in the shared
 * table TaskDataOrigin. For turns a task id into a checked table name, which the methods splice
 * into SQL text while values travel as binds. A staged import needs MakeStaging, then CopyReadings
 * with into_staging set, then SwapInStaging, or DropStaging to give it up; the steps share nothing
 * but the name suffixes _x and _o. Origin entries point at readings by row ID, so deleting rows or
 * recreating the table has to deal with the entries too.
 */
#include "task/task_table.h"

#include <algorithm>

#include "db/mapper.h"
#include "db/table.h"
#include "device/device_data_model.h"
#include "http/params.h"
#include "http/reply.h"
#include "logs/println.h"
#include "util/time.h"

namespace task {
namespace {

// %c is the month without a leading zero and %i the minutes, so 7:08:09 on 5 March 2024 reads
// "2024-3-05 07:08:09".
constexpr const char* kWithSeconds = "%Y-%c-%d %H:%i:%s";
constexpr const char* kWithoutSeconds = "%Y-%c-%d %H:%i";

// Origin entries, keyed by task and row: a task's entries are one range of the primary key, read
// in one short scan whatever the size of the task's table. The task id is compared byte for byte.
constexpr const char* kReadOriginsSql = "SELECT `t_row`, `t_origin` FROM `TaskDataOrigin` WHERE `t_task_id` = ?";
constexpr const char* kClearOriginsSql = "DELETE FROM `TaskDataOrigin` WHERE `t_task_id` = ?";
constexpr const char* kDropOriginSql = "DELETE FROM `TaskDataOrigin` WHERE `t_task_id` = ? AND `t_row` = ?";
// Row IDs per statement of SetOrigins.
constexpr size_t kSetChunk = 1000;

util::Failed ReadFailed(std::string cause) { return util::Fail(util::Failure::kConnection, std::move(cause)); }

// A write that failed: the database turned it away, unless the connection broke under it.
util::Failed WriteFailed(db::Target target, std::string cause) {
  // With no connection to ask, conn() being null, the failure counts as kRefused.
  const bool lost = target.conn() && target.conn()->broken();
  return util::Fail(lost ? util::Failure::kConnection : util::Failure::kRefused, std::move(cause));
}

util::Failed BadInput(std::string cause) { return util::Fail(util::Failure::kBadInput, std::move(cause)); }

// SetOrigins stores the enumerator's integer value, so these cases have to agree with the enum.
// ReadOrigins skips an entry whose code gives nullopt.
std::optional<Origin> OriginFromCode(int64_t code) {
  switch (code) {
    case 1: return Origin::kFilled;
    case 2: return Origin::kEntered;
    case 3: return Origin::kEdited;
    default: return std::nullopt;
  }
}

// The select list of every row read; the reading time formatted by the database.
std::string RowSelect(const std::string& table, const char* time_format) {
  // FromRow reads these columns by position, so the two change together. The formatted time is
  // named t_times so that WHERE and ORDER BY on t_time still use the datetime; as text,
  // "2024-10-01" would sort before "2024-9-30".
  return std::string("SELECT `ID`, `t_sn`, `t_id`, `t_t`, `t_rh`, DATE_FORMAT(`t_time`, '") + time_format +
         "') AS `t_times` FROM `" + table + "`";
}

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
  // The flags tell a NULL from a stored number. T_sn and T_time have no flag, so a NULL there just
  // leaves the field at its default.
  r.T_t_null = !v[3];
  r.T_rh_null = !v[4];
  r.T_id_null = !v[2];
  if (v[5]) r.T_time = *v[5];
  return r;
}

// WHERE text and binds of the list reads: each bound when longer than one character, the member
// number unless kAnyId, the serial number always.
void ListCondition(const std::string& SN, int64_t T_id, const std::string& Time_start_,
                   const std::string& Time_end_, std::string& where, std::vector<db::Value>& binds) {
  where = " WHERE ";
  // Placeholders are matched by position, so each condition adds its bind in the same step. With
  // both bounds and member 3 the text holds four placeholders, bound as start, end, 3 and the
  // serial number. The serial number condition comes last and completes the dangling AND.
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

// An empty time becomes NULL, because an empty string is not a date-time the column could hold.
db::Value TextOrNull(const std::string& s) {
  if (s.empty()) return std::monostate{};
  return s;
}

}  // namespace

// The explicit ASCII ranges do not depend on the locale, and they keep backticks, which would end
// a quoted table name, out of the id.
bool TaskDataTable::ValidId(std::string_view T_task_id) {
  if (T_task_id.size() != 12) return false;
  for (const char c : T_task_id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// An identifier cannot be sent as a bind, so the check has to come before the object exists: the
// methods put name_ straight into their SQL. CheckIdent then looks at the complete name, prefix
// included.
util::Result<TaskDataTable> TaskDataTable::For(std::string_view T_task_id) {
  if (!ValidId(T_task_id)) return BadInput("task id cannot name a table");
  std::string name = kTaskDataPrefix + std::string(T_task_id);
  if (!db::CheckIdent(name)) return BadInput("task table name refused");
  return TaskDataTable(std::string(T_task_id), std::move(name));
}

// Gives a statement without conditions, for the caller to extend. The columns text goes in
// verbatim, so it must be column names fixed in code, not request text.
std::string TaskDataTable::Select(std::string_view columns) const {
  std::string sql = "SELECT ";
  sql.append(columns).append(" FROM `").append(name_).append("`");
  return sql;
}

// Stops after VALUES; the caller appends the placeholder groups, in the order of columns.
std::string TaskDataTable::InsertInto(std::string_view columns) const {
  std::string sql = "INSERT INTO `";
  sql.append(name_).append("` (").append(columns).append(") VALUES ");
  return sql;
}

// ---- The table itself

std::string TaskDataTable::CreateSql() const {
  // IF NOT EXISTS would keep an existing table with its rows, which is why Recreate drops first. A
  // new table gives its first row ID 5, and float(6, 1) keeps one decimal, so 21.46 is stored as
  // 21.5.
  return "CREATE TABLE IF NOT EXISTS `" + name_ +
         "` (   `ID` int(11) NOT NULL AUTO_INCREMENT,\t`t_sn` varchar(256) CHARACTER SET utf8mb4 COLLATE "
         "utf8mb4_general_ci NULL DEFAULT NULL,\t`t_id` int(11) NULL DEFAULT NULL,\t`t_t` float(6, 1) NULL "
         "DEFAULT NULL,\t`t_rh` float(6, 1) NULL DEFAULT NULL,\t`t_time` datetime(0) NULL DEFAULT NULL,\t"
         "PRIMARY KEY (`ID`) USING BTREE) ENGINE = InnoDB AUTO_INCREMENT = 5 CHARACTER SET = utf8mb4 "
         "COLLATE = utf8mb4_general_ci ROW_FORMAT = Dynamic;";
}

util::Status TaskDataTable::Recreate(db::Pool& pool) const {
  // A table left behind under this name (by a deleted task) is replaced by an empty one.
  db::Exec(pool, "DROP TABLE IF EXISTS `" + name_ + "`", {});
  // Row IDs start again at 5 in the new table, so entries kept from the former one would attach
  // themselves to unrelated readings.
  if (!ClearOrigins(pool)) logs::Println("CREATE_TaskData: origins of", id_, "not cleared");
  if (!db::Exec(pool, CreateSql(), {})) return WriteFailed(pool, "task table not created");
  return util::Ok();
}

util::Result<int64_t> TaskDataTable::CountRows(db::Target target) const {
  const auto n = db::QueryInt(target, "SELECT COUNT(*) FROM `" + name_ + "`", {});
  if (!n) return ReadFailed("rows not counted");
  return *n;
}

// ---- Extraction

util::Status TaskDataTable::CheckBounds(db::Conn& conn, const std::string& Time_start, const std::string& Time_end) const {
  // Compared with a DATETIME in an INSERT ... SELECT under strict mode, as each copy compares them
  // with the reading times; the condition is never true, so it inserts nothing.
  const std::string sql = "SET STATEMENT sql_mode = 'STRICT_ALL_TABLES' FOR INSERT INTO `" + name_ +
                          "` (`t_time`) SELECT NULL FROM DUAL WHERE (TIMESTAMP'2000-01-01 00:00:00' >= ?) + "
                          "(TIMESTAMP'2000-01-01 00:00:00' <= ?) < 0";
  // Each comparison gives 0 or 1, so the sum is not below 0 and no row is inserted; a sum also
  // needs both operands, where AND could stop at the first. SET STATEMENT is MariaDB syntax that
  // limits the strict mode to this one statement, leaving the connection's own mode as it was.
  if (!db::Exec(conn, sql, {Time_start, Time_end})) {
    // A lost connection says nothing about the bounds, so the input is blamed only while the
    // connection still works.
    if (conn.broken()) return WriteFailed(conn, "bounds not checked");
    return BadInput("bounds not readable as date-times");
  }
  return util::Ok();
}

util::Status TaskDataTable::MakeStaging(db::Conn& conn) const {
  // The names are fixed per task, so tables left by an interrupted run would make the CREATE or
  // the RENAME fail; both are dropped first. These table statements commit implicitly, so a
  // rollback does not undo them and DropStaging is the way back.
  const std::string staging = name_ + "_x", old = name_ + "_o";
  if (!db::Exec(conn, "DROP TABLE IF EXISTS `" + staging + "`, `" + old + "`", {}))
    return WriteFailed(conn, "leftovers not dropped");
  // The next ID the task table would give (its counter, which deleted rows above the largest ID
  // left in place too, or past that largest ID): the staging table starts there.
  const auto next_id = db::QueryInt(conn,
                                    "SELECT GREATEST(COALESCE((SELECT MAX(`ID`) FROM `" + name_ + "`), 0) + 1, "
                                    "COALESCE((SELECT `AUTO_INCREMENT` FROM information_schema.TABLES WHERE "
                                    "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?), 1))",
                                    {name_});
  // With a largest ID of 40 and a counter of 57 the answer is 57; with an empty table whose
  // counter is 5 it is 5. Reusing a lower ID could tie a new reading to an origin entry written
  // for a deleted one.
  if (!next_id) return ReadFailed("next row id not read");
  // LIKE copies columns and indexes but neither the rows nor the counter, hence the ALTER below. A
  // counter of 1 needs none, being where a new table starts anyway.
  if (!db::Exec(conn, "CREATE TABLE `" + staging + "` LIKE `" + name_ + "`", {}))
    return WriteFailed(conn, "staging table not made");
  // A table option takes no placeholder; the number is the server's own answer above.
  if (*next_id > 1 &&
      !db::Exec(conn, "ALTER TABLE `" + staging + "` AUTO_INCREMENT = " + std::to_string(*next_id), {}))
    return WriteFailed(conn, "staging ids not set");
  return util::Ok();
}

util::Status TaskDataTable::DropStaging(db::Conn& conn) const {
  // IF EXISTS lets this succeed when no staging table was made or when it has already been swapped
  // in.
  if (!db::Exec(conn, "DROP TABLE IF EXISTS `" + name_ + "_x`", {})) return WriteFailed(conn, "staging not dropped");
  return util::Ok();
}

util::Status TaskDataTable::SwapInStaging(db::Conn& conn) const {
  const std::string staging = name_ + "_x", old = name_ + "_o";
  // One RENAME with both pairs is atomic: other connections find either the old table or the new
  // one under the task's name, and a failure leaves both names as they were.
  if (!db::Exec(conn, "RENAME TABLE `" + name_ + "` TO `" + old + "`, `" + staging + "` TO `" + name_ + "`", {}))
    return WriteFailed(conn, "staging table not swapped in");
  // The new rows are already in place, so a failed drop does not fail the swap; the next
  // MakeStaging removes the leftover. Origin entries of the replaced rows stay until PruneOrigins
  // runs.
  db::Exec(conn, "DROP TABLE IF EXISTS `" + old + "`", {});
  return util::Ok();
}

util::Result<int64_t> TaskDataTable::CopyReadings(db::Conn& conn, bool into_staging, const std::string& Sn,
                                              int64_t T_id, const std::string& Time_start,
                                              const std::string& Time_end) const {
  const std::string table = into_staging ? name_ + "_x" : name_;
  // The table name derived from the serial number goes into SQL text, so a serial number that
  // yields no name, or one CheckIdent refuses, ends here as bad input.
  const auto source = device::DeviceDataTableName(Sn);
  if (!db::CheckIdent(table) || !source || !db::CheckIdent(*source)) {
    logs::Println("Import_TaskData: refused table name for", table, Sn);
    return BadInput("no reading table for the serial number");
  }
  // Copy and label in one statement: no row is ever left unlabelled for another copy to claim.
  const std::string sql = "INSERT INTO `" + table + "` (`t_sn`, `t_id`, `t_t`, `t_rh`, `t_time`) SELECT ?, ?, " +
                          "`t_t`, `t_rh`, `t_time` FROM `" + *source + "` WHERE `t_time` >= ? AND `t_time` <= ?";
  logs::Println(sql, Sn, T_id, Time_start, Time_end);
  // Both bounds are inclusive: copying 08:00 to 09:00 and then 09:00 to 10:00 takes a reading at
  // exactly 09:00 twice, as no unique key prevents it. Readings without a time match neither
  // bound. Copying nothing is a success with count 0.
  const auto r = db::Exec(conn, sql, {Sn, T_id, Time_start, Time_end});
  if (!r) return WriteFailed(conn, "readings not copied");
  return r->affected;
}

// ---- Reads

util::Result<TaskDataPage> TaskDataTable::ReadPage(db::Pool& pool, const std::string& SN, int64_t T_id,
                                               const std::string& Time_start_, const std::string& Time_end_,
                                               int64_t page, int64_t page_z) const {
  TaskDataPage out;
  std::string where;
  std::vector<db::Value> binds;
  // The count and the list share this condition and its binds, so the total covers the same filter
  // as the page.
  ListCondition(SN, T_id, Time_start_, Time_end_, where, binds);

  const std::string count_sql = "SELECT COUNT(`ID`) FROM `" + name_ + "`" + where;
  logs::Echo(count_sql + "\n");  // reads echo their statement (placeholders, not values)
  const auto total = db::QueryInt(pool, count_sql, binds);
  if (!total) return ReadFailed("rows not counted");
  // With nothing to list the second query is skipped and the empty page is returned as a success.
  if (*total <= 0) return out;

  // The ID settles the order of readings with equal times; without it, rows could repeat or go
  // missing between pages.
  std::string sql = RowSelect(name_, kWithSeconds) + where + " ORDER BY `t_time` DESC, `ID` DESC";
  if (page_z != kAllRows) {
    sql += " LIMIT ? OFFSET ?";
    // These binds go in after the count has run, since its statement has no placeholders for them.
    // Page 3 of 20 rows gives limit 20 and offset 40.
    binds.emplace_back(page_z);
    binds.emplace_back(http::PageArgs{page, page_z}.Offset());
  }
  logs::Echo(sql + "\n");
  const bool ok = db::Query(pool, sql, binds, [&](const db::Row& row) {
    out.list.push_back(FromRow(row));
    return true;
  });
  if (!ok) return ReadFailed("rows not read");
  out.total = *total;
  return out;
}

util::Status TaskDataTable::ForEachOfSerials(db::Pool& pool, const std::vector<std::string>& T_sn_list,
                                         const std::string& Time_start, const std::string& Time_end,
                                         const std::function<bool(const TaskData_&)>& on_row) const {
  // Runs one query per serial number in list order, so rows are newest first within a serial
  // number but not across the list. A serial number listed twice is delivered twice, and an empty
  // list succeeds without a query.
  bool go_on = true;
  for (const auto& sn : T_sn_list) {
    std::string where;
    std::vector<db::Value> binds;
    ListCondition(sn, kAnyId, Time_start, Time_end, where, binds);
    const std::string sql = RowSelect(name_, kWithSeconds) + where + " ORDER BY `t_time` DESC, `ID` DESC";
    logs::Echo(sql + "\n");
    const bool ok = db::Query(pool, sql, binds, [&](const db::Row& row) {
      // A false from on_row ends this query, and through go_on the outer loop as well. Stopping
      // early still returns Ok.
      go_on = on_row(FromRow(row));
      return go_on;
    });
    if (!ok) return ReadFailed("rows of a serial number not read");
    if (!go_on) break;
  }
  return util::Ok();
}

util::Status TaskDataTable::ForEachOfSeries(db::Pool& pool, const std::string& SN, int64_t T_id,
                                        const std::function<bool(const TaskData_&)>& on_row) const {
  // Oldest first, with times cut to the minute: readings at 07:08:09 and 07:08:50 carry the same
  // text but still arrive in their true order.
  const std::string sql =
      RowSelect(name_, kWithoutSeconds) + " WHERE `t_id` = ? AND `t_sn` = ? ORDER BY `t_time` ASC, `ID` ASC";
  logs::Echo(sql + "\n");
  if (!db::Query(pool, sql, {T_id, SN}, [&](const db::Row& row) { return on_row(FromRow(row)); }))
    return ReadFailed("rows of the series not read");
  return util::Ok();
}

util::Status TaskDataTable::ForEachOrdered(db::Pool& pool,
                                       const std::function<bool(const TaskDataSeriesRow&)>& on_row) const {
  // The last column is NULL when the serial number has as many bytes as characters, as "AB12"
  // does, and otherwise the hex of its collation weight, as for "é1" with 3 bytes and 2
  // characters. The collation ignores letter case, so rows of "ab1" and "AB1" under one member
  // number interleave by time.
  const std::string sql = std::string("SELECT `ID`, `t_sn`, `t_id`, DATE_FORMAT(`t_time`, '") + kWithoutSeconds +
                          "'), IF(LENGTH(`t_sn`) = CHAR_LENGTH(`t_sn`), NULL, HEX(WEIGHT_STRING(`t_sn`))) FROM `" +
                          name_ + "` ORDER BY `t_id`, `t_sn`, `t_time`, `ID`";
  logs::Echo(sql + "\n");
  // One object serves all rows, so each field is set or cleared every time; otherwise a NULL would
  // show the previous row's value. on_row must copy whatever it wants to keep.
  TaskDataSeriesRow r;
  const bool ok = db::Query(pool, sql, {}, [&](const db::Row& row) {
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
  if (!ok) return ReadFailed("ordered rows not read");
  return util::Ok();
}

util::Result<std::vector<TaskDataClass_>> TaskDataTable::ReadSeriesList(db::Pool& pool) const {
  std::vector<TaskDataClass_> out;
  // DISTINCT follows the column's collation, so serial numbers differing only in letter case come
  // back as one entry. A NULL leaves the field at its default, and the order within one t_id is
  // unspecified.
  const std::string sql = "SELECT DISTINCT t_sn,t_id FROM " + name_ + " ORDER BY t_id ";
  logs::Echo(sql + "\n");
  const bool ok = db::Query(pool, sql, {}, [&](const db::Row& row) {
    TaskDataClass_ c;
    if (row.values.size() >= 2) {
      if (row.values[0]) c.T_sn = *row.values[0];
      if (row.values[1]) c.T_id = static_cast<int32_t>(db::ParseInt64(*row.values[1]));
    }
    out.push_back(std::move(c));
    return true;
  });
  if (!ok) return ReadFailed("series not read");
  return out;
}

// ---- Writes

util::Result<int64_t> TaskDataTable::Insert(db::Target target, const TaskDataText& row) const {
  const std::string sql =
      "INSERT INTO `" + name_ + "` (`t_sn`, `t_id`, `t_t`, `t_rh`, `t_time`) VALUES (?, ?, ?, ?, ?)";
  logs::Echo(sql + "\n");
  // An empty T_time alone is turned into NULL; the other fields are bound as they come. No origin
  // entry is written here, but the returned ID is the key one would need.
  const auto r = db::Exec(target, sql, {row.T_sn, row.T_id, row.T_t, row.T_rh, TextOrNull(row.T_time)});
  if (!r) return WriteFailed(target, "row not inserted");
  return r->insert_id;
}

util::Status TaskDataTable::Update(db::Target target, const std::string& Id, const std::string& T_t,
                               const std::string& T_rh, const std::string& T_time) const {
  std::string sets;
  std::vector<db::Value> binds;
  // An empty value means the column keeps its content, so this method cannot clear one. With T_t
  // "21.5", T_rh empty and a time given, the SET part names t_t and t_time, and the row ID is
  // bound last to match the WHERE.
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
    return BadInput("nothing to set");
  }
  binds.emplace_back(Id);
  // The affected count is not looked at, so an ID without a row also ends in Ok.
  if (!db::Exec(target, "UPDATE `" + name_ + "` SET " + sets + " WHERE `ID` = ?", binds))
    return WriteFailed(target, "row not updated");
  return util::Ok();
}

util::Status TaskDataTable::DeleteRow(db::Conn& conn, const std::string& Id) const {
  const std::string sql = "DELETE FROM `" + name_ + "` WHERE `ID` = ?";
  logs::Println(sql, Id);
  if (!db::Exec(conn, sql, {Id})) return WriteFailed(conn, "row not deleted");
  // A failed drop leaves an entry without a row, which nothing reads: IDs are not given again
  // while the table lives, and the next extraction or member-number delete prunes it.
  if (const auto row = http::ParseInt(Id); row.ok && !DropOrigin(conn, row.value))
    logs::Println("Del_TaskData: origin of row", Id, "of", id_, "not dropped");
  // Also reached when no row had this ID. If Id does not parse as an integer, DropOrigin is not
  // called.
  return util::Ok();
}

// Id is here the member number held in t_id, not a row ID, so this removes that member's rows
// under every serial number.
util::Status TaskDataTable::DeleteMember(db::Conn& conn, const std::string& Id) const {
  const std::string sql = "DELETE FROM `" + name_ + "` WHERE `t_id` = ?";
  logs::Println(sql, Id);
  if (!db::Exec(conn, sql, {Id})) return WriteFailed(conn, "rows not deleted");
  // The entries of the rows just deleted, found as those without a row (any left by an earlier
  // failed drop go too); a failure leaves them, unread, as in DeleteRow.
  if (!PruneOrigins(conn)) logs::Println("Del_TaskData_t_id: origins of", id_, "not pruned");
  return util::Ok();
}

// ---- Origin entries

util::Result<OriginMap> TaskDataTable::ReadOrigins(db::Target target) const {
  OriginMap out;
  const bool ok = db::Query(target, kReadOriginsSql, {id_}, [&](const db::Row& row) {
    const auto& v = row.values;
    // Returning true moves on to the next entry; false would end the read and lose the rest. Rows
    // without a usable entry are simply absent from the map, which callers have to expect.
    if (v.size() < 2 || !v[0] || !v[1]) return true;
    if (const auto o = OriginFromCode(db::ParseInt64(*v[1]))) out[db::ParseInt64(*v[0])] = *o;
    return true;
  });
  if (!ok) {
    logs::Println("Read_TaskData_Origins: entries of", id_, "could not be read");
    return ReadFailed("origins not read");
  }
  return out;
}

util::Status TaskDataTable::SetOrigins(db::Conn& conn, const std::vector<int64_t>& ids, Origin o) const {
  // The entry is taken from the task's table: an ID without a row (an update of a missing row, a
  // row deleted meanwhile) gets none, so no entry waits for a later row to take its ID.
  const std::string head = "INSERT INTO `TaskDataOrigin` (`t_task_id`, `t_row`, `t_origin`) SELECT ?, `ID`, ? FROM `" +
                           name_ + "` WHERE `ID` IN (";
  const std::string tail = ") ON DUPLICATE KEY UPDATE `t_origin` = VALUES(`t_origin`)";
  // 2500 ids make three statements, of 1000, 1000 and 500; an empty list makes none and succeeds.
  // If a later statement fails, entries from earlier ones stay unless the caller rolls back its
  // transaction.
  for (size_t at = 0; at < ids.size(); at += kSetChunk) {
    const size_t end = std::min(ids.size(), at + kSetChunk);
    std::string sql = head;
    // The first two binds fill the SELECT list, task id then origin code, and the row IDs follow
    // for the IN list.
    std::vector<db::Value> binds{id_, int64_t{static_cast<int8_t>(o)}};
    binds.reserve(2 + end - at);
    for (size_t i = at; i < end; ++i) {
      sql += i == at ? "?" : ", ?";
      binds.emplace_back(ids[i]);
    }
    if (!db::Exec(conn, sql + tail, binds)) {
      logs::Println("Set_TaskData_Origin: entries of", id_, "not written as", OriginName(o));
      return WriteFailed(conn, "origins not written");
    }
  }
  return util::Ok();
}

util::Status TaskDataTable::ClearOrigins(db::Target target) const {
  // Having no entries to delete is a success too.
  if (!db::Exec(target, kClearOriginsSql, {id_})) return WriteFailed(target, "origins not cleared");
  return util::Ok();
}

util::Status TaskDataTable::DropOrigin(db::Target target, int64_t ID) const {
  if (!db::Exec(target, kDropOriginSql, {id_, ID})) return WriteFailed(target, "origin not dropped");
  return util::Ok();
}

util::Status TaskDataTable::PruneOrigins(db::Conn& conn) const {
  // The join leaves d.ID NULL for an entry whose reading is gone: with entries for rows 5, 6 and 7
  // and row 6 deleted, only the entry for 6 goes. The task id condition is essential, since other
  // tasks' entries in the shared table have no match in this data table either.
  const std::string sql = "DELETE o FROM `TaskDataOrigin` o LEFT JOIN `" + name_ +
                          "` d ON d.`ID` = o.`t_row` WHERE o.`t_task_id` = ? AND d.`ID` IS NULL";
  if (!db::Exec(conn, sql, {id_})) return WriteFailed(conn, "origins not pruned");
  return util::Ok();
}

}  // namespace task
