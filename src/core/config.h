#pragma once
// Settings of the service, read once at start-up from conf/app.conf (INI, "key = value").
// A missing text key reads as ""; a missing or non-numeric number key reads as 0.
#include <string>
#include <vector>

namespace core {

// Where Debian's libjs-dygraphs package installs the charting library.
inline constexpr const char* kDefaultConsoleLibDir = "/usr/share/javascript/dygraphs";

struct Config {
  std::string HTTPPort;                     // listening port, decimal text ("8080")
  std::string AppName;                      // key "appname"; also the start of the server name
  std::string MysqlServer_UrlPort;          // MySQL host:port
  std::string MysqlServer_Database;         // schema name
  std::string MysqlServer_Username;         // MySQL user
  std::string MysqlServer_Password;         // MySQL password (secret: never logged)
  int MysqlServer_MaxIdleConnections = 0;   // most idle pooled connections; 0 keeps none idle
  int MysqlServer_MaxOpenConnections = 0;   // most open connections; 0 = as many as the server takes
  std::string Redis_address;                // Redis host:port
  std::string Redis_password;               // Redis password (secret: never logged)
  std::string Redis_dbNum;                  // Redis database number, as text
  std::string Redis_sentinels;              // optional: comma-separated host:port of the Sentinel set
  std::string Redis_master_name;            // optional: the name the sentinels know the primary by
  std::string Qiniu_AccessKey;              // object-store access key
  std::string Qiniu_SecretKey;              // object-store secret key (secret: never logged)
  std::string Qiniu_BUCKET;                 // object-store bucket
  std::string Qiniu_UcHost;                 // region-query host of the object store (optional key)
  bool Metrics_LoopbackOnly = false;        // optional key: 1 = /metrics answers loopback peers only
  // Optional key: the installed charting library (Debian's libjs-dygraphs), served under /console/lib/.
  std::string Console_LibDir = kDefaultConsoleLibDir;

  // Optional keys: missing or not a positive number, they take the default shown.
  int Log_MaxFileMB = 100;  // the log file is rotated when it would grow past this many MiB
  int Log_MaxFiles = 5;     // log files kept, the current one included (Mqtt.log, Mqtt.1.log, ...)
  int Login_HashSlots = 0;  // password hashes computed at once; 0 = the number of cores less one (at least 1)
  int Login_QueueLength = 8;  // logins waiting for a hash slot; further ones are answered 503
  // Failed logins, counted in Redis over a window that starts at the first failure: beyond a bound
  // further logins of that name from that address (or any login from that address) are refused
  // without checking the password. 0 in a bound turns that count off.
  int Login_FailuresPerName = 5;       // failures per account name and client address
  int Login_FailuresPerAddress = 100;  // failures per client address, whatever the names
  int Login_FailureWindow = 900;       // seconds a count lives from its first failure
  // Comma-separated addresses of reverse proxies whose X-Forwarded-For names the client; requests
  // from any other peer are counted under the peer's own address.
  std::string HTTPTrustedProxies;

  // Long work (exports, extraction, continuity check, statistics, fill) leases MySQL connections
  // from a share of the pool; beyond it requests queue in arrival order, and beyond the queue
  // they are answered 503 with Retry-After.
  int LongWork_Connections = 0;  // the share; 0 = half of MysqlServer_MaxOpenConnections (at least 1)
  int LongWork_QueueLength = 0;  // long requests waiting for the share; 0 = twice the share

  // Serving (optional keys; a missing, malformed or non-positive value takes the default).
  int HTTPWorkers = 0;                      // handler threads; 0 = derived from the pool limits (HandlerWorkers)
  int HTTPActiveHandlers = 0;               // handlers run at once; 0 = derived (ActiveHandlers)
  int HTTPIdleTimeout = 60;                 // seconds a keep-alive connection may wait for its next request
  int HTTPHeadTimeout = 10;                 // seconds from the first byte of a request to the end of its head
  int HTTPBodyTimeout = 30;                 // seconds a request body may go without receiving a byte
  int HTTPMaxConnections = 10000;           // open connections at most; further ones are closed at once

  // Locks shared by every instance (optional keys; a missing, malformed or non-positive value takes
  // the default). A lock's lease runs Lock_LeaseSeconds from its last renewal; the holder renews
  // every Lock_RenewSeconds (at most half the lease, else a third of it), so the locks of an
  // instance that died are free again within Lock_LeaseSeconds.
  int Lock_LeaseSeconds = 30;
  int Lock_RenewSeconds = 10;

  // Keys that were missing or malformed, in the order of the fields above (they took their defaults).
  std::vector<std::string> defaulted;
};

// Default region-query host of the cloud object store when Qiniu_UcHost is not configured.
inline constexpr const char* kDefaultQiniuUcHost = "https://uc.qbox.me";

// Default page size of every paged list.
inline constexpr int Page_size = 10;

// Public base URL of the storage domain (scheme and host, no trailing slash); fixed at build time.
inline constexpr const char* OssQiniu = OSS_QINIU_URL;

// Handler threads: HTTPWorkers when set; otherwise one per MySQL connection the pool may open plus
// four for requests that only need Redis (a handler blocks on one pooled connection at a time, so
// more threads would only wait inside the pool), 32 when the pool has no limit, plus one for each
// place in the long-work queue (so waiting long requests never hold the threads quick ones need);
// within 4..512.
int HandlerWorkers(const Config& c);

// Handlers run at once: HTTPActiveHandlers when set; otherwise two per usable core plus two, or
// the MySQL pool's connection limit when that is larger, within the handler threads. A handler of
// a quick request spends most of its time waiting for MySQL and Redis, not on a core: bounded by
// this process's cores alone, a server on two cores (where MariaDB runs elsewhere, or on more
// cores) left the pool's connections idle and answered /Device/List at 0.56x the plain client at
// 32 connections; with the pool's limit it keeps pace. The pool bounds MariaDB's share anyway.
int ActiveHandlers(const Config& c);

// The long-work share of the pool and the length of its queue, with their defaults applied; with
// HTTPWorkers set by hand both are cut so that four handler threads always stay for quick requests.
int LongWorkConnections(const Config& c);
int LongWorkQueueLength(const Config& c);

// Parses INI text. Keys are matched case-insensitively in the unnamed (top) section; values may be
// wrapped in double quotes.
Config ParseConfig(const std::string& text);

// Reads the file; a missing file gives an all-default Config (every key listed as defaulted).
Config LoadConfig(const std::string& path);

// The MySQL data-source text: user:password@tcp(host:port)/db?charset=utf8mb4&loc=Local&parseTime=True
std::string DataSource(const Config& c);
// The same with the password replaced by "***", for logs.
std::string DataSourceForLog(const Config& c);

// Number key parsing: a decimal integer with optional sign, nothing else; 0 and false otherwise.
bool ParseConfigInt(const std::string& text, int& out);

}  // namespace core
