/*
 * Keeps each logger's readings in a MySQL table of its own. A table name cannot be bound as a
 * parameter, so the functions that run SQL first pass the serial number through
 * DeviceDataTableName and stop if it yields no name; dates and paging values are bound. The list
 * read counts the window, then fetches the page with the same condition, and ReadFailure sorts a
 * failed read into missing table or connection failure. No state is kept between calls.
 */
#include "device/device_data_model.h"

#include "db/mysql.h"
#include "db/table.h"
#include "http/reply.h"
#include "logs/println.h"
#include "util/json.h"
#include "util/time.h"

namespace device {
namespace {

// Column clauses of a reading table, in order; joined by "," and a TAB.
constexpr const char* kDeviceDataClauses[] = {
    "`ID` int(11) NOT NULL AUTO_INCREMENT",
    "`t_id` int(11) NULL DEFAULT NULL",
    "`t_t` float(6, 1) NULL DEFAULT NULL",
    "`t_rh` float(6, 1) NULL DEFAULT NULL",
    "`t_time` datetime(0) NULL DEFAULT NULL",
    "`create_time` datetime(0) NOT NULL DEFAULT CURRENT_TIMESTAMP(0)",
    "PRIMARY KEY (`ID`) USING BTREE",
};
// New tables number their rows from 5 (AUTO_INCREMENT = 5); readers of ID rely on it.
constexpr const char* kDeviceDataOptions =
    " ENGINE = InnoDB AUTO_INCREMENT = 5 CHARACTER SET = utf8mb4 COLLATE = utf8mb4_general_ci "
    "ROW_FORMAT = Dynamic;";

bool SerialNumberAllowed(const std::string& sn) {
  // An empty serial number would pass the loop below and leave the bare prefix as a table name.
  if (sn.empty()) return false;
  for (const char c : sn) {
    // Explicit ASCII ranges keep the test independent of the locale and refuse the bytes of
    // non-ASCII text. The backtick is excluded too, so a name cannot end the quoted identifier it
    // is spliced into.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The failure of a read of reading table `table`: kNotFound when the table is not there (the
// collection service has not made it), else kConnection. Asked only once a read has failed.
util::Failed ReadFailure(db::Pool& pool, const std::string& table) {
  const auto n = db::QueryInt(pool,
                              "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() "
                              "AND table_name = ?",
                              {table});
  // An absent n means this lookup failed as well; like a count of 1, it is answered as
  // kConnection.
  if (n && *n == 0) return util::Fail(util::Failure::kNotFound, "no reading table");
  return util::Fail(util::Failure::kConnection, "readings not read");
}

}  // namespace

std::optional<std::string> DeviceDataTableName(const std::string& T_sn) {
  if (!SerialNumberAllowed(T_sn)) return std::nullopt;
  // The prefix takes 13 characters, which leaves 51 for the serial number under the 64-character
  // limit.
  std::string name = kDeviceDataPrefix + T_sn;
  if (!db::CheckIdent(name)) return std::nullopt;  // longer than MySQL's identifier limit
  return name;
}

std::optional<std::string> DeviceDataCreateSql(const std::string& T_sn) {
  const auto table = DeviceDataTableName(T_sn);
  if (!table) return std::nullopt;
  std::string sql = "CREATE TABLE IF NOT EXISTS `" + *table + "` (   ";
  bool first = true;
  for (const char* clause : kDeviceDataClauses) {
    if (!first) sql += ",\t";
    sql += clause;
    first = false;
  }
  sql += ")";
  sql += kDeviceDataOptions;
  return sql;
}

util::Status CREATE_DeviceData(db::Pool& pool, const std::string& SN) {
  const auto sql = DeviceDataCreateSql(SN);
  if (!sql) {
    logs::Println("CREATE_DeviceData: serial number not usable as a table name:", SN);
    return util::Fail(util::Failure::kBadInput, "serial number names no table");
  }
  if (!db::Exec(pool, *sql, {})) return util::Fail(util::Failure::kRefused, "reading table not created");
  return util::Ok();
}

util::Json ToJson(const DeviceData_& r) {
  util::Json j = util::Json::object();
  j["T_id"] = r.T_id;
  j["T_t"] = util::Float32(r.T_t);
  j["T_rh"] = util::Float32(r.T_rh);
  j["T_time"] = r.T_time;
  return j;
}

util::Json ListJson(const std::vector<DeviceData_>& rows) {
  if (rows.empty()) return nullptr;
  util::Json a = util::Json::array();
  for (const auto& r : rows) a.push_back(ToJson(r));
  return a;
}

util::Result<DeviceDataPage> Read_DeviceSensorData_List(db::Pool& pool, const std::string& SN,
                                                        const std::string& Time_start_, const std::string& Time_end_,
                                                        int64_t page, int64_t page_z) {
  DeviceDataPage out;
  const auto table = DeviceDataTableName(SN);
  if (!table) return util::Fail(util::Failure::kNotFound, "serial number names no table");

  // The table is aliased so that ORDER BY sorts by the datetime column, not by the formatted
  // text of the same name in the select list.
  std::string where;
  std::vector<db::Value> binds;
  // One usable bound alone does not narrow the list: a start with an empty end reads the whole
  // table.
  if (util::UsableTimeBound(Time_start_) && util::UsableTimeBound(Time_end_)) {
    where = " WHERE d.t_time >= ? AND d.t_time <= ?";
    // The order must follow the ? marks: start, end, then the limit and offset appended below for
    // the page statement, which reuses this vector after the count has run.
    binds = {Time_start_, Time_end_};
  }

  const std::string count_sql = "SELECT COUNT(d.ID) FROM `" + *table + "` AS d" + where;
  logs::Echo(std::string(count_sql.c_str()) + "\n");
  const auto total = db::QueryInt(pool, count_sql, binds);
  if (!total) return ReadFailure(pool, *table);

  // ID breaks ties between readings with the same t_time; without it their order would be
  // undefined and a row could repeat or go missing from one page to the next.
  std::string page_sql =
      "SELECT d.t_id AS t_id, d.t_t AS t_t, d.t_rh AS t_rh, "
      "DATE_FORMAT(d.t_time, '%Y-%c-%d %H:%i:%s') AS t_time FROM `" +
      *table + "` AS d" + where + " ORDER BY d.t_time DESC, d.ID DESC";
  // With kAllRows the page number is ignored too. Otherwise page 3 of 20 rows binds LIMIT 20
  // OFFSET 40.
  if (page_z != kAllRows) {
    page_sql += " LIMIT ? OFFSET ?";
    binds.push_back(int64_t{page_z});
    binds.push_back(int64_t{http::PageArgs{page, page_z}.Offset()});
  }
  logs::Echo(std::string(page_sql.c_str()) + "\n");
  const bool ok = db::Query(pool, page_sql, binds, [&](const db::Row& row) {
    DeviceData_ r;
    // A column that is not in the row or is NULL leaves the member at its default 0.
    if (const auto* v = row.Find("t_id"); v && *v) r.T_id = static_cast<int32_t>(db::ParseInt64(**v));
    if (const auto* v = row.Find("t_t"); v && *v) r.T_t = db::ParseFloat32(**v);
    if (const auto* v = row.Find("t_rh"); v && *v) r.T_rh = db::ParseFloat32(**v);
    r.T_time = row.Text("t_time");
    out.list.push_back(std::move(r));
    return true;
  });
  if (!ok) return ReadFailure(pool, *table);
  out.total = *total;
  return out;
}

util::Result<int64_t> Read_DeviceSensorData_List_z(db::Pool& pool, const std::string& SN,
                                                   const std::string& Time_start_) {
  const auto table = DeviceDataTableName(SN);
  if (!table) return util::Fail(util::Failure::kNotFound, "serial number names no table");
  std::string sql = "SELECT COUNT(ID) FROM `" + *table + "`";
  std::vector<db::Value> binds;
  // Here a start alone does filter, unlike in the list read, which needs both bounds.
  if (util::UsableTimeBound(Time_start_)) {
    sql += " WHERE t_time >= ?";
    binds.push_back(Time_start_);
  }
  logs::Echo(std::string(sql.c_str()) + "\n");
  const auto n = db::QueryInt(pool, sql, binds);
  if (!n) return ReadFailure(pool, *table);
  return *n;
}

}  // namespace device
