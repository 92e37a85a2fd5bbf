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

#include "db/mysql.h"

namespace task {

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

}  // namespace task
