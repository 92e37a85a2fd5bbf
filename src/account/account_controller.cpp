/*
 * Answers the user and administrator logins through one shared template that differs only in the
 * labels, the account table and the function that reads and checks the account. A request passes
 * the throttle first, then the password check, and only a match gets a token, which goes out both
 * as reply data and as a cookie. The throttle must hear the result of each completed check, so the
 * order of the steps in the template matters.
 */
#include "account/account_controller.h"

#include <cstdio>
#include <ctime>

#include "account/account_model.h"
#include "account/login_throttle.h"
#include "account/token.h"
#include "http/client_address.h"
#include "http/outcomes.h"
#include "http/params.h"
#include "http/reply.h"
#include "logs/println.h"
#include "oplog/oplog_model.h"
#include "util/time.h"

namespace account {
namespace {

constexpr int kCookieSeconds = 3600;
constexpr int kBusyRetryAfterSeconds = 1;

// The account name as received, with control characters replaced so one request is one line.
std::string Printable(std::string s) {
  // The cast keeps bytes from 0x80 up, such as UTF-8 text, which a signed char would make negative
  // and so below 0x20.
  for (auto& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return s;
}

http::Reply LoginOk(http::Response& res, const std::string& token) {
  res.set_header("Set-Cookie", TokenCookie(token, util::Time::Now().UnixSeconds()));
  return http::outcome::Answer(http::outcome::kLoginOk, token);
}

// Every password-hash slot is taken and the wait was refused: a transport-level answer, like the
// 413 of the body limit, telling the caller when to try again.
void AnswerBusy(http::Response& res) {
  http::SendBusy(res, kBusyRetryAfterSeconds, "503 too many logins at once, retry later");
}

}  // namespace

std::string TokenCookie(const std::string& token, int64_t now_unix_seconds) {
  // Fixed English names, indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), keep the date
  // independent of the process locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // With now at 0 this is 3600, printed as "Thu, 01 Jan 1970 01:00:00 GMT".
  const std::time_t expires = static_cast<std::time_t>(now_unix_seconds + kCookieSeconds);
  std::tm t{};
  gmtime_r(&expires, &t);
  char date[64];
  std::snprintf(date, sizeof date, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday],
                t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return "User_tokey=" + token + "; Path=/; Expires=" + date +
         "; Max-Age=" + std::to_string(kCookieSeconds);
}

template <class R>
void AccountController::Login(const http::Request& req, http::Response& res, const LoginKind& kind,
                              ReadVerified<R> read) {
  const http::Params p(req);
  const std::string name = p.Text("kem_username");
  logs::Trace(std::string(kind.route) + " " + std::string(Printable(name).c_str()) + "\n");
  LoginThrottle throttle(pool_, checks_.login_failures, checks_.config, kind.table, name,
                         http::ClientAddress(req, checks_.trusted_proxies));
  // Leaves before read, so a throttled attempt takes no password slot, and its answer is the same
  // as for a wrong password.
  if (throttle.Refused()) return http::Send(res, http::Fail(http::outcome::kLoginRefused));
  const auto account = read(pool_, checks_.password_checks, name, p.Text("kem_password"));
  // Must precede the general failure branch, which would answer a busy gate as a refused login.
  if (account.Is(util::Failure::kBusy)) return AnswerBusy(res);
  if (!account) {
    // Only a checked password counts as a failure; a read that failed checked nothing.
    if (account.Is(util::Failure::kNotFound)) throttle.Failed();
    return http::Send(res, http::Fail(http::outcome::kLoginRefused));
  }
  throttle.Succeeded();

  const std::string token = Add_Tokey(tokens_, account->T_uuid);
  // LoginOk runs as an argument, so the cookie header is on res before Send starts.
  http::Send(res, LoginOk(res, token));
  oplog::Add_UserLogs(pool_, account->T_uuid, "登陆", kind.logged, "");
}

void AccountController::Login_verification(const http::Request& req, http::Response& res) {
  Login<User>(req, res, LoginKind{"Login_verification", "User", "用户登陆"}, &Read_User_verification);
}

// An administrator whose T_State is not 1 is not selected, so the attempt ends as kNotFound and
// counts as a failure.
void AccountController::Login_Admin_verification(const http::Request& req, http::Response& res) {
  Login<Admin>(req, res, LoginKind{"Login_Admin_verification", "Admin", "管理员登陆"}, &Read_Admin_verification);
}

}  // namespace account
