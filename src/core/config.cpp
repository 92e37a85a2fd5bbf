/*
 * Reads INI text into a Config and derives thread limits, long-work limits and the database
 * connection string from it. OnIniValue collects the keys in a map under lower-case names, and
 * ParseConfig looks them up the same way, so case does not matter. Missing main keys and
 * unreadable main integers are listed in defaulted; optional keys leave no note. HTTPWorkers
 * decides how the limits depend on each other: when set, long work is trimmed to fit the threads,
 * otherwise the thread count grows with the long-work queue.
 */
#include "core/config.h"

#include <ini.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include "util/text.h"
#include "util/work_gate.h"

namespace core {
namespace {

// Called by the INI parser for each key; returning 1 tells it to go on. A repeated key overwrites
// the earlier value.
int OnIniValue(void* user, const char* section, const char* name, const char* value) {
  auto* values = static_cast<std::map<std::string, std::string>*>(user);
  if (section && *section) return 1;  // only the top section holds the service's keys
  std::string v = value ? value : "";
  // Removes one pair of quotes. The length check keeps a lone quote from counting as both ends.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  (*values)[util::AsciiLower(name)] = v;
  return 1;
}

}  // namespace

bool ParseConfigInt(const std::string& text, int& out) {
  // Set before any check, so a failed parse leaves 0 in out. Callers that want to keep a default
  // must pass a local variable.
  out = 0;
  if (text.empty()) return false;
  const char* b = text.data();
  const char* e = b + text.size();
  // from_chars accepts a minus but no plus, so the plus is skipped by hand: "+5" gives 5, while
  // "+-5" is refused below.
  if (*b == '+') ++b;
  if (b != text.data() && b != e && *b == '-') return false;  // one sign at most
  int v = 0;
  const auto r = std::from_chars(b, e, v);
  // The number must fill the whole text: "12MB", "12 " and a lone "+" fail, as does a value
  // outside int.
  if (r.ec != std::errc() || r.ptr != e || b == e) return false;
  out = v;
  return true;
}

Config ParseConfig(const std::string& text) {
  std::map<std::string, std::string> values;
  ini_parse_string(text.c_str(), OnIniValue, &values);

  Config c;
  auto text_key = [&](const char* key, std::string& field) {
    const auto it = values.find(util::AsciiLower(key));
    if (it == values.end()) {
      c.defaulted.push_back(key);
      return;
    }
    // A key that is present but empty replaces the default with an empty text and is not listed.
    field = it->second;
  };
  auto int_key = [&](const char* key, int& field) {
    const auto it = values.find(util::AsciiLower(key));
    // A missing key leaves the field's default, while an unreadable value sets it to 0; both are
    // listed.
    if (it == values.end() || !ParseConfigInt(it->second, field)) c.defaulted.push_back(key);
  };
  text_key("HTTPPort", c.HTTPPort);
  text_key("appname", c.AppName);
  text_key("MysqlServer_UrlPort", c.MysqlServer_UrlPort);
  text_key("MysqlServer_Database", c.MysqlServer_Database);
  text_key("MysqlServer_Username", c.MysqlServer_Username);
  text_key("MysqlServer_Password", c.MysqlServer_Password);
  int_key("MysqlServer_MaxIdleConnections", c.MysqlServer_MaxIdleConnections);
  int_key("MysqlServer_MaxOpenConnections", c.MysqlServer_MaxOpenConnections);
  text_key("Redis_address", c.Redis_address);
  text_key("Redis_password", c.Redis_password);
  text_key("Redis_dbNum", c.Redis_dbNum);
  text_key("Qiniu_AccessKey", c.Qiniu_AccessKey);
  text_key("Qiniu_SecretKey", c.Qiniu_SecretKey);
  text_key("Qiniu_BUCKET", c.Qiniu_BUCKET);
  auto optional_int = [&](const char* key, int& field, int min) {
    const auto it = values.find(util::AsciiLower(key));
    int v = 0;
    // Parsed into a local, so an unreadable or too small value leaves the default untouched.
    if (it != values.end() && ParseConfigInt(it->second, v) && v >= min) field = v;
  };
  optional_int("Log_MaxFileMB", c.Log_MaxFileMB, 1);
  optional_int("Log_MaxFiles", c.Log_MaxFiles, 1);
  optional_int("Login_HashSlots", c.Login_HashSlots, 0);
  optional_int("Login_QueueLength", c.Login_QueueLength, 0);
  // Optional Redis fail-over keys: with both set the sentinels name the primary.
  auto optional_text = [&](const char* key, std::string& field) {
    const auto it = values.find(util::AsciiLower(key));
    if (it != values.end()) field = it->second;
  };
  optional_text("Redis_sentinels", c.Redis_sentinels);
  optional_text("Redis_master_name", c.Redis_master_name);
  optional_int("Login_FailuresPerName", c.Login_FailuresPerName, 0);
  optional_int("Login_FailuresPerAddress", c.Login_FailuresPerAddress, 0);
  optional_int("Login_FailureWindow", c.Login_FailureWindow, 1);
  optional_int("LongWork_Connections", c.LongWork_Connections, 0);
  optional_int("LongWork_QueueLength", c.LongWork_QueueLength, 0);
  if (const auto it = values.find(util::AsciiLower("HTTPTrustedProxies")); it != values.end())
    c.HTTPTrustedProxies = it->second;
  const auto uc = values.find(util::AsciiLower("Qiniu_UcHost"));
  // An empty value counts as absent.
  c.Qiniu_UcHost = (uc != values.end() && !uc->second.empty()) ? uc->second : kDefaultQiniuUcHost;
  // Optional operations key: 1 serves /metrics to loopback peers only.
  const auto metrics_lo = values.find(util::AsciiLower("Metrics_LoopbackOnly"));
  int lo = 0;
  // Needs a nonzero integer; a word such as "true" does not parse and leaves the limit off.
  c.Metrics_LoopbackOnly = metrics_lo != values.end() && ParseConfigInt(metrics_lo->second, lo) && lo != 0;
  const auto lib = values.find(util::AsciiLower("Console_LibDir"));
  if (lib != values.end() && !lib->second.empty()) c.Console_LibDir = lib->second;
  // Optional serving keys: absent or unusable values keep the defaults without a note.
  auto opt_int = [&](const char* key, int& field) {
    const auto it = values.find(util::AsciiLower(key));
    int v = 0;
    if (it != values.end() && ParseConfigInt(it->second, v) && v > 0) field = v;
  };
  opt_int("HTTPWorkers", c.HTTPWorkers);
  opt_int("HTTPActiveHandlers", c.HTTPActiveHandlers);
  opt_int("HTTPIdleTimeout", c.HTTPIdleTimeout);
  opt_int("HTTPHeadTimeout", c.HTTPHeadTimeout);
  opt_int("HTTPBodyTimeout", c.HTTPBodyTimeout);
  opt_int("HTTPMaxConnections", c.HTTPMaxConnections);
  opt_int("Lock_LeaseSeconds", c.Lock_LeaseSeconds);
  opt_int("Lock_RenewSeconds", c.Lock_RenewSeconds);
  return c;
}

// Calls LongWorkQueueLength only when HTTPWorkers is unset, and that function calls back only when
// it is set; this keeps the two from recursing without end. With 20 open connections and the other
// keys unset: 20 + 4 + a queue of 20 = 44 threads.
int HandlerWorkers(const Config& c) {
  int n = c.HTTPWorkers;
  if (n <= 0) {
    n = c.MysqlServer_MaxOpenConnections > 0 ? c.MysqlServer_MaxOpenConnections + 4 : 32;
    n += LongWorkQueueLength(c);
  }
  return std::clamp(n, 4, 512);
}

// A value set by hand is returned unclamped. Otherwise, with 4 cores and 20 connections among 44
// threads: max(2 * 4 + 2, 20) = 20.
int ActiveHandlers(const Config& c) {
  if (c.HTTPActiveHandlers > 0) return c.HTTPActiveHandlers;
  const int by_cores = 2 * util::UsableCores() + 2;
  return std::min(HandlerWorkers(c), std::max(by_cores, c.MysqlServer_MaxOpenConnections));
}

namespace {
// Handler threads kept for quick requests whatever long work holds or waits for.
constexpr int kQuickWorkers = 4;
}  // namespace

// Half the connection pool by default, at least one. With HTTPWorkers 10 and a pool of 20, the
// half of 10 is cut to 10 - 4 = 6. The inner max keeps the upper bound from falling below the
// lower one, which std::clamp requires.
int LongWorkConnections(const Config& c) {
  int n = c.LongWork_Connections;
  if (n <= 0) {
    // Without a limit of our own the handler threads (32) bound what runs at once.
    const int pool = c.MysqlServer_MaxOpenConnections > 0 ? c.MysqlServer_MaxOpenConnections : 32;
    n = std::max(1, pool / 2);
  }
  // Handler threads set by hand: long work running never takes the last few.
  if (c.HTTPWorkers > 0) n = std::clamp(n, 1, std::max(1, HandlerWorkers(c) - kQuickWorkers));
  return n;
}

// Twice the running long work by default. With HTTPWorkers 20 and a pool of 20, 10 may run and the
// queue of 20 is cut to 20 - 10 - 4 = 6; it can reach 0.
int LongWorkQueueLength(const Config& c) {
  int q = c.LongWork_QueueLength > 0 ? c.LongWork_QueueLength : 2 * LongWorkConnections(c);
  // Nor does long work waiting (HandlerWorkers makes room for the queue when it derives the count).
  if (c.HTTPWorkers > 0)
    q = std::clamp(q, 0, std::max(0, HandlerWorkers(c) - LongWorkConnections(c) - kQuickWorkers));
  return q;
}

// A file that cannot be opened reads as empty text, which gives the defaults with the main keys
// listed in defaulted.
Config LoadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  return ParseConfig(text.str());
}

// Contains the password in clear; use DataSourceForLog for output.
std::string DataSource(const Config& c) {
  return c.MysqlServer_Username + ":" + c.MysqlServer_Password + "@tcp(" + c.MysqlServer_UrlPort +
         ")/" + c.MysqlServer_Database + "?charset=utf8mb4&loc=Local&parseTime=True";
}

// Masks a copy and reuses DataSource, so both texts keep one format. An empty password stays
// empty, which shows that none is set.
std::string DataSourceForLog(const Config& c) {
  Config masked = c;
  masked.MysqlServer_Password = c.MysqlServer_Password.empty() ? "" : "***";
  return DataSource(masked);
}

}  // namespace core
