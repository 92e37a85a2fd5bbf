#pragma once
// The readings table of one task, "Z_TaskData_" + T_task_id, and the task's entries of the origin
// side table `TaskDataOrigin` (task/origin.h). A TaskDataTable is made once from a task id that can
// name a table (exactly 12 ASCII letters and digits, the form Add_Task draws) and is the only
// place that names the table in a statement: its own DDL (create, drop, the staging table of an
// extraction and its swap), the typed reads and writes of rows, the copy of a logger's readings
// and the origin entries. Every value is a bound parameter of a server-side prepared statement;
// only the table's own names are spliced, and they come from the id checked here.
//
// Failures come back as util::Result: kBadInput for an id that cannot name a table or a change
// with nothing to do, kConnection for a read the database did not answer (or a statement whose
// connection broke), kRefused for a write the database turned away.
//
// Statements are echoed before they run: the row reads and inserts on the standard output, the
// copies and deletes through the program's logger.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/mysql.h"
#include "task/origin.h"
#include "util/result.h"

namespace task {

inline constexpr const char* kTaskDataPrefix = "Z_TaskData_";

// page_z value that means "every matching row, no limit".
inline constexpr int64_t kAllRows = 9999;
// T_id value that means "every member number".
inline constexpr int64_t kAnyId = -1;

// One row as the reads return it. NULL columns read as 0 / "".
struct TaskData_ {
  int32_t ID = 0;
  std::string T_sn;
  int32_t T_id = 0;
  float T_t = 0;
  float T_rh = 0;
  std::string T_time;  // formatted by the database, see the reads
  bool T_t_null = false, T_rh_null = false;  // the reading's column was NULL (read as 0)
  bool T_id_null = false;                    // the member number was NULL (read as 0)
};

// One series.
struct TaskDataClass_ {
  std::string T_sn;
  int32_t T_id = 0;
};

struct TaskDataPage {
  std::vector<TaskData_> list;  // empty when nothing matched
  int64_t total = 0;            // rows matching, independent of paging
};

// One row of the ordered pass over a whole task table (the continuity check).
struct TaskDataSeriesRow {
  int64_t ID = 0;
  std::optional<std::string> T_sn;  // absent: NULL
  std::optional<int32_t> T_id;      // absent: NULL
  std::string T_time;               // "2022-3-05 08:07" (no seconds); "" for a row without a time
  // HEX(WEIGHT_STRING(t_sn)) under the column's collation, given only when T_sn holds a byte
  // outside ASCII (an ASCII serial's weights follow from its characters).
  std::optional<std::string> sn_weight;
};

// A reading as texts the database converts to the column types (an empty T_time stores NULL).
struct TaskDataText {
  std::string T_sn, T_id, T_t, T_rh, T_time;
};

class TaskDataTable {
 public:
  // True for exactly 12 ASCII letters and digits.
  static bool ValidId(std::string_view T_task_id);
  // The table of task T_task_id; kBadInput when the id cannot name one.
  static util::Result<TaskDataTable> For(std::string_view T_task_id);

  const std::string& task_id() const { return id_; }
  const std::string& name() const { return name_; }
  // "SELECT <columns> FROM `<name>`", for the reads that choose their own select list and
  // condition (statistics, series, calibration, the record digest, the sign-off reads).
  std::string Select(std::string_view columns) const;
  // "INSERT INTO `<name>` (<columns>) VALUES ", for a statement of many rows (the fill).
  std::string InsertInto(std::string_view columns) const;

  // ---- The table itself
  std::string CreateSql() const;
  // Drops the table when it exists and the task's origin entries (before the create, so no row of
  // the new table loses its own), then creates it empty (first row gets ID 5).
  util::Status Recreate(db::Pool& pool) const;
  util::Result<int64_t> CountRows(db::Target target) const;

  // ---- Extraction: a staging table of the same form that takes the table's place in one RENAME
  // Whether both bounds read as date-times where the copy compares them (see extract.cpp).
  util::Status CheckBounds(db::Conn& conn, const std::string& Time_start, const std::string& Time_end) const;
  // Drops any staging or swapped-out table left behind, then makes an empty staging table whose
  // IDs continue after the ones the table gave (its counter, or past its largest ID).
  util::Status MakeStaging(db::Conn& conn) const;
  util::Status DropStaging(db::Conn& conn) const;
  // The staging table takes the table's place; the old one is dropped.
  util::Status SwapInStaging(db::Conn& conn) const;
  // Copies the readings of logger Sn whose t_time lies in [Time_start, Time_end] into the table
  // (or its staging table), labelled with Sn and member number T_id, in one INSERT ... SELECT
  // inside the database. Answers the rows copied; kBadInput when Sn names no reading table.
  util::Result<int64_t> CopyReadings(db::Conn& conn, bool into_staging, const std::string& Sn, int64_t T_id,
                                     const std::string& Time_start, const std::string& Time_end) const;

  // ---- Reads
  // See task_data_model.h, Read_TaskData_ById_List.
  util::Result<TaskDataPage> ReadPage(db::Pool& pool, const std::string& SN, int64_t T_id,
                                      const std::string& Time_start_, const std::string& Time_end_, int64_t page,
                                      int64_t page_z) const;
  // See ForEach_TaskData: every row of each serial number, newest first, with seconds.
  util::Status ForEachOfSerials(db::Pool& pool, const std::vector<std::string>& T_sn_list,
                                const std::string& Time_start, const std::string& Time_end,
                                const std::function<bool(const TaskData_&)>& on_row) const;
  // The rows of series (SN, T_id), oldest first, without seconds.
  util::Status ForEachOfSeries(db::Pool& pool, const std::string& SN, int64_t T_id,
                               const std::function<bool(const TaskData_&)>& on_row) const;
  // Every row ordered by member number, serial number, time and ID (see ForEach_TaskData_Ordered).
  util::Status ForEachOrdered(db::Pool& pool, const std::function<bool(const TaskDataSeriesRow&)>& on_row) const;
  // The distinct (t_sn, t_id) pairs, by member number ascending.
  util::Result<std::vector<TaskDataClass_>> ReadSeriesList(db::Pool& pool) const;

  // ---- Writes
  // Inserts one row; answers its ID.
  util::Result<int64_t> Insert(db::Target target, const TaskDataText& row) const;
  // Sets t_t, t_rh and t_time of row Id, each only when its text is not empty; kBadInput when
  // there is nothing to set. An Id without a row succeeds.
  util::Status Update(db::Target target, const std::string& Id, const std::string& T_t, const std::string& T_rh,
                      const std::string& T_time) const;
  // Deletes row Id / every row of member number Id, with the origin entries of the rows deleted
  // (a failure there is logged only). Also done when nothing matched.
  util::Status DeleteRow(db::Conn& conn, const std::string& Id) const;
  util::Status DeleteMember(db::Conn& conn, const std::string& Id) const;

  // ---- Origin entries of the task (task/origin.h)
  util::Result<OriginMap> ReadOrigins(db::Target target) const;
  // Records rows `ids` the table holds as `o` (replacing earlier entries), on conn.
  util::Status SetOrigins(db::Conn& conn, const std::vector<int64_t>& ids, Origin o) const;
  util::Status ClearOrigins(db::Target target) const;
  util::Status DropOrigin(db::Target target, int64_t ID) const;
  // Drops every entry whose row the table no longer holds.
  util::Status PruneOrigins(db::Conn& conn) const;

 private:
  TaskDataTable(std::string id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}
  std::string id_, name_;
};

}  // namespace task
