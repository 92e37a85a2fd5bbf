#pragma once
// Sign-off of a task's record: electronic signatures bound to the record digest
// (task/record_digest.h), approval that freezes the record, reopening, and an audit trail of every
// change with its old and new values, chained so that an entry edited or removed in MySQL shows.
//
// Tables (created at start-up by Create_SignOffTables, each keyed by task id and position):
//   TaskSignState  one row per task that was ever changed or signed: version number (1 until the
//                  first reopening), whether "批准" holds (the record is frozen), and the heads of
//                  both chains (the digest of the newest signature and of the newest audit entry,
//                  with their counts), so that a chain cut short no longer matches its head.
//   TaskSign       the signatures, never deleted: meaning, signer (uuid, account, printed name),
//                  time, comment, the record digest signed, the digest of the previous signature
//                  and its own digest; a reopening marks them void with its reason.
//   TaskAudit      the trail: one entry per change (time, actor, action, row, old and new values
//                  as JSON, reason), with the previous entry's digest and its own.
//
// Serialisation: every change of a task's readings, protocol, record or signatures runs under the
// task's change lock (task/extract.h: ChangeLockName; an extraction and a fill take it after their
// own extraction lock and hold it for their run), a db::NamedLock, which holds across every
// instance and every member of a multi-primary cluster. Under it the sign-off state is read on the
// lock's connection (on Galera after the member applied what the cluster committed), the change is
// made and its audit entry appended, so a change lands before an approval's digest or is refused
// after it, and two appends never take the same position of a chain (the primary key
// (task, position) refuses a second one besides).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/mysql.h"
#include "db/page.h"
#include "db/named_lock.h"
#include "http/outcomes.h"
#include "task/extract.h"
#include "util/json_fwd.h"
#include "util/time.h"

namespace task {

inline constexpr const char* kMeaningPrepared = "编制";
inline constexpr const char* kMeaningReviewed = "审核";
inline constexpr const char* kMeaningApproved = "批准";

// The fixed texts of the sign-off's refusals.

// How long a change, a signature or a reopening waits for the task's change lock (an extraction
// or a fill holds it for its run; another change for a moment).
inline constexpr int kTaskChangeLockWaitSeconds = kChangeLockWaitSeconds;

// Creates the three tables when missing (start-up, after the schema sync). False when one failed.
bool Create_SignOffTables(db::Pool& pool);
// Their names, for tools and tests that empty them.
const std::vector<std::string>& SignOffTableNames();

// Who acts: the verified caller of the route.
struct Actor {
  std::string T_uuid, T_user, T_name;
  bool admin = false;
};

struct SignState {
  int64_t Version = 1;
  bool Approved = false;
  std::string Sign_head;  // own digest of the newest signature ("" before the first)
  int64_t Sign_n = 0;
  std::string Audit_head;  // own digest of the newest audit entry ("" before the first)
  int64_t Audit_n = 0;
};
// The task's state; the default (version 1, nothing signed) when it has no row. Absent on a read
// error (logged).
std::optional<SignState> Read_SignState(db::Target target, const std::string& T_task_id);

struct Signature {
  int64_t Seq = 0;  // position in the task's chain, from 1
  int64_t Version = 1;
  std::string Meaning, T_uuid, User, Name;
  std::string Time;  // "YYYY-MM-DD HH:MM:SS" local, as stored
  std::string Comment;
  std::string Digest;  // the record digest signed
  std::string Prev;    // own digest of the previous signature ("" for the first)
  std::string Self;    // own digest: SHA-256 of SignatureLine()
  bool Void = false;
  std::string Void_reason;
};
// The line a signature's own digest is taken of (README "Sign-off"): the task id, then the
// signature's fields except Void and Void_reason, which a reopening sets later.
std::string SignatureLine(const std::string& T_task_id, const Signature& s);
// Every signature of the task, oldest first. Absent on a read error (logged).
std::optional<std::vector<Signature>> Read_TaskSign_List(db::Target target, const std::string& T_task_id);
// {Meaning, Name, User, Time (RFC 3339, local offset), Comment, Digest, Void, Void_reason}.
util::Json SignatureJson(const Signature& s);

// One audit entry to append. Old and New are JSON values (null when there is none).
struct AuditEntry {
  std::string Action;
  std::optional<int64_t> Row;  // the reading's ID when the change is about one reading
  util::Json Old = nullptr, New = nullptr;
  std::string Reason;
};

// Audit actions (the Action of an entry).
inline constexpr const char* kActExtract = "提取数据";
inline constexpr const char* kActAdd = "添加数据";
inline constexpr const char* kActAddBatch = "批量添加数据";
inline constexpr const char* kActUpdate = "修改数据";
inline constexpr const char* kActDelete = "删除数据";
inline constexpr const char* kActDeleteMember = "删除测点数据";
inline constexpr const char* kActFill = "补充数据";
inline constexpr const char* kActProtocol = "修改任务协议";
inline constexpr const char* kActTaskUp = "修改任务";
inline constexpr const char* kActTaskDel = "删除任务";
inline constexpr const char* kActSign = "签署";
inline constexpr const char* kActReopen = "重新打开";

// A reading's values as the trail keeps them: {T_sn, T_id, T_t, T_rh, T_time} (T_time
// "YYYY-MM-DD HH:MM:SS" or null, numbers as stored), plus ID when with_id. Absent when the row
// is not there; a read error gives absent too and sets *failed.
std::optional<util::Json> Read_ReadingValues(db::Conn& conn, const std::string& T_task_id, int64_t ID, bool with_id,
                                             bool* failed);
// The readings of rows `ids` (with their IDs), ascending ID; absent on a read error.
std::optional<util::Json> Read_ReadingsByIds(db::Conn& conn, const std::string& T_task_id,
                                             const std::vector<int64_t>& ids);
// Every reading of member number t_id (for a delete by member number), with their IDs.
std::optional<util::Json> Read_MemberReadings(db::Conn& conn, const std::string& T_task_id, int64_t t_id);

// The task lock held for one change, and what the sign-off says about the change. Not copyable.
//
//   TaskChange change(pool, locks, t->T_task_id, p.Text("Reason"), actor, wait);
//   switch (change.gate()) { case Gate::kOpen: break; ... answer the refusal ... }
//   change.Begin();  ... the change on change.conn() ...  change.Audit(entry);  change.Commit();
class TaskChange {
 public:
  enum class Gate {
    kOpen,      // the lock is held and the change may go ahead
    kFrozen,    // "批准" holds: nothing may change (outcome::kFrozen)
    kNoReason,  // the task has a valid signature and no Reason came (outcome::kNoReason)
    kBusy,      // an extraction, a fill or another change held the lock for the whole wait
    kFailed,    // no connection, or the state could not be read
  };

  // kChange: a change of the record (frozen and reason rules); kSign: a signature (frozen rule);
  // kReopen: a reopening (no rule: it is what unfreezes).
  enum class Mode { kChange, kSign, kReopen };

  TaskChange(db::Pool& pool, const TaskLocks& locks, std::string T_task_id, std::string Reason, Actor actor,
             std::chrono::milliseconds wait, Mode mode = Mode::kChange);
  ~TaskChange();
  TaskChange(const TaskChange&) = delete;
  TaskChange& operator=(const TaskChange&) = delete;

  Gate gate() const { return gate_; }
  // The lock (held when the gate is open) and its connection.
  db::NamedLock& lock() { return *lock_; }
  db::Conn& conn() { return lock_->conn(); }
  const SignState& state() const { return state_; }
  // Valid (not void) signatures of the task, oldest first (read under the lock).
  const std::vector<Signature>& valid() const { return valid_; }
  const std::string& reason() const { return reason_; }
  const Actor& actor() const { return actor_; }

  // A transaction on conn() for the change and its entry; false when it could not be begun.
  bool Begin();
  // Commits what Begin() opened (true when nothing was open).
  bool Commit();
  // Appends one entry (the reason of the change, the actor) to the task's trail on conn(): inside
  // the open transaction, or in one of its own. False when it could not be written (logged).
  bool Audit(AuditEntry entry);

 private:
  db::Pool& pool_;
  std::string T_task_id_, reason_;
  Actor actor_;
  std::unique_ptr<db::NamedLock> lock_;
  std::unique_ptr<db::Transaction> tx_;
  SignState state_;
  std::vector<Signature> valid_;
  Gate gate_ = Gate::kFailed;
};

// Appends entry to the trail of the task on conn, which must hold the task lock and be inside a
// transaction. False on failure (logged).
bool Append_TaskAudit(db::Conn& conn, const std::string& T_task_id, const Actor& actor, const AuditEntry& entry);

// ---- Signatures ----

enum class SignOutcome {
  kDone,
  kBadMeaning,       // outcome::kBadMeaning "Meaning 错误!"
  kOwnerOnly,        // outcome::kOwnerOnly (an administrator, on a task that has an owner)
  kAdminOnly,        // outcome::kAdminOnly (a user)
  kFrozen,           // outcome::kFrozen: "批准" already holds
  kNeedPrepared,     // outcome::kNeedPrepared
  kNeedReviewed,     // outcome::kNeedReviewed
  kAlreadyPrepared,  // outcome::kAlreadyPrepared
  kSameAccount,      // outcome::kSameAccount
  kBusy,             // outcome::kBusy
  kFailed,           // outcome::kSignFailed
};
// The reply of an outcome (outcome::kOk for kDone).
http::Outcome SignAnswer(SignOutcome o);

// Whether actor may sign `meaning` on a task of owner T_uuid at all (before the password is
// checked): kDone, kBadMeaning, kOwnerOnly or kAdminOnly.
SignOutcome SignRole(const std::string& task_owner, const Actor& actor, const std::string& meaning);

// Signs the task's record as it is now under the task lock: the order rules against the valid
// signatures, then the record digest, the signature, the state (frozen after "批准") and one audit
// entry in one transaction. *out (when given) gets the new signature.
SignOutcome Sign_Task(db::Pool& pool, const TaskLocks& locks, const std::string& T_task_id, const Actor& actor,
                      const std::string& meaning, const std::string& comment, Signature* out = nullptr);

enum class ReopenOutcome { kDone, kNotApproved, kBusy, kFailed };
// Unfreezes an approved task: every valid signature becomes void with reason, the version goes up
// by one, one audit entry; in one transaction under the task lock. *version gets the new number.
ReopenOutcome Reopen_Task(db::Pool& pool, const TaskLocks& locks, const std::string& T_task_id, const Actor& actor,
                          const std::string& reason, int64_t* version = nullptr);

struct SignVerify {
  std::string Digest_now;
  std::optional<std::string> Digest_signed;  // record digest of the latest valid signature
  bool Match = false;     // Digest_now equals Digest_signed
  bool Chain_ok = false;  // every signature's own digest recomputes, links to the one before, and
                          // the newest is the head kept in the task's state
  int64_t Version = 1;
};
// Recomputes everything now (on the pool). Absent when the task's record could not be read.
std::optional<SignVerify> Verify_TaskSign(db::Pool& pool, const std::string& T_task_id);

// ---- The audit trail ----

struct AuditRecord {
  int64_t Seq = 0;
  std::string Time;  // "YYYY-MM-DD HH:MM:SS" local, as stored
  std::string T_uuid, User, Name, Action, Row, Old, New, Reason;  // Old/New: JSON texts; Row "" or an ID
  std::string Prev, Digest;
};
// The line an entry's digest is taken of (README "Sign-off").
std::string AuditLine(const std::string& T_task_id, const AuditRecord& r);
// {Time (RFC 3339), Name, User, Action, Row (number or null), Old, New (JSON values), Reason}.
util::Json AuditJson(const AuditRecord& r);

// list newest first.
using AuditPage = db::Page<AuditRecord>;
std::optional<AuditPage> Read_TaskAudit_List(db::Pool& pool, const std::string& T_task_id, int64_t page,
                                             int64_t page_z);

struct AuditVerify {
  int64_t Entries = 0;                // entries stored
  bool Chain_ok = true;
  std::optional<int64_t> First_bad;   // position of the first entry that fails; Entries + 1 when the
                                      // newest ones are missing (the head names one not there)
};
std::optional<AuditVerify> Verify_TaskAudit(db::Pool& pool, const std::string& T_task_id);

// ---- For the printouts ----

// What a report prints in its signature block, as /TaskSign/Verify and /TaskSign/List would
// answer at the moment of the call.
struct SignOffBlock {
  struct Line {
    std::string Meaning;     // "编制", "审核", "批准"
    std::string Name;        // the signer's printed name
    std::string User;        // the signer's account
    util::Time Time;         // when (print with Rfc3339(): local time with its UTC offset)
    std::string Comment;
    bool Void = false;       // struck through, with Void_reason beside it
    std::string Void_reason;
  };
  std::vector<Line> signatures;  // oldest first; empty: print "未签署"
  std::string digest_now;        // the record digest now
  bool matches = false;          // digest_now equals the latest valid signature's record digest:
                                 // "本报告数据与签署记录一致", else "本报告数据与签署记录不一致"
  bool approved = false;         // "批准" holds (the record is frozen): "已批准" in the footer
  int64_t version = 1;
};
// Absent when the task's record or its signatures could not be read (logged). Reads the whole task
// table (the digest): call it once per report.
std::optional<SignOffBlock> Read_SignOff(db::Pool& pool, const std::string& T_task_id);

// The same in two steps, for a report that makes the record digest from the rows it reads
// (task/record_digest.h: RecordDigestOfRows): the state and the signatures first, so that the
// approval mark of the footers is known before the first page, then the block for the digest the
// report made (of the state's version).
struct SignOffRead {
  SignState state;
  std::vector<Signature> list;  // oldest first
};
std::optional<SignOffRead> Read_SignOffState(db::Target target, const std::string& T_task_id);
SignOffBlock SignOffOf(const std::string& T_task_id, const SignOffRead& read, const std::string& digest_now);

}  // namespace task
