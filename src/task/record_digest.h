#pragma once
// The record digest of a task: SHA-256 of one canonical text of everything a signature vouches
// for, so that a signature is bound to the data it was given on and cannot be carried over to
// another task or another state of the same task. Anyone can recompute it from the tables alone
// (README "Sign-off": the canonical form, with a short script in tests/task/record_digest.py).
//
// The canonical text is UTF-8, one record per line, each line ending in "\n" (the last one too),
// fields separated by "|". A text field is written with "\" as "\\", "|" as "\|", a line feed as
// "\n" and a carriage return as "\r"; a NULL column as "\N". Integers are plain decimals ("-" for
// negative ones, no leading zeros). Lines, in this order:
//
//   kem-record-v1
//   task|T_task_id|T_uuid|T_name|T_doc1|T_pdf1|T_doc2|T_pdf2|T_doc3|T_pdf3|Version
//   protocol|T_protocol                      (the stored text byte for byte; \N without a protocol)
//   reading|ID|t_sn|t_id|t_t|t_rh|t_time|origin      one per row of Z_TaskData_<id>, ascending ID
//   series|T_sn|T_id|N|T_n|T_min|T_max|T_sum|RH_n|RH_min|RH_max|RH_sum|Check
//   criterion|Key|Pass|Limit|Value            one per criterion, in the verdict's order
//   verdict|Verdict
//
// A reading's t_t and t_rh are the stored value times 10, rounded (tenths); t_time is
// "YYYY-MM-DD HH:MM:SS"; origin is "extracted", "filled", "entered" or "edited" (task/origin.h).
// series and criterion lines come from the statistics of the whole task against its stored
// protocol (Read_TaskData_Stats with no selection): one line per series (rows of one exact t_sn
// and t_id, NULL read as "" and 0) ordered by t_id, then t_sn byte by byte; N counts its rows, T_n
// and RH_n the rows with a value, the extremes and sums are in tenths (0 without a value) and
// Check is the continuity code the check gives the series (200, 201, 202). Pass is 1 or 0.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/mysql.h"
#include "task/origin.h"
#include "task/protocol.h"
#include "task/selection.h"
#include "util/wall_time.h"

namespace task {

class StatsRows;
class TaskDataTable;

inline constexpr const char* kRecordFormat = "kem-record-v1";

// Incremental SHA-256 (OpenSSL), for texts fed piece by piece. Not copyable.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view bytes);
  // 64 lower-case hex digits. Call once.
  std::string HexDigest();

 private:
  void* ctx_;  // EVP_MD_CTX
};

std::string Sha256Hex(std::string_view bytes);

// A text field as the canonical lines write it (escapes above); absent = NULL ("\N").
std::string CanonicalText(const std::optional<std::string>& text);

// Writes the canonical text of the task (version: its version number, task/signoff.h) line by
// line to sink, reading on target (a held lock's connection under the task lock, so nothing
// changes between the lines). False when the task row is missing, its id is not of the table form
// or a read failed (logged); sink may then have seen part of the text.
bool WriteCanonicalRecord(db::Target target, const std::string& T_task_id, int64_t version,
                          const std::function<void(std::string_view line)>& sink);

// SHA-256 of that text, as 64 lower-case hex digits; absent when it could not be written.
std::optional<std::string> RecordDigest(db::Target target, const std::string& T_task_id, int64_t version);

// The record digest from rows that were read for something else (an export), so that the task's
// table is read once for both: the rows handed over, then in one statement the rest of the table
// (the rows not handed over), written in ascending ID as WriteCanonicalRecord writes them, the
// statistics lines from the same rows. Equal to RecordDigest's while the table does not change in
// between (a row handed over twice counts once). Each row costs a small record while the rows
// come and one canonical line fed to the hash at Finish; rows handed over series by series, each
// series newest first (as the exports read them), are put in ID order without a sort. Not
// thread-safe.
//
//   RecordDigestOfRows digest;
//   if (!digest.Begin(pool, id, version)) ...;
//   for each row read: digest.Add(...);
//   const auto hex = digest.Finish(pool, selection, true, origins, &rows_for_the_statistics);
class RecordDigestOfRows {
 public:
  // Reads the task row and its stored protocol (the head of the text) on target. False when
  // WriteCanonicalRecord fails on them (no task, an id not of the table form, a stored protocol
  // that is not one, a failed read).
  bool Begin(db::Target target, const std::string& T_task_id, int64_t version);

  // One row of the task's table: its ID, serial number and member number (absent: NULL), the
  // readings in tenths (absent: NULL), its time as the reads format it ("2022-3-05 08:07:00",
  // month without or with its leading zero; "" for NULL) and as a wall-clock time, its origin.
  void Add(int64_t id, std::optional<std::string_view> T_sn, std::optional<int64_t> T_id, std::optional<int64_t> t10,
           std::optional<int64_t> h10, std::string_view time, std::optional<util::WallTime> at, Origin origin);

  // Reads the rest of the table with its origins in `origins` and answers the digest. With
  // `handed_over` every row of `selection` was handed over and the rest are the rows whose IDs
  // were not; without, none was and the whole table is read. `selected`, when given, receives
  // each row of `selection` once, in ascending ID (the statistics of what was read). Absent when
  // Begin failed, a read failed (logged) or the statistics could not be made. Call once.
  std::optional<std::string> Finish(db::Target target, const DataSelection& selection, bool handed_over,
                                    const OriginMap& origins, StatsRows* selected = nullptr);

 private:
  struct Reading {
    int64_t id = 0;
    int64_t at = 0;  // util::WallTime seconds, when has_at
    int32_t sn = -1;  // index into sns_; -1: NULL
    int32_t t_id = 0, t10 = 0, h10 = 0;
    bool has_at = false, has_t_id = false, has_t = false, has_h = false;
    bool selected = false;  // a row of the selection
    Origin origin = Origin::kExtracted;
    uint8_t time_n = 0;  // 0: NULL
    char time[19] = {};  // "YYYY-MM-DD HH:MM:SS"
  };
  int32_t SerialIndex(std::string_view T_sn);
  Reading& Append(std::vector<Reading>& to, int64_t id, std::optional<std::string_view> T_sn,
                  std::optional<int64_t> T_id, std::optional<int64_t> t10, std::optional<int64_t> h10,
                  std::string_view time, std::optional<util::WallTime> at, Origin origin);
  bool ReadRest(db::Target target, const TaskDataTable& table, const DataSelection& selection, bool handed_over,
                const OriginMap& origins);
  void AppendLine(const Reading& r);
  void WriteReadings(StatsRows& all, StatsRows* selected);

  Sha256 hash_;
  std::string T_task_id_;
  TaskProtocol protocol_;
  bool begun_ = false;
  std::vector<std::optional<std::string>> sns_;  // the serial numbers seen
  std::vector<std::string> sn_texts_;             // ... as the lines write them
  int32_t last_sn_ = -1;
  std::vector<Reading> rows_;  // handed over, then in ascending ID
  std::vector<Reading> rest_;  // read by Finish, in ascending ID
  std::string lines_;          // canonical lines not yet hashed
};

}  // namespace task
