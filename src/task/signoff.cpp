/*
 * Keeps the signatures and the audit trail of a task as two hash chains in the database, with one
 * state row per task holding the version, the frozen flag and the head and length of each chain. A
 * change opens a TaskChange, checks its gate, then writes between Begin and Commit, and Audit
 * appends the trail entry in the same transaction. Sign_Task adds a link, and an approval freezes
 * the task; Reopen_Task voids the valid signatures and raises the version. Verification rebuilds
 * each link from the stored rows and compares the end of the chain with the state row.
 */
#include "task/signoff.h"

#include <algorithm>

#include "db/table.h"
#include "http/outcomes.h"
#include "logs/println.h"
#include "task/extract.h"
#include "task/record_digest.h"
#include "task/task_data_model.h"
#include "task/task_table.h"
#include "util/json.h"

namespace task {
namespace {

// Keyed by task and position: a task's rows are one range of the primary key, and a second row
// for one position (a fork of the chain) cannot be stored anywhere in a cluster.
constexpr const char* kCreateStateSql =
    "CREATE TABLE IF NOT EXISTS `TaskSignState` ("
    "`t_task_id` varchar(16) CHARACTER SET ascii COLLATE ascii_bin NOT NULL, "
    "`t_version` bigint NOT NULL DEFAULT 1, "
    "`t_approved` tinyint NOT NULL DEFAULT 0, "
    "`t_sign_head` varchar(64) CHARACTER SET ascii NOT NULL DEFAULT '', "
    "`t_sign_n` bigint NOT NULL DEFAULT 0, "
    "`t_audit_head` varchar(64) CHARACTER SET ascii NOT NULL DEFAULT '', "
    "`t_audit_n` bigint NOT NULL DEFAULT 0, "
    "PRIMARY KEY (`t_task_id`)) ENGINE=InnoDB";
// t_self is the digest over SignatureLine, and t_prev repeats the t_self of the row before. The
// t_void columns lie outside that digest, so a reopening can set them without breaking the chain.
constexpr const char* kCreateSignSql =
    "CREATE TABLE IF NOT EXISTS `TaskSign` ("
    "`t_task_id` varchar(16) CHARACTER SET ascii COLLATE ascii_bin NOT NULL, "
    "`t_seq` bigint NOT NULL, "
    "`t_version` bigint NOT NULL, "
    "`t_meaning` varchar(16) NOT NULL, "
    "`t_uuid` varchar(256) NOT NULL, "
    "`t_user` varchar(256) NOT NULL, "
    "`t_name` varchar(256) NOT NULL, "
    "`t_time` datetime NOT NULL, "
    "`t_comment` text NOT NULL, "
    "`t_digest` varchar(64) CHARACTER SET ascii NOT NULL, "
    "`t_prev` varchar(64) CHARACTER SET ascii NOT NULL, "
    "`t_self` varchar(64) CHARACTER SET ascii NOT NULL, "
    "`t_void` tinyint NOT NULL DEFAULT 0, "
    "`t_void_reason` text NOT NULL DEFAULT '', "
    "`t_void_time` datetime NULL DEFAULT NULL, "
    "PRIMARY KEY (`t_task_id`, `t_seq`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";
// t_old and t_new are text, not JSON columns: t_digest covers the dumped JSON as written, and
// Verify_TaskAudit hashes what it reads back, so the text must come back unchanged.
constexpr const char* kCreateAuditSql =
    "CREATE TABLE IF NOT EXISTS `TaskAudit` ("
    "`t_task_id` varchar(16) CHARACTER SET ascii COLLATE ascii_bin NOT NULL, "
    "`t_seq` bigint NOT NULL, "
    "`t_time` datetime NOT NULL, "
    "`t_uuid` varchar(256) NOT NULL, "
    "`t_user` varchar(256) NOT NULL, "
    "`t_name` varchar(256) NOT NULL, "
    "`t_action` varchar(64) NOT NULL, "
    "`t_row` varchar(32) CHARACTER SET ascii NOT NULL DEFAULT '', "
    "`t_old` longtext NOT NULL, "
    "`t_new` longtext NOT NULL, "
    "`t_reason` text NOT NULL, "
    "`t_prev` varchar(64) CHARACTER SET ascii NOT NULL, "
    "`t_digest` varchar(64) CHARACTER SET ascii NOT NULL, "
    "PRIMARY KEY (`t_task_id`, `t_seq`)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";

// IGNORE leaves an existing row as it is; a new one starts from the column defaults: version 1,
// not approved, both chains empty.
constexpr const char* kEnsureStateSql = "INSERT IGNORE INTO `TaskSignState` (`t_task_id`) VALUES (?)";
constexpr const char* kStateSql =
    "SELECT `t_version`, `t_approved`, `t_sign_head`, `t_sign_n`, `t_audit_head`, `t_audit_n` FROM `TaskSignState` "
    "WHERE `t_task_id` = ?";
// The order by t_seq is part of the check: VerifyWith counts positions from 1 and links each row
// to the one before it.
constexpr const char* kSignListSql =
    "SELECT `t_seq`, `t_version`, `t_meaning`, `t_uuid`, `t_user`, `t_name`, `t_time`, `t_comment`, `t_digest`, "
    "`t_prev`, `t_self`, `t_void`, `t_void_reason` FROM `TaskSign` WHERE `t_task_id` = ? ORDER BY `t_seq`";
constexpr const char* kSignInsertSql =
    "INSERT INTO `TaskSign` (`t_task_id`, `t_seq`, `t_version`, `t_meaning`, `t_uuid`, `t_user`, `t_name`, `t_time`, "
    "`t_comment`, `t_digest`, `t_prev`, `t_self`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kSignHeadSql =
    "UPDATE `TaskSignState` SET `t_sign_head` = ?, `t_sign_n` = ?, `t_approved` = ? WHERE `t_task_id` = ?";
// Only rows still valid are touched, so signatures voided by an earlier reopening keep their own
// reason and time.
constexpr const char* kVoidSql =
    "UPDATE `TaskSign` SET `t_void` = 1, `t_void_reason` = ?, `t_void_time` = ? WHERE `t_task_id` = ? AND `t_void` = 0";
constexpr const char* kReopenStateSql =
    "UPDATE `TaskSignState` SET `t_version` = `t_version` + 1, `t_approved` = 0 WHERE `t_task_id` = ?";
constexpr const char* kAuditInsertSql =
    "INSERT INTO `TaskAudit` (`t_task_id`, `t_seq`, `t_time`, `t_uuid`, `t_user`, `t_name`, `t_action`, `t_row`, "
    "`t_old`, `t_new`, `t_reason`, `t_prev`, `t_digest`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kAuditHeadSql =
    "UPDATE `TaskSignState` SET `t_audit_head` = ?, `t_audit_n` = ? WHERE `t_task_id` = ?";
// AuditOf reads these columns by position. Read_TaskAudit_List looks for the ORDER BY text
// literally to swap in a descending page, so both must be edited together; replace throws when the
// text is not found.
constexpr const char* kAuditColumns =
    "SELECT `t_seq`, `t_time`, `t_uuid`, `t_user`, `t_name`, `t_action`, `t_row`, `t_old`, `t_new`, `t_reason`, "
    "`t_prev`, `t_digest` FROM `TaskAudit` WHERE `t_task_id` = ? ORDER BY `t_seq`";
constexpr const char* kReadingColumns =
    "`ID`, `t_sn`, `t_id`, `t_t`, `t_rh`, DATE_FORMAT(`t_time`, '%Y-%m-%d %H:%i:%s')";

// Row IDs per statement when readings are read back by ID.
constexpr size_t kIdChunk = 1000;

std::string Text(const db::Row& row, size_t i) { return i < row.values.size() ? row.values[i].value_or("") : ""; }
int64_t Int(const db::Row& row, size_t i) { return db::ParseInt64(Text(row, i)); }

// Now to the whole second: what a DATETIME column keeps, so a digest taken of it recomputes.
std::string NowText() { return util::Time::FromUnixSeconds(util::Time::Now().UnixSeconds()).Sql(); }

util::Json TimeJson(const std::string& sql_text) {
  const auto t = util::Time::ParseSql(sql_text);
  return t ? util::Json(t->Rfc3339()) : util::Json(nullptr);
}

// Expects the six columns of kReadingColumns; callers check the count first. NULL stays null in
// the JSON instead of turning into 0 or an empty string. T_time is the text DATE_FORMAT gave,
// unlike the RFC 3339 times of TimeJson.
util::Json ReadingJson(const db::Row& row, bool with_id) {
  util::Json j = util::Json::object();
  if (with_id) j["ID"] = Int(row, 0);
  j["T_sn"] = row.values[1] ? util::Json(*row.values[1]) : util::Json(nullptr);
  j["T_id"] = row.values[2] ? util::Json(db::ParseInt64(*row.values[2])) : util::Json(nullptr);
  j["T_t"] = row.values[3] ? util::Float32(db::ParseFloat32(*row.values[3])) : util::Json(nullptr);
  j["T_rh"] = row.values[4] ? util::Float32(db::ParseFloat32(*row.values[4])) : util::Json(nullptr);
  j["T_time"] = row.values[5] ? util::Json(*row.values[5]) : util::Json(nullptr);
  return j;
}

bool EnsureState(db::Conn& conn, const std::string& T_task_id) {
  return db::Exec(conn, kEnsureStateSql, {T_task_id}).has_value();
}

// The state row read for update inside the caller's transaction (made first when missing).
std::optional<SignState> LockState(db::Conn& conn, const std::string& T_task_id) {
  // The row must exist before it is read: FOR UPDATE on a missing row would leave no state to
  // return and no counters for the later UPDATE statements to change.
  if (!EnsureState(conn, T_task_id)) return std::nullopt;
  std::optional<SignState> out;
  const bool ok = db::Query(conn, std::string(kStateSql) + " FOR UPDATE", {T_task_id}, [&](const db::Row& row) {
    out = SignState{Int(row, 0), Int(row, 1) != 0, Text(row, 2), Int(row, 3), Text(row, 4), Int(row, 5)};
    return false;
  });
  if (!ok) return std::nullopt;
  return out;
}

bool SameAccount(const Signature& s, const Actor& a) { return s.T_uuid == a.T_uuid; }

}  // namespace

bool Create_SignOffTables(db::Pool& pool) {
  bool ok = true;
  for (const char* sql : {kCreateStateSql, kCreateSignSql, kCreateAuditSql}) {
    logs::EchoNow(std::string(sql) + "\n");
    // Exec stands left of ok, so the remaining tables are still tried after one has failed.
    ok = db::Exec(pool, sql, {}).has_value() && ok;
  }
  return ok;
}

const std::vector<std::string>& SignOffTableNames() {
  static const std::vector<std::string> names = {"TaskSignState", "TaskSign", "TaskAudit"};
  return names;
}

// Plain read without a row lock and without making the row: a task that has none gets a default
// SignState, while absent means the query failed.
std::optional<SignState> Read_SignState(db::Target target, const std::string& T_task_id) {
  SignState out;
  const bool ok = db::Query(target, kStateSql, {T_task_id}, [&](const db::Row& row) {
    out = SignState{Int(row, 0), Int(row, 1) != 0, Text(row, 2), Int(row, 3), Text(row, 4), Int(row, 5)};
    return false;
  });
  if (!ok) {
    logs::Println("Read_SignState: state of", T_task_id, "could not be read");
    return std::nullopt;
  }
  return out;
}

// Self is the hash of this line, so changing a field, its order or a separator would make the
// stored signatures fail VerifyWith. Prev is part of it, which ties each signature to the ones
// before.
std::string SignatureLine(const std::string& T_task_id, const Signature& s) {
  return "sign|" + CanonicalText(T_task_id) + "|" + std::to_string(s.Seq) + "|" + std::to_string(s.Version) + "|" +
         CanonicalText(s.Meaning) + "|" + CanonicalText(s.T_uuid) + "|" + CanonicalText(s.User) + "|" +
         CanonicalText(s.Name) + "|" + CanonicalText(s.Time) + "|" + CanonicalText(s.Comment) + "|" +
         CanonicalText(s.Digest) + "|" + CanonicalText(s.Prev) + "\n";
}

std::optional<std::vector<Signature>> Read_TaskSign_List(db::Target target, const std::string& T_task_id) {
  std::vector<Signature> out;
  const bool ok = db::Query(target, kSignListSql, {T_task_id}, [&](const db::Row& row) {
    Signature s;
    s.Seq = Int(row, 0);
    s.Version = Int(row, 1);
    s.Meaning = Text(row, 2);
    s.T_uuid = Text(row, 3);
    s.User = Text(row, 4);
    s.Name = Text(row, 5);
    s.Time = Text(row, 6);
    s.Comment = Text(row, 7);
    s.Digest = Text(row, 8);
    s.Prev = Text(row, 9);
    s.Self = Text(row, 10);
    s.Void = Int(row, 11) != 0;
    s.Void_reason = Text(row, 12);
    out.push_back(std::move(s));
    return true;
  });
  if (!ok) {
    logs::Println("Read_TaskSign_List: signatures of", T_task_id, "could not be read");
    return std::nullopt;
  }
  return out;
}

util::Json SignatureJson(const Signature& s) {
  util::Json j = util::Json::object();
  j["Meaning"] = s.Meaning;
  j["Name"] = s.Name;
  j["User"] = s.User;
  j["Time"] = TimeJson(s.Time);
  j["Comment"] = s.Comment;
  j["Digest"] = s.Digest;
  j["Void"] = s.Void;
  j["Void_reason"] = s.Void_reason;
  return j;
}

// Absent has two meanings that failed tells apart: true for an id that names no table or a query
// that failed, false when no reading has this ID.
std::optional<util::Json> Read_ReadingValues(db::Conn& conn, const std::string& T_task_id, int64_t ID, bool with_id,
                                             bool* failed) {
  *failed = false;
  const auto table = TaskDataTable::For(T_task_id);
  if (!table) {
    *failed = true;
    return std::nullopt;
  }
  std::optional<util::Json> out;
  if (!db::Query(conn, table->Select(kReadingColumns) + " WHERE `ID` = ?", {ID}, [&](const db::Row& row) {
        if (row.values.size() >= 6) out = ReadingJson(row, with_id);
        return false;
      })) {
    *failed = true;
    return std::nullopt;
  }
  return out;
}

std::optional<util::Json> Read_ReadingsByIds(db::Conn& conn, const std::string& T_task_id,
                                             const std::vector<int64_t>& ids) {
  const auto table = TaskDataTable::For(T_task_id);
  if (!table) return std::nullopt;
  util::Json arr = util::Json::array();
  // 2500 IDs go out as statements of 1000, 1000 and 500. Rows are ordered by ID within one
  // statement only, so the whole array ascends when ids does. An ID without a row is left out
  // silently, and no IDs at all give an empty array without a query.
  for (size_t at = 0; at < ids.size(); at += kIdChunk) {
    const size_t end = std::min(ids.size(), at + kIdChunk);
    std::string sql = table->Select(kReadingColumns) + " WHERE `ID` IN (";
    std::vector<db::Value> binds;
    for (size_t i = at; i < end; ++i) {
      sql += i == at ? "?" : ", ?";
      binds.emplace_back(ids[i]);
    }
    if (!db::Query(conn, sql + ") ORDER BY `ID`", binds, [&](const db::Row& row) {
          if (row.values.size() >= 6) arr.push_back(ReadingJson(row, true));
          return true;
        }))
      return std::nullopt;
  }
  return arr;
}

std::optional<util::Json> Read_MemberReadings(db::Conn& conn, const std::string& T_task_id, int64_t t_id) {
  const auto table = TaskDataTable::For(T_task_id);
  if (!table) return std::nullopt;
  util::Json arr = util::Json::array();
  if (!db::Query(conn, table->Select(kReadingColumns) + " WHERE `t_id` = ? ORDER BY `ID`", {t_id}, [&](const db::Row& row) {
        if (row.values.size() >= 6) arr.push_back(ReadingJson(row, true));
        return true;
      }))
    return std::nullopt;
  return arr;
}

// ---- The lock of one change ----

TaskChange::TaskChange(db::Pool& pool, const TaskLocks& locks, std::string T_task_id, std::string Reason,
                       Actor actor, std::chrono::milliseconds wait, Mode mode)
    : pool_(pool), T_task_id_(std::move(T_task_id)), reason_(std::move(Reason)), actor_(std::move(actor)) {
  // The lock is taken before anything is read, so another TaskChange on this task cannot alter the
  // state and signatures below until the destructor releases it. The reads use the lock's own
  // connection.
  lock_ = std::make_unique<db::NamedLock>(locks.locks, pool_.Acquire(), ChangeLockName(locks.database, T_task_id_), wait);
  if (!lock_->held()) {
    gate_ = lock_->state() == db::NamedLock::State::Busy ? Gate::kBusy : Gate::kFailed;
    return;
  }
  const auto state = Read_SignState(lock_->conn(), T_task_id_);
  const auto signatures = Read_TaskSign_List(lock_->conn(), T_task_id_);
  if (!state || !signatures) return;  // kFailed
  state_ = *state;
  for (const auto& s : *signatures)
    if (!s.Void) valid_.push_back(s);
  gate_ = Gate::kOpen;
  // Reopening is meant for a frozen task, so it skips the checks below; Reopen_Task itself refuses
  // a task that is not approved.
  if (mode == Mode::kReopen) return;
  // An approved task is frozen for changes and signatures alike. Otherwise a change to a task with
  // at least one valid signature needs a reason, while signing does not: Sign_Task passes an empty
  // one.
  if (state_.Approved) gate_ = Gate::kFrozen;
  else if (mode == Mode::kChange && !valid_.empty() && reason_.empty()) gate_ = Gate::kNoReason;
}

TaskChange::~TaskChange() {
  tx_.reset();  // rolled back unless committed, before the lock's release
  lock_.reset();
}

// Opens the transaction that later statements on conn() and Audit join. On failure tx_ is empty
// again, so the caller has to stop here: Audit would otherwise open and commit one of its own.
bool TaskChange::Begin() {
  tx_ = std::make_unique<db::Transaction>(conn());
  if (!tx_->ok()) {
    logs::Println("TaskChange: no transaction for", T_task_id_, tx_->error());
    tx_.reset();
    return false;
  }
  return true;
}

bool TaskChange::Commit() {
  // Nothing was begun, so nothing is pending; Audit has committed its entry itself in that case.
  if (!tx_) return true;
  const bool ok = tx_->Commit();
  if (!ok) logs::Println("TaskChange: commit failed for", T_task_id_, tx_->error());
  tx_.reset();
  return ok;
}

bool TaskChange::Audit(AuditEntry entry) {
  if (entry.Reason.empty()) entry.Reason = reason_;
  // Between Begin and Commit the entry stands or falls with the change it describes. Without them
  // it gets a transaction here, because Append_TaskAudit holds a row lock across its read, insert
  // and head update.
  if (tx_) return Append_TaskAudit(conn(), T_task_id_, actor_, entry);
  db::Transaction tx(conn());
  if (!tx.ok() || !Append_TaskAudit(conn(), T_task_id_, actor_, entry)) {
    logs::Println("TaskChange: audit entry", entry.Action, "of", T_task_id_, "not written");
    return false;
  }
  return tx.Commit();
}

// Covers each field that AuditOf fills except Digest, which is the hash of this line.
// Append_TaskAudit and Verify_TaskAudit must build it identically, so a change here invalidates
// trails already stored.
std::string AuditLine(const std::string& T_task_id, const AuditRecord& r) {
  return "audit|" + CanonicalText(T_task_id) + "|" + std::to_string(r.Seq) + "|" + CanonicalText(r.Time) + "|" +
         CanonicalText(r.T_uuid) + "|" + CanonicalText(r.User) + "|" + CanonicalText(r.Name) + "|" +
         CanonicalText(r.Action) + "|" + CanonicalText(r.Row) + "|" + CanonicalText(r.Old) + "|" +
         CanonicalText(r.New) + "|" + CanonicalText(r.Reason) + "|" + CanonicalText(r.Prev) + "\n";
}

bool Append_TaskAudit(db::Conn& conn, const std::string& T_task_id, const Actor& actor, const AuditEntry& entry) {
  // Needs an open transaction on conn: the state row stays locked until it ends, so two writers
  // cannot both take the same next position.
  const auto state = LockState(conn, T_task_id);
  if (!state) {
    logs::Println("Append_TaskAudit: state of", T_task_id, "could not be read");
    return false;
  }
  AuditRecord r;
  // With Audit_n 4 the entry becomes number 5, and its Prev is the digest of number 4. The first
  // entry gets number 1 and an empty Prev. The head update below then stores this entry's digest
  // and 5.
  r.Seq = state->Audit_n + 1;
  r.Time = NowText();
  r.T_uuid = actor.T_uuid;
  r.User = actor.T_user;
  r.Name = actor.T_name;
  r.Action = entry.Action;
  r.Row = entry.Row ? std::to_string(*entry.Row) : "";
  r.Old = util::DumpJson(entry.Old);
  r.New = util::DumpJson(entry.New);
  r.Reason = entry.Reason;
  r.Prev = state->Audit_head;
  r.Digest = Sha256Hex(AuditLine(T_task_id, r));
  if (!db::Exec(conn, kAuditInsertSql,
                {T_task_id, r.Seq, r.Time, r.T_uuid, r.User, r.Name, r.Action, r.Row, r.Old, r.New, r.Reason, r.Prev,
                 r.Digest}) ||
      !db::Exec(conn, kAuditHeadSql, {r.Digest, r.Seq, T_task_id})) {
    logs::Println("Append_TaskAudit: entry", r.Seq, "of", T_task_id, "not written");
    return false;
  }
  return true;
}

// ---- Signatures ----

http::Outcome SignAnswer(SignOutcome o) {
  switch (o) {
    case SignOutcome::kDone: return http::outcome::kOk;
    case SignOutcome::kBadMeaning: return http::outcome::kBadMeaning;
    case SignOutcome::kOwnerOnly: return http::outcome::kOwnerOnly;
    case SignOutcome::kAdminOnly: return http::outcome::kAdminOnly;
    case SignOutcome::kFrozen: return http::outcome::kFrozen;
    case SignOutcome::kNeedPrepared: return http::outcome::kNeedPrepared;
    case SignOutcome::kNeedReviewed: return http::outcome::kNeedReviewed;
    case SignOutcome::kAlreadyPrepared: return http::outcome::kAlreadyPrepared;
    case SignOutcome::kSameAccount: return http::outcome::kSameAccount;
    case SignOutcome::kBusy: return http::outcome::kBusy;
    case SignOutcome::kFailed: return http::outcome::kSignFailed;
  }
  return http::outcome::kSignFailed;
}

// Says only whether this account may give this kind of signature; the order of signatures and the
// state of the task are left to Sign_Task, which does not look at roles.
SignOutcome SignRole(const std::string& task_owner, const Actor& actor, const std::string& meaning) {
  if (meaning == kMeaningPrepared) {
    // The owner prepares; an owner-less task is prepared by an administrator.
    if (task_owner.empty()) return actor.admin ? SignOutcome::kDone : SignOutcome::kOwnerOnly;
    // An administrator is turned away even when the uuid matches, so preparing an owned task is
    // left to an owner without that role.
    return !actor.admin && actor.T_uuid == task_owner ? SignOutcome::kDone : SignOutcome::kOwnerOnly;
  }
  if (meaning == kMeaningReviewed || meaning == kMeaningApproved)
    return actor.admin ? SignOutcome::kDone : SignOutcome::kAdminOnly;
  return SignOutcome::kBadMeaning;
}

SignOutcome Sign_Task(db::Pool& pool, const TaskLocks& locks, const std::string& T_task_id, const Actor& actor,
                      const std::string& meaning, const std::string& comment, Signature* out) {
  TaskChange change(pool, locks, T_task_id, "", actor, std::chrono::seconds(kTaskChangeLockWaitSeconds),
                    TaskChange::Mode::kSign);
  switch (change.gate()) {
    case TaskChange::Gate::kOpen: break;
    case TaskChange::Gate::kFrozen: return SignOutcome::kFrozen;
    case TaskChange::Gate::kBusy: return SignOutcome::kBusy;
    case TaskChange::Gate::kNoReason:
    case TaskChange::Gate::kFailed: return SignOutcome::kFailed;
  }
  const auto& valid = change.valid();
  auto has = [&](const char* m) {
    return std::any_of(valid.begin(), valid.end(), [&](const Signature& s) { return s.Meaning == m; });
  };
  // Looks at valid signatures of whatever meaning, so one account signs at most once between
  // reopenings, and prepared, reviewed and approved come from three different accounts.
  const bool signed_before =
      std::any_of(valid.begin(), valid.end(), [&](const Signature& s) { return SameAccount(s, actor); });
  // The order of the checks picks the answer: the preparer trying to prepare again is told
  // kSameAccount, another account kAlreadyPrepared. Further reviews by other accounts pass, since
  // a standing review is not a reason to refuse.
  if (meaning == kMeaningPrepared) {
    if (signed_before) return SignOutcome::kSameAccount;
    if (!valid.empty()) return SignOutcome::kAlreadyPrepared;
  } else {
    if (!has(kMeaningPrepared)) return SignOutcome::kNeedPrepared;
    if (meaning == kMeaningApproved && !has(kMeaningReviewed)) return SignOutcome::kNeedReviewed;
    if (signed_before) return SignOutcome::kSameAccount;
  }

  const SignState& state = change.state();
  // Taken while the change lock is held. The signature thus states the record's content at this
  // version, which VerifyWith later compares with a digest made anew.
  const auto digest = RecordDigest(change.conn(), T_task_id, state.Version);
  if (!digest) return SignOutcome::kFailed;
  Signature s;
  // Seq and Prev continue the chain over voided signatures too: after three signatures and a
  // reopening the next one is number 4 and links to number 3.
  s.Seq = state.Sign_n + 1;
  s.Version = state.Version;
  s.Meaning = meaning;
  s.T_uuid = actor.T_uuid;
  s.User = actor.T_user;
  s.Name = actor.T_name;
  s.Time = NowText();
  s.Comment = comment;
  s.Digest = *digest;
  s.Prev = state.Sign_head;
  s.Self = Sha256Hex(SignatureLine(T_task_id, s));

  const bool approves = meaning == kMeaningApproved;
  util::Json entry_new = SignatureJson(s);
  entry_new.erase("Void");
  entry_new.erase("Void_reason");
  // The signature, the new chain head with the frozen flag and the audit entry are committed
  // together or not at all. The || chain stops at the first failure, and the return lets the
  // destructor of change roll back before it releases the lock.
  if (!change.Begin() || !LockState(change.conn(), T_task_id) ||
      !db::Exec(change.conn(), kSignInsertSql,
                {T_task_id, s.Seq, s.Version, s.Meaning, s.T_uuid, s.User, s.Name, s.Time, s.Comment, s.Digest,
                 s.Prev, s.Self}) ||
      !db::Exec(change.conn(), kSignHeadSql,
                {s.Self, s.Seq, int64_t{approves || state.Approved ? 1 : 0}, T_task_id}) ||
      !change.Audit(AuditEntry{kActSign, std::nullopt, nullptr, std::move(entry_new), comment}) || !change.Commit()) {
    logs::Println("Sign_Task: signature", meaning, "of", T_task_id, "not stored");
    return SignOutcome::kFailed;
  }
  if (out) *out = std::move(s);
  return SignOutcome::kDone;
}

ReopenOutcome Reopen_Task(db::Pool& pool, const TaskLocks& locks, const std::string& T_task_id, const Actor& actor,
                          const std::string& reason, int64_t* version) {
  TaskChange change(pool, locks, T_task_id, reason, actor, std::chrono::seconds(kTaskChangeLockWaitSeconds),
                    TaskChange::Mode::kReopen);
  switch (change.gate()) {
    case TaskChange::Gate::kOpen: break;
    case TaskChange::Gate::kBusy: return ReopenOutcome::kBusy;
    default: return ReopenOutcome::kFailed;
  }
  const SignState& state = change.state();
  if (!state.Approved) return ReopenOutcome::kNotApproved;
  util::Json voided = util::Json::array();
  for (const auto& s : change.valid()) {
    util::Json j = SignatureJson(s);
    j.erase("Void");
    j.erase("Void_reason");
    voided.push_back(std::move(j));
  }
  util::Json old_state = util::Json::object();
  old_state["Version"] = state.Version;
  old_state["Signatures"] = std::move(voided);
  util::Json new_state = util::Json::object();
  new_state["Version"] = state.Version + 1;
  // The signature head and count stay as they are: the voided rows remain in the chain, and the
  // version step keeps old signatures apart from those given next.
  if (!change.Begin() || !LockState(change.conn(), T_task_id) ||
      !db::Exec(change.conn(), kVoidSql, {reason, NowText(), T_task_id}) ||
      !db::Exec(change.conn(), kReopenStateSql, {T_task_id}) ||
      !change.Audit(AuditEntry{kActReopen, std::nullopt, std::move(old_state), std::move(new_state), reason}) ||
      !change.Commit()) {
    logs::Println("Reopen_Task: task", T_task_id, "not reopened");
    return ReopenOutcome::kFailed;
  }
  if (version) *version = state.Version + 1;
  return ReopenOutcome::kDone;
}

namespace {

// The verification of a task's signatures as read against the record digest now.
SignVerify VerifyWith(const std::string& T_task_id, const SignState& state, const std::vector<Signature>& list,
                      const std::string& now) {
  SignVerify v;
  v.Digest_now = now;
  v.Version = state.Version;
  bool chain = true, approved = false;
  std::string prev;
  int64_t seq = 0;
  for (const auto& s : list) {
    ++seq;
    // A row fails in three ways: its number leaves a gap, its Prev does not point at the row
    // before, or its fields no longer give its Self. The first row must have number 1 and an empty
    // Prev.
    if (s.Seq != seq || s.Prev != prev || Sha256Hex(SignatureLine(T_task_id, s)) != s.Self) chain = false;
    // Reopen_Task voids and counts up in one transaction, so a valid signature of another version
    // cannot come from it.
    if (!s.Void && s.Version != state.Version) chain = false;
    if (!s.Void) {
      // Overwritten by each later valid signature, so the last one in the list decides. With none,
      // Digest_signed stays unset and Match below is false.
      v.Digest_signed = s.Digest;
      if (s.Meaning == kMeaningApproved) approved = true;
    }
    prev = s.Self;
  }
  // A chain cut short, or one longer than the head says, no longer ends at the head kept with
  // the task; a frozen flag set or cleared by hand disagrees with the signatures.
  if (prev != state.Sign_head || seq != state.Sign_n || approved != state.Approved) chain = false;
  v.Chain_ok = chain;
  // Independent of the chain: an intact chain with a record changed since the last signature gives
  // Chain_ok true and Match false.
  v.Match = v.Digest_signed && *v.Digest_signed == v.Digest_now;
  return v;
}

// The same with the record digest recomputed now.
std::optional<SignVerify> VerifyOf(db::Pool& pool, const std::string& T_task_id, const SignState& state,
                                   const std::vector<Signature>& list) {
  const auto now = RecordDigest(pool, T_task_id, state.Version);
  if (!now) return std::nullopt;
  return VerifyWith(T_task_id, state, list, *now);
}

}  // namespace

std::optional<SignVerify> Verify_TaskSign(db::Pool& pool, const std::string& T_task_id) {
  const auto state = Read_SignState(pool, T_task_id);
  const auto list = state ? Read_TaskSign_List(pool, T_task_id) : std::nullopt;
  if (!list) return std::nullopt;
  return VerifyOf(pool, T_task_id, *state, *list);
}

// ---- The audit trail ----

util::Json AuditJson(const AuditRecord& r) {
  util::Json j = util::Json::object();
  j["Time"] = TimeJson(r.Time);
  j["Name"] = r.Name;
  j["User"] = r.User;
  j["Action"] = r.Action;
  if (const auto row = db::ParseInt64(r.Row); !r.Row.empty()) j["Row"] = row;
  else j["Row"] = nullptr;
  auto parsed = [](const std::string& text) {
    // Parses without throwing; text that is not JSON is handed on as a string, so one odd entry
    // does not spoil the page.
    util::Json v = util::Json::parse(text, nullptr, false);
    return v.is_discarded() ? util::Json(text) : v;
  };
  j["Old"] = parsed(r.Old);
  j["New"] = parsed(r.New);
  j["Reason"] = r.Reason;
  return j;
}

namespace {

AuditRecord AuditOf(const db::Row& row) {
  AuditRecord r;
  r.Seq = Int(row, 0);
  r.Time = Text(row, 1);
  r.T_uuid = Text(row, 2);
  r.User = Text(row, 3);
  r.Name = Text(row, 4);
  r.Action = Text(row, 5);
  r.Row = Text(row, 6);
  r.Old = Text(row, 7);
  r.New = Text(row, 8);
  r.Reason = Text(row, 9);
  r.Prev = Text(row, 10);
  r.Digest = Text(row, 11);
  return r;
}

}  // namespace

std::optional<AuditPage> Read_TaskAudit_List(db::Pool& pool, const std::string& T_task_id, int64_t page,
                                             int64_t page_z) {
  AuditPage out;
  const auto total = db::QueryInt(pool, "SELECT COUNT(*) FROM `TaskAudit` WHERE `t_task_id` = ?", {T_task_id});
  if (!total) return std::nullopt;
  out.total = *total;
  // Page 3 of 20 entries starts at offset 40; page 1 and anything below start at 0.
  const int64_t offset = page > 1 ? (page - 1) * page_z : 0;
  std::string sql = kAuditColumns;
  // Turns the ascending order that the verification needs into newest first, cut to one page. The
  // two new placeholders come after the task id, as the binds do.
  sql.replace(sql.rfind("ORDER BY `t_seq`"), std::string("ORDER BY `t_seq`").size(),
              "ORDER BY `t_seq` DESC LIMIT ? OFFSET ?");
  if (!db::Query(pool, sql, {T_task_id, page_z, offset}, [&](const db::Row& row) {
        out.list.push_back(AuditOf(row));
        return true;
      })) {
    logs::Println("Read_TaskAudit_List: trail of", T_task_id, "could not be read");
    return std::nullopt;
  }
  return out;
}

std::optional<AuditVerify> Verify_TaskAudit(db::Pool& pool, const std::string& T_task_id) {
  const auto state = Read_SignState(pool, T_task_id);
  if (!state) return std::nullopt;
  AuditVerify v;
  std::string prev;
  int64_t expected = 1;
  // Keeps the first position reported and ignores later ones, as one removed entry can upset more
  // than one check.
  auto bad = [&](int64_t at) {
    if (!v.First_bad) v.First_bad = at;
    v.Chain_ok = false;
  };
  if (!db::Query(pool, kAuditColumns, {T_task_id}, [&](const db::Row& row) {
        const AuditRecord r = AuditOf(row);
        ++v.Entries;
        // With 1, 2, 4 stored, entry 4 meets expected 3 and 3 is reported. Counting goes on from
        // the entry found, so 5 is then judged by its own link.
        if (r.Seq != expected) bad(expected);  // an entry removed before this one
        else if (r.Prev != prev || Sha256Hex(AuditLine(T_task_id, r)) != r.Digest) bad(r.Seq);
        prev = r.Digest;
        expected = r.Seq + 1;
        return true;
      })) {
    logs::Println("Verify_TaskAudit: trail of", T_task_id, "could not be read");
    return std::nullopt;
  }
  // The head kept with the task: newest entries removed leave the chain short of it; an entry
  // appended or rewritten by hand leaves it ending elsewhere.
  const int64_t last = expected - 1;
  // If the state row counts 5 entries and the trail ends at 3, 4 is the first one missing; if it
  // ends at 6, number 6 is the first one too many. With equal counts the last digest must be the
  // head.
  if (last < state->Audit_n) bad(last + 1);
  else if (last > state->Audit_n) bad(state->Audit_n + 1);
  else if (prev != state->Audit_head) bad(last);
  return v;
}

// ---- For the printouts ----

std::optional<SignOffRead> Read_SignOffState(db::Target target, const std::string& T_task_id) {
  // One read of the state and the signatures serves both the verification and the block.
  auto state = Read_SignState(target, T_task_id);
  auto list = state ? Read_TaskSign_List(target, T_task_id) : std::nullopt;
  if (!list) return std::nullopt;
  return SignOffRead{std::move(*state), std::move(*list)};
}

SignOffBlock SignOffOf(const std::string& T_task_id, const SignOffRead& read, const std::string& digest_now) {
  const SignVerify verify = VerifyWith(T_task_id, read.state, read.list, digest_now);
  SignOffBlock b;
  // Voided signatures are listed too, with their reason; a stored time that cannot be parsed
  // becomes a default Time.
  for (const auto& s : read.list)
    b.signatures.push_back(SignOffBlock::Line{s.Meaning, s.Name, s.User, util::Time::ParseSql(s.Time).value_or(util::Time{}),
                                              s.Comment, s.Void, s.Void_reason});
  b.digest_now = verify.Digest_now;
  b.matches = verify.Match;
  b.approved = read.state.Approved;
  b.version = read.state.Version;
  return b;
}

// The state comes first because the digest depends on its version. A failed read or digest gives
// no block at all.
std::optional<SignOffBlock> Read_SignOff(db::Pool& pool, const std::string& T_task_id) {
  const auto read = Read_SignOffState(pool, T_task_id);
  if (!read) return std::nullopt;
  const auto now = RecordDigest(pool, T_task_id, read->state.Version);
  if (!now) return std::nullopt;
  return SignOffOf(T_task_id, *read, *now);
}

}  // namespace task
