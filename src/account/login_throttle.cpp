/*
 * Keeps two failure counts for a login, one under kind, address and name digest, the other under
 * the address alone. The constructor builds both keys, and the other methods work only on these
 * and the configured bounds. Refused reads the counts, Failed raises them and logs the moment a
 * bound is met, and Succeeded drops the first.
 */
#include "account/login_throttle.h"

#include <sodium.h>

#include <cctype>

#include "logs/println.h"
#include "oplog/oplog_model.h"
#include "util/text.h"

namespace account {
namespace {

// Account names the column's equality test calls equal ("Bob", "bob", "bob ") share one count;
// the key holds a digest of the name, so any text makes a short key.
std::string NameDigest(const std::string& name) {
  std::string folded = name;
  while (!folded.empty() && folded.back() == ' ') folded.pop_back();
  for (auto& c : folded) c = util::AsciiLower(c);
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(folded.data()), folded.size(),
                     nullptr, 0);
  // Two hex digits a byte plus the closing NUL: 16 bytes need 33 characters.
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// The account name for a log line: one line, at most 64 bytes.
std::string ForLog(const std::string& name) {
  std::string s = name.substr(0, 64);
  // Without the cast, a signed char would make UTF-8 bytes negative, and they would turn into '?'
  // too.
  for (auto& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return s;
}

}  // namespace

LoginThrottle::LoginThrottle(db::Pool& pool, cache::RecordCache& login_failures, const core::Config& config,
                             std::string kind, const std::string& name, std::string address)
    : pool_(pool),
      failures_(login_failures),
      config_(config),
      kind_(std::move(kind)),
      name_(name),
      address_(std::move(address)) {
  name_key_ = "name:" + kind_ + ":" + address_ + ":" + NameDigest(name);
  address_key_ = "addr:" + address_;
}

bool LoginThrottle::Refused() {
  const core::Config& c = config_;
  if (c.Login_FailuresPerName <= 0 && c.Login_FailuresPerAddress <= 0) return false;
  // Counts come back in key order: [0] for the name, [1] for the address.
  const auto counts = failures_.Counts({name_key_, address_key_});
  if (!counts) return false;
  return (c.Login_FailuresPerName > 0 && (*counts)[0] >= c.Login_FailuresPerName) ||
         (c.Login_FailuresPerAddress > 0 && (*counts)[1] >= c.Login_FailuresPerAddress);
}

void LoginThrottle::Failed() {
  const core::Config& c = config_;
  if (c.Login_FailuresPerName <= 0 && c.Login_FailuresPerAddress <= 0) return;
  // Both keys are raised even when one bound is 0; the tests below pass over that one.
  const auto counts = failures_.CountUp({name_key_, address_key_}, c.Login_FailureWindow);
  if (!counts) {
    logs::Println("login failure not counted: Redis unavailable");
    return;
  }
  const std::string window = std::to_string(c.Login_FailureWindow) + " 秒内";
  // Equality, not >=, keeps the log to one row: with a bound of 5 the fifth failure writes it, and
  // a sixth from a login already under way does not.
  if (c.Login_FailuresPerName > 0 && (*counts)[0] == c.Login_FailuresPerName)
    oplog::Add_Logs(pool_, "登陆", "登陆失败次数过多",
                   kind_ + " 账号 " + ForLog(name_) + " 自地址 " + address_ + " " + window + "失败 " +
                       std::to_string(c.Login_FailuresPerName) + " 次, 暂停该地址对该账号的登陆");
  if (c.Login_FailuresPerAddress > 0 && (*counts)[1] == c.Login_FailuresPerAddress)
    oplog::Add_Logs(pool_, "登陆", "登陆失败次数过多",
                   "地址 " + address_ + " " + window + "失败 " + std::to_string(c.Login_FailuresPerAddress) +
                       " 次, 暂停该地址的登陆");
}

void LoginThrottle::Succeeded() {
  // The address count stays, so logging in to one account does not wipe out failures against
  // others.
  if (config_.Login_FailuresPerName > 0) failures_.Delete(name_key_);
}

}  // namespace account
