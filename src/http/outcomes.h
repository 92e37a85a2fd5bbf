#pragma once
// The service's outcomes: every (Code, Msg) pair a JSON route answers has one named constant here,
// and handlers name the outcome instead of spelling its text. The same message can go with
// different codes on different routes (an add that fails is 301 on most routes, 202 on the logger
// and calibration routes); the constant named after the message carries the code most routes use
// and the others add their code to the name. Texts are kept byte for byte as served, e.g. the
// full-width "！" of the 202 deletes against the ASCII "!" of the 301 ones.
//
// Parameterised outcomes ("<name> 错误!" for a malformed parameter, the PDF steps' 204..207) have a
// builder below; All() lists the constants and those patterns for the description's checks.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/reply.h"
#include "util/json_fwd.h"
#include "util/result.h"

namespace http {

struct Outcome {
  int16_t code;
  const char* msg;
};

inline Reply Fail(const Outcome& o) { return Fail(o.code, o.msg); }

namespace outcome {

// name, Code, Msg
#define KEM_HTTP_OUTCOMES(X)                                                                      \
  X(kOk, 200, "ok!")                                                                              \
  X(kLoginOk, 200, "OK!")                                                                         \
  /* 201: the record or the parameter a route is about */                                        \
  X(kIdWrong, 201, "Id 错误!")                                                                    \
  X(kTaskIdWrong, 201, "T_task_id 错误!")                                                         \
  X(kClassIdWrong, 201, "T_Class_id 错误!")                                                       \
  X(kClassMembersEmpty, 201, "T_Class_id 分类设备列表 为空!")                                     \
  X(kTWrong, 201, "T_t 错误!")                                                                    \
  X(kRhWrong, 201, "T_rh 错误!")                                                                  \
  X(kSnMissing, 201, "T_sn 不存在!")                                                              \
  X(kDataWrong, 201, "err T_Data!")                                                               \
  X(kDuplicate, 201, "重复添加!")                                                                 \
  /* 202: refused or failed work */                                                               \
  X(kLoginRefused, 202, "E!")                                                                     \
  X(kIdWrong202, 202, "Id 错误!")                                                                 \
  X(kClassWrong, 202, "T_class 错误!")                                                            \
  X(kSnMissing202, 202, "T_sn 不存在!")                                                           \
  X(kAddFailed202, 202, "添加失败!")                                                              \
  X(kUpdateFailed, 202, "修改失败!")                                                              \
  X(kDeleteFailed, 202, "删除失败！")                                                             \
  X(kReadFailed, 202, "读取失败!")                                                                \
  X(kBusy, 202, "数据提取中,请稍后重试!")                                                         \
  X(kExtractFailed, 202, "提取失败!")                                                             \
  X(kStatsFailed, 202, "统计失败!")                                                               \
  /* 202: the sign-off and the change gate of a task */                                          \
  X(kFrozen, 202, "任务已批准,数据已锁定!")                                                       \
  X(kNoReason, 202, "请填写修改原因!")                                                            \
  X(kWrongPassword, 202, "密码错误!")                                                             \
  X(kBadMeaning, 202, "Meaning 错误!")                                                            \
  X(kOwnerOnly, 202, "编制须由任务所有者签署!")                                                   \
  X(kAdminOnly, 202, "审核与批准须由管理员签署!")                                                 \
  X(kNeedPrepared, 202, "需先编制!")                                                              \
  X(kNeedReviewed, 202, "需先审核!")                                                              \
  X(kAlreadyPrepared, 202, "已编制!")                                                             \
  X(kSameAccount, 202, "同一账户不能重复签署!")                                                   \
  X(kSignFailed, 202, "签署失败!")                                                                \
  X(kNotApproved, 202, "任务未批准!")                                                             \
  /* 203 */                                                                                       \
  X(kNoPermission, 203, "没有权限!")                                                              \
  X(kStoreFailed, 203, "oss!")                                                                    \
  /* 301: a failed write of a route that adds records, or of the task's readings */              \
  X(kAddFailed, 301, "添加失败!")                                                                 \
  X(kUpdateFailed301, 301, "修改失败!")                                                           \
  X(kDeleteFailed301, 301, "删除失败!")                                                           \
  /* 302 */                                                                                       \
  X(kTokenFailed, 302, "请重新登录!")

#define KEM_HTTP_OUTCOME_CONSTANT(name, code, msg) inline constexpr Outcome name{code, msg};
KEM_HTTP_OUTCOMES(KEM_HTTP_OUTCOME_CONSTANT)
#undef KEM_HTTP_OUTCOME_CONSTANT

// A malformed or missing parameter of a check that names it: 202 "<name> 错误!".
inline constexpr int16_t kWrongCode = 202;
inline constexpr std::string_view kWrongSuffix = " 错误!";
inline std::string WrongText(std::string_view name) {
  std::string out;
  out.reserve(name.size() + kWrongSuffix.size());
  out.append(name).append(kWrongSuffix);
  return out;
}
inline Reply Wrong(std::string_view name) { return http::Fail(kWrongCode, WrongText(name)); }

// The 202 refusal whose text a parameter check answered (a WrongText, or one of the 202 texts
// above such as kStatsFailed.msg).
inline Reply Refused(std::string text) { return http::Fail(kWrongCode, std::move(text)); }

// A PDF step that failed: its code (204..207, see report::ReplyCode), Msg "ok!", the cause as Data.
inline constexpr int16_t kPdfFailedFirst = 204;
inline constexpr int16_t kPdfFailedLast = 207;
inline Reply PdfFailed(int code, std::string cause) {
  return Reply{static_cast<int16_t>(code), kOk.msg, util::Json(std::move(cause))};
}

// The reply to a read that failed, by kind: `missing` when there is no such record, `failed` when
// the store could not be asked (or for any other kind).
inline Reply ReadFailed(util::Failure kind, const Outcome& missing, const Outcome& failed) {
  return http::Fail(kind == util::Failure::kNotFound ? missing : failed);
}

// The reply to an add that answers the new record's Id: the Id, or `failed` whatever the failure.
inline Reply Added(const util::Result<int64_t>& added, const Outcome& failed = kAddFailed) {
  return added ? Ok(*added) : http::Fail(failed);
}

// The delete of a record read as `found` by `del`: a record known to be absent counts as deleted
// (ok! is answered), a read that failed or a delete that failed is kDeleteFailed; nothing is
// answered when `del` removed it (true), so that the route logs the change and answers itself.
template <class R, class Delete>
bool DeleteRead(Response& res, const util::Result<R>& found, Delete&& del) {
  if (found.Is(util::Failure::kNotFound)) {
    Send(res, Ok());
    return false;
  }
  if (!found || !del(*found)) {
    Send(res, http::Fail(kDeleteFailed));
    return false;
  }
  return true;
}

// An outcome that carries data (the login's token).
inline Reply Answer(const Outcome& o, util::Json data) { return Reply{o.code, o.msg, std::move(data)}; }

// One catalogue entry. A pattern's msg holds "<name>" where the parameter's name goes (an ASCII
// identifier); a pattern with first_code < last_code stands for each code of that range.
struct Entry {
  const char* name;
  int16_t first_code;
  int16_t last_code;
  const char* msg;
  bool pattern;
};

// Every outcome: the constants in the order above, then the parameterised ones.
inline const std::vector<Entry>& All() {
  static const std::vector<Entry> all = [] {
    std::vector<Entry> v;
#define KEM_HTTP_OUTCOME_ENTRY(name, code, msg) v.push_back(Entry{#name, code, code, msg, false});
    KEM_HTTP_OUTCOMES(KEM_HTTP_OUTCOME_ENTRY)
#undef KEM_HTTP_OUTCOME_ENTRY
    v.push_back(Entry{"Wrong", kWrongCode, kWrongCode, "<name> 错误!", true});
    v.push_back(Entry{"PdfFailed", kPdfFailedFirst, kPdfFailedLast, "ok!", false});
    return v;
  }();
  return all;
}

}  // namespace outcome
}  // namespace http
