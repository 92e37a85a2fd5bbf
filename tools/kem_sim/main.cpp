// kem_sim: stands in for the outside collection service. Fills the reading tables
// "Z_DeviceData_<sn>" with plausible temperature/humidity series (a start, an interval, a count,
// optional gaps and jitter), fast: one LOAD DATA LOCAL statement fed from memory per logger (or
// multi-row INSERTs of many thousands of rows), inside one transaction per logger. The "demo" command gives a fresh installation a few registered
// loggers with a week of 5-minute readings each, and is safe to run again.
//
// Settings come from conf/app.conf in the working directory; --mysql/--user/--database override
// them. The password: --password, else KEM_MYSQL_PASSWORD when --mysql names another server,
// else the file's.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/config.h"
#include "db/driver.h"
#include "db/mapper.h"
#include "db/schema.h"
#include "device/device_data_model.h"
#include "device/device_model.h"
#include "logs/println.h"
#include "util/time.h"

namespace {

// The defaults quoted in this text are typed by hand and repeat the initial values in Options, so
// a change to one needs the same change in the other.
constexpr const char* kUsage = R"(usage: kem_sim [fill] [options]     write readings for the loggers named by --sn
       kem_sim demo [options]            register demo loggers with a week of 5-minute readings
                                         (idempotent: loggers and readings already there are kept)
       kem_sim --demo                    the same as "kem_sim demo"

connection (default: conf/app.conf in the working directory):
  --conf PATH            configuration file to read (default conf/app.conf)
  --mysql HOST:PORT      MySQL address
  --user NAME            MySQL user
  --database NAME        MySQL database
  --password TEXT        MySQL password; with --mysql, prefer the environment variable
                         KEM_MYSQL_PASSWORD, which other users cannot see in the process list

series (fill):
  --sn SN[,SN...]        serial numbers (letters, digits, underscore); repeatable
  --start TIME           first reading, "YYYY-MM-DD HH:MM:SS" local time
                         (default: so that the last reading falls on the current interval)
  --interval SECONDS     recording interval (default 300)
  --count N              readings per logger before gaps are cut out (default 2016 = a week at 300 s)
  --probe N              probe number stored in t_id (default 1)
  --gap-prob P           chance 0..1 that any one reading is missing (default 0)
  --gap START,END        leave out readings from START to END inclusive; repeatable
  --jitter SECONDS       move each reading by a random -S..+S seconds (default 0)
  --temp C               mean temperature (default 4.0); --rh PCT mean humidity (default 60)
  --seed N               random seed (default 1: the same options give the same rows)
  --method load|insert   LOAD DATA LOCAL fed from memory (default; falls back to INSERT when the
                         server refuses it) or multi-row INSERT statements only
  --batch N              rows per INSERT statement (default 10000)
  --truncate             empty each table before writing
  --register             also add a register row (T_State 1) for loggers not registered yet

Tables are created when missing, with the service's own CREATE statement.
)";

// Tested against the nominal slot time. ParseArgs does not compare the two ends, and a gap whose
// from is later than its to matches no slot.
struct Gap {
  int64_t from = 0, to = 0;  // unix seconds, inclusive
};

// The optional fields stay empty when their flag is not given, which lets Connection fall back to
// the configuration file and RunFill work out a start. The demo command takes the connection
// settings, seed, method and batch from here, and sets its own series values.
struct Options {
  std::string command = "fill";
  std::string conf = "conf/app.conf";
  std::optional<std::string> mysql, user, password, database;
  std::vector<std::string> sns;
  std::optional<int64_t> start;
  int64_t interval = 300;
  int64_t count = 2016;
  int64_t probe = 1;
  double gap_prob = 0;
  std::vector<Gap> gaps;
  int64_t jitter = 0;
  double temp = 4.0;
  double rh = 60.0;
  uint64_t seed = 1;
  int64_t batch = 10000;
  bool truncate = false;
  bool do_register = false;
  bool insert_only = false;
};

// Exit code 2 marks wrong usage or settings, while failures during the work end in 1. std::exit
// does not unwind the stack, so destructors of local objects in the callers do not run.
[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "kem_sim: %s\n", msg.c_str());
  std::exit(2);
}

// The whole text must be one decimal number: for "12x" the end pointer stops at the x and the
// value is refused, as is one outside the range of long long.
int64_t ParseInt(const std::string& flag, const std::string& v, int64_t min) {
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure here.
  errno = 0;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno != 0 || n < min) Die(flag + ": expected an integer >= " + std::to_string(min));
  return n;
}

// The finite check refuses the words "inf" and "nan", which strtod accepts, as well as numbers too
// large for a double.
double ParseDouble(const std::string& flag, const std::string& v) {
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  if (v.empty() || *end != '\0' || !std::isfinite(d)) Die(flag + ": expected a number");
  return d;
}

int64_t ParseTime(const std::string& flag, const std::string& v) {
  const auto t = util::Time::ParseSql(v);
  if (!t || !t->set) Die(flag + ": expected \"YYYY-MM-DD HH:MM:SS\"");
  return t->UnixSeconds();
}

// Appends to the list, so a repeated --sn adds to the earlier ones. Empty items are dropped:
// "A,,B," gives A and B. The loop may reach pos == size after a trailing comma, where substr still
// validly returns an empty string.
void SplitInto(const std::string& list, std::vector<std::string>& out) {
  size_t pos = 0;
  while (pos <= list.size()) {
    const size_t comma = list.find(',', pos);
    const std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
}

// Arguments are handled from left to right: a repeated single-value flag keeps its last value,
// while --sn and --gap collect.
Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves the loop's own index past the value, so each branch may call this only once per flag.
    // The next argument is taken whatever it looks like, which lets "--temp -18" work.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die(a + " needs a value");
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "demo" || a == "--demo") {
      o.command = "demo";
    } else if (a == "fill") {
      o.command = "fill";
    } else if (a == "--conf") {
      o.conf = value();
    } else if (a == "--mysql") {
      o.mysql = value();
    } else if (a == "--user") {
      o.user = value();
    } else if (a == "--password") {
      o.password = value();
    } else if (a == "--database") {
      o.database = value();
    } else if (a == "--sn") {
      SplitInto(value(), o.sns);
    } else if (a == "--start") {
      o.start = ParseTime(a, value());
    } else if (a == "--interval") {
      o.interval = ParseInt(a, value(), 1);
    } else if (a == "--count") {
      o.count = ParseInt(a, value(), 0);
    } else if (a == "--probe") {
      o.probe = ParseInt(a, value(), INT32_MIN);
    } else if (a == "--gap-prob") {
      o.gap_prob = ParseDouble(a, value());
      if (o.gap_prob < 0 || o.gap_prob > 1) Die("--gap-prob: expected 0..1");
    } else if (a == "--gap") {
      std::vector<std::string> ends;
      SplitInto(value(), ends);
      // The time format holds no comma, so the split is unambiguous. An empty end is dropped by
      // SplitInto and then fails this count.
      if (ends.size() != 2) Die("--gap: expected START,END");
      o.gaps.push_back({ParseTime(a, ends[0]), ParseTime(a, ends[1])});
    } else if (a == "--jitter") {
      o.jitter = ParseInt(a, value(), 0);
    } else if (a == "--temp") {
      o.temp = ParseDouble(a, value());
    } else if (a == "--rh") {
      o.rh = ParseDouble(a, value());
    } else if (a == "--seed") {
      o.seed = static_cast<uint64_t>(ParseInt(a, value(), 0));
    } else if (a == "--batch") {
      o.batch = ParseInt(a, value(), 1);
    } else if (a == "--method") {
      const std::string m = value();
      if (m != "load" && m != "insert") Die("--method: expected load or insert");
      o.insert_only = m == "insert";
    } else if (a == "--truncate") {
      o.truncate = true;
    } else if (a == "--register") {
      o.do_register = true;
    } else {
      Die("unknown argument " + a + " (see --help)");
    }
  }
  return o;
}

// ---- connection ------------------------------------------------------------------------------

db::ConnConfig Connection(const Options& o) {
  core::Config c;
  // Opening the file only tests that it can be read; LoadConfig then opens it by its path. Without
  // the file the run goes on only if both --mysql and --database were given, and the remaining
  // settings come from the defaults of core::Config.
  if (std::FILE* f = std::fopen(o.conf.c_str(), "r")) {
    std::fclose(f);
    c = core::LoadConfig(o.conf);
  } else if (!o.mysql || !o.database) {
    Die("cannot read " + o.conf + "; give --mysql, --user and --database (password in KEM_MYSQL_PASSWORD)");
  }
  db::ConnConfig cc;
  db::SplitHostPort(o.mysql.value_or(c.MysqlServer_UrlPort), cc.host, cc.port);
  cc.user = o.user.value_or(c.MysqlServer_Username);
  cc.database = o.database.value_or(c.MysqlServer_Database);
  const char* env = std::getenv("KEM_MYSQL_PASSWORD");
  // An explicit --password wins even when it is empty, because the optional is then set. An empty
  // environment variable counts as absent.
  if (o.password) {
    cc.password = *o.password;
  } else if (o.mysql && env && *env) {
    cc.password = env;
  } else {
    cc.password = c.MysqlServer_Password;
  }
  if (cc.database.empty()) Die("no database named (conf/app.conf or --database)");
  return cc;
}

// ---- series ----------------------------------------------------------------------------------

struct Series {
  // Also mixed into the random seed, so loggers written with the same --seed still get different
  // curves.
  std::string sn;
  int64_t start = 0;  // unix seconds of the first slot
  int64_t interval = 300;
  // Slots, not rows: gaps are taken out of this number, so fewer rows may be written.
  int64_t count = 0;
  int32_t probe = 1;
  double temp = 4.0, rh = 60.0;
  double gap_prob = 0;
  std::vector<Gap> gaps;
  int64_t jitter = 0;
  uint64_t seed = 1;
};

// Filled by SeriesGen as it hands out readings. With rows at 0 the other fields hold no reading;
// EnsureRegistered checks rows before it uses them.
struct Last {
  int64_t rows = 0;
  int64_t time = 0;  // unix seconds of the last row written
  double t = 0, rh = 0;
};

// The readings of one series, one at a time: a slowly wandering level with a daily swing and
// sensor noise, rounded to tenths as the table stores them. The same series and seed give the
// same rows.
class SeriesGen {
 public:
  struct Reading {
    int32_t probe;
    double t, rh;
    int64_t when;  // unix seconds
  };

  // std::hash is defined by the standard library in use, so equal rows for equal options hold only
  // between builds with the same one. A jitter of 0 gives the valid range 0..0. The phase takes
  // the first random number, so moving that draw changes every later value.
  explicit SeriesGen(const Series& s)
      : s_(s), rng_(s.seed ^ std::hash<std::string>{}(s.sn)), jitter_(-s.jitter, s.jitter) {
    phase_ = unit_(rng_) * 2 * std::numbers::pi;
  }

  // Walks the slots until one survives the gaps and returns it. Once the slots are used up it
  // returns false on every further call and leaves r untouched, which FeedRead relies on.
  bool Next(Reading& r) {
    while (k_ < s_.count) {
      // The index advances before any of the skips below; otherwise a slot cut out by a gap would
      // be tried again forever.
      const int64_t slot = s_.start + k_++ * s_.interval;
      // Each step keeps 98 % of the old drift and adds noise with a deviation of 0.3 * 0.15 =
      // 0.045, so the drift wanders but is pulled back to zero, settling at a spread of about 0.23
      // degrees.
      drift_ = 0.98 * drift_ + noise_(rng_) * 0.3;
      // One full sine wave per UTC day; the random phase places the warmest hour differently for
      // each logger.
      const double day = std::sin(2 * std::numbers::pi * static_cast<double>(slot % 86400) / 86400.0 + phase_);
      const double t = std::round((s_.temp + 1.2 * day + drift_ + noise_(rng_)) * 10) / 10;
      // Humidity moves against temperature. With means of 4.0 and 60, day = 1 and no drift or
      // noise, the reading is 5.2 degrees and 54.0 %. The clamp keeps extreme means within 0..100.
      const double rh =
          std::clamp(std::round((s_.rh - 6 * day - 4 * drift_ + 3 * noise_(rng_)) * 10) / 10, 0.0, 100.0);
      // Both values are computed before the gap tests, so a missing slot still advances the drift
      // and the random numbers. Without jitter, adding a --gap therefore leaves the remaining rows
      // unchanged. A chance of 1 drops every slot, since the draws lie below 1.
      if (s_.gap_prob > 0 && unit_(rng_) < s_.gap_prob) continue;
      bool in_gap = false;
      for (const auto& g : s_.gaps) in_gap = in_gap || (slot >= g.from && slot <= g.to);
      if (in_gap) continue;
      // Jitter is added after the gap tests, so a reading may be moved into a gap. A jitter above
      // half the interval can also put rows out of time order: at 300 s with a jitter of 200,
      // slots 0 and 300 may become 200 and 100.
      r = {s_.probe, t, rh, slot + (s_.jitter > 0 ? jitter_(rng_) : 0)};
      last_.rows++;
      last_.time = r.when;
      last_.t = t;
      last_.rh = rh;
      return true;
    }
    return false;
  }

  // Counts what was handed out, not what the server stored, so it describes the table's new rows
  // only once the COMMIT has succeeded.
  const Last& last() const { return last_; }

 private:
  Series s_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
  std::normal_distribution<double> noise_{0.0, 0.15};
  std::uniform_int_distribution<int64_t> jitter_;
  double phase_ = 0;
  double drift_ = 0;
  int64_t k_ = 0;
  Last last_;
};

// "probe,t,rh," then the time in the given quoting: 'YYYY-MM-DD HH:MM:SS' or the bare text.
size_t FormatReading(char* buf, size_t size, const SeriesGen::Reading& r, char sep, bool quote_time) {
  const util::LocalParts p = util::ToLocal(r.when);
  const char* q = quote_time ? "'" : "";
  const int n = std::snprintf(buf, size, "%d%c%.1f%c%.1f%c%s%04d-%02d-%02d %02d:%02d:%02d%s", r.probe, sep, r.t,
                              sep, r.rh, sep, q, p.year, p.month, p.day, p.hour, p.minute, p.second, q);
  // snprintf returns the length the full text would have had, so the result is capped at what the
  // buffer really holds without the closing zero.
  return n > 0 ? std::min(static_cast<size_t>(n), size - 1) : 0;
}

// For statements without a result set only: nothing here fetches rows, and an unread result would
// block the next statement on this connection. It prints the server's error itself, so callers
// need only act on false.
bool RunText(MYSQL* conn, const std::string& sql) {
  if (mysql_real_query(conn, sql.data(), sql.size()) != 0) {
    std::fprintf(stderr, "kem_sim: %s\n", mysql_error(conn));
    return false;
  }
  return true;
}

// Multi-row INSERTs of `batch` rows each. Every value is a number or a time this program
// formats itself; the table name passed the reading-table rule.
bool InsertRows(MYSQL* conn, const std::string& table, SeriesGen& gen, int64_t batch) {
  const std::string head = "INSERT INTO `" + table + "` (t_id, t_t, t_rh, t_time) VALUES ";
  std::string sql;
  // A row such as (1,4.3,60.2,'...') with a 19-character time and its comma takes 35 bytes, so 48
  // per row normally avoids regrowth. The whole batch becomes one statement, which must fit the
  // server's max_allowed_packet.
  sql.reserve(static_cast<size_t>(batch) * 48 + head.size());
  int64_t in_batch = 0;
  SeriesGen::Reading r{};
  char buf[96];
  while (gen.Next(r)) {
    sql.append(in_batch == 0 ? head : std::string(","));
    sql.push_back('(');
    sql.append(buf, FormatReading(buf, sizeof buf, r, ',', true));
    sql.push_back(')');
    if (++in_batch >= batch) {
      if (!RunText(conn, sql)) return false;
      sql.clear();
      in_batch = 0;
    }
  }
  // Sends the last, shorter batch: 25000 rows at 10000 per batch go out as 10000, 10000 and 5000.
  // With nothing left over no statement is sent, because an INSERT without rows is a syntax error.
  return in_batch == 0 || RunText(conn, sql);
}

// LOAD DATA LOCAL fed from memory: the connection's file handler ignores the file name and hands
// the server the generated lines, so no file is written and no local file can be read.
struct LoadFeed {
  // Borrowed; the generator must outlive the LOAD DATA statement.
  SeriesGen* gen;
  std::string pending;  // part of a line that did not fit into the last buffer
  size_t pending_at = 0;
};

// The userdata registered in LoadRows becomes the handle that the client library passes to the
// other callbacks; 0 means success.
int FeedInit(void** ptr, const char*, void* userdata) {
  *ptr = userdata;
  return 0;
}

// The client library calls this repeatedly until it returns 0, the end of the data. Lines may be
// split between calls: with a 50-byte buffer and 31-byte lines, the first call delivers one line
// and 19 bytes of the next, and the second call starts with the other 12.
int FeedRead(void* ptr, char* buf, unsigned int buf_len) {
  auto* f = static_cast<LoadFeed*>(ptr);
  unsigned int used = 0;
  char line[96];
  while (used < buf_len) {
    if (f->pending_at < f->pending.size()) {
      const size_t n = std::min<size_t>(buf_len - used, f->pending.size() - f->pending_at);
      std::memcpy(buf + used, f->pending.data() + f->pending_at, n);
      used += static_cast<unsigned int>(n);
      f->pending_at += n;
      continue;
    }
    SeriesGen::Reading r{};
    if (!f->gen->Next(r)) break;
    // One byte is held back from the formatter, so the newline still fits after the longest text
    // it can return.
    size_t n = FormatReading(line, sizeof line - 1, r, '\t', false);
    line[n++] = '\n';
    f->pending.assign(line, n);
    f->pending_at = 0;
  }
  return static_cast<int>(used);
}

// Nothing to release: the feed lives on the stack of LoadRows.
void FeedEnd(void*) {}

// Completes the set of four callbacks the library takes; neither FeedInit nor FeedRead returns a
// failure code of its own.
int FeedError(void*, char* msg, unsigned int len) {
  std::snprintf(msg, len, "kem_sim feed failed");
  return 1;
}

bool LoadRows(MYSQL* conn, const std::string& table, SeriesGen& gen) {
  LoadFeed feed{&gen, {}, 0};
  // Must be in place before the statement runs, because the server asks for the data while
  // executing it.
  mysql_set_local_infile_handler(conn, FeedInit, FeedRead, FeedEnd, FeedError, &feed);
  const bool ok = RunText(conn, "LOAD DATA LOCAL INFILE 'kem_sim' INTO TABLE `" + table +
                                    "` FIELDS TERMINATED BY '\\t' LINES TERMINATED BY '\\n' "
                                    "(t_id, t_t, t_rh, t_time)");
  // The handler holds a pointer to the local feed, which is gone after the return, so it is
  // removed on success and on failure alike.
  mysql_set_local_infile_default(conn);
  return ok;
}

// A connection of its own that may send local data (only ever from the handler above).
db::MysqlPtr ConnectForLoad(const db::ConnConfig& cfg, std::string* error) {
  db::MysqlPtr m(mysql_init(nullptr));
  if (!m) return nullptr;
  const unsigned on = 1;
  // These options take effect only if set before mysql_real_connect. Local data must also be
  // allowed by the server's local_infile setting; if it is not, WriteSeries falls back to INSERT.
  mysql_options(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(m.get(), MYSQL_OPT_LOCAL_INFILE, &on);
  mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &cfg.connect_timeout_s);
  mysql_options(m.get(), MYSQL_OPT_READ_TIMEOUT, &cfg.read_timeout_s);
  mysql_options(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &cfg.read_timeout_s);
  if (!mysql_real_connect(m.get(), cfg.host.c_str(), cfg.user.c_str(), cfg.password.c_str(),
                          cfg.database.c_str(), cfg.port, nullptr, 0)) {
    // The message belongs to the connection handle, which is closed on return, so it is copied out
    // first.
    if (error) *error = mysql_error(m.get());
    return nullptr;
  }
  return m;
}

enum class Method { Load, Insert };

// Writes one logger's series in one transaction; LOAD DATA first, multi-row INSERTs when the
// server refuses local data. Absent on failure (reported).
std::optional<Last> WriteSeries(MYSQL* conn, const std::string& table, const Series& s, int64_t batch,
                                bool truncate, Method method) {
  // An emptied table numbers its rows from 5 again, like a new one.
  if (truncate && (!RunText(conn, "TRUNCATE TABLE `" + table + "`") ||
                   !RunText(conn, "ALTER TABLE `" + table + "` AUTO_INCREMENT = 5")))
    return std::nullopt;
  // The transaction starts only now because TRUNCATE and ALTER TABLE commit by themselves in
  // MySQL; a later ROLLBACK does not bring the emptied rows back.
  if (method == Method::Load) {
    SeriesGen gen(s);
    if (!RunText(conn, "START TRANSACTION")) return std::nullopt;
    if (LoadRows(conn, table, gen) && RunText(conn, "COMMIT")) return gen.last();
    // Any failure of the load or of its COMMIT arrives here. The rollback has to come before the
    // INSERT attempt, or rows already loaded could be written twice.
    RunText(conn, "ROLLBACK");
    std::fprintf(stderr, "kem_sim: LOAD DATA LOCAL refused; writing with INSERT statements\n");
  }
  // A fresh generator, since the first may have used up part of its slots; the same series and
  // seed produce the same rows from the start.
  SeriesGen gen(s);
  if (!RunText(conn, "START TRANSACTION")) return std::nullopt;
  if (InsertRows(conn, table, gen, batch) && RunText(conn, "COMMIT")) return gen.last();
  RunText(conn, "ROLLBACK");
  return std::nullopt;
}

// The register row of a logger, as the collection side keeps it; an existing row is left alone.
// True when the logger is registered afterwards.
bool EnsureRegistered(db::Pool& pool, const Series& s, const Last& last, const std::string& msisdn) {
  // A failed lookup must be told apart from a missing row: inserting after an error could add a
  // second row for the same logger.
  const auto found = db::ReadOne(pool, device::DeviceTable(), db::Cond::Eq("T_sn", s.sn));
  if (found.status == db::Status::Error) return false;
  if (found.ok()) return true;
  device::Device d;
  d.T_sn = s.sn;
  d.T_id = s.probe;
  d.T_MSISDN = msisdn;
  d.T_State = 1;
  d.T_version = 3;
  d.T_signal = 24;
  d.T_electric = 87;
  d.T_up_time_interval = static_cast<int32_t>(s.interval);
  d.T_note_time_interval = static_cast<int32_t>(s.interval);
  d.T_note_file_num = static_cast<int32_t>(last.rows);
  // Without any rows the reading fields keep the defaults of device::Device.
  if (last.rows > 0) {
    d.T_t = static_cast<float>(last.t);
    d.T_rh = static_cast<float>(last.rh);
    d.T_time = util::Time::FromUnixSeconds(last.time);
  }
  return db::Insert(pool, device::DeviceTable(), d).has_value();
}

// Creates the Device table (and the class tables) when the service has never run on this database.
bool EnsureRegisterTables(db::Pool& pool) {
  db::Registry reg;
  reg.Register(device::DeviceTable().info());
  return db::SyncSchema(pool, reg).ok;
}

// Where the rows go: the pool (register rows, table creation) and one connection that may send
// local data for LOAD DATA.
struct Target {
  // Both connections are borrowed from main, which keeps them open until the command returns.
  db::Pool* pool;
  MYSQL* bulk;
  Method method;
  int64_t batch;
};

// Fills one series: creates the table, writes the rows. Absent on failure (reported).
std::optional<Last> Fill(Target& to, const Series& s, bool truncate) {
  // The name is pasted into SQL text, where it cannot be bound as a parameter, so a serial number
  // that fails the naming rule stops here.
  const auto table = device::DeviceDataTableName(s.sn);
  if (!table) {
    std::fprintf(stderr, "kem_sim: serial number %s is not usable as a table name "
                 "(letters, digits and underscore, at most 51 characters)\n", s.sn.c_str());
    return std::nullopt;
  }
  // Runs on a pool connection before the bulk connection touches the table. MySQL commits the
  // creation at once, so the other connection sees it.
  if (!device::CREATE_DeviceData(*to.pool, s.sn)) {
    std::fprintf(stderr, "kem_sim: cannot create %s\n", table->c_str());
    return std::nullopt;
  }
  // The measured time includes emptying the table and a LOAD DATA attempt that failed before the
  // INSERTs.
  const auto t0 = std::chrono::steady_clock::now();
  auto last = WriteSeries(to.bulk, *table, s, to.batch, truncate, to.method);
  if (!last) return std::nullopt;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("kem_sim: %s: %lld rows in %.2f s (%.0f rows/s)\n", table->c_str(),
              static_cast<long long>(last->rows), secs, secs > 0 ? static_cast<double>(last->rows) / secs : 0.0);
  std::fflush(stdout);
  return last;
}

// The last slot is now rounded down to a multiple of the interval: with now = 1000, interval 300
// and count 3 it is 900, and the start is 300. The interval must not be 0; ParseArgs enforces at
// least 1.
int64_t AlignedStart(int64_t interval, int64_t count) {
  const int64_t now = util::Time::Now().UnixSeconds();
  const int64_t last_slot = now - now % interval;
  return last_slot - (count > 0 ? count - 1 : 0) * interval;
}

// A logger that fails is counted and the loop goes on with the next one; a single failure makes
// the exit code 1.
int RunFill(Target& to, const Options& o) {
  if (o.sns.empty()) Die("fill needs --sn (see --help)");
  if (o.do_register && !EnsureRegisterTables(*to.pool)) return 1;
  int failures = 0;
  for (const auto& sn : o.sns) {
    Series s;
    s.sn = sn;
    s.interval = o.interval;
    s.count = o.count;
    // Without --start the clock is read again for each logger, so in a long run later loggers may
    // start some intervals after the first.
    s.start = o.start.value_or(AlignedStart(o.interval, o.count));
    s.probe = static_cast<int32_t>(o.probe);
    s.temp = o.temp;
    s.rh = o.rh;
    s.gap_prob = o.gap_prob;
    s.gaps = o.gaps;
    s.jitter = o.jitter;
    s.seed = o.seed;
    const auto last = Fill(to, s, o.truncate);
    if (!last) {
      ++failures;
      continue;
    }
    // Comes after the rows because the register row carries the last reading and the row count.
    if (o.do_register && !EnsureRegistered(*to.pool, s, *last, "")) ++failures;
  }
  return failures == 0 ? 0 : 1;
}

// Demo loggers: a cold room, a freezer, a pharmacy shelf and a truck with a lost hour.
int RunDemo(Target& to, const Options& o) {
  db::Pool& pool = *to.pool;
  if (!EnsureRegisterTables(pool)) return 1;
  struct Demo {
    const char* sn;
    const char* msisdn;
    double temp, rh;
    bool lost_hour;
  } demos[] = {
      {"KEMDEMO001", "1440000000001", 4.0, 62.0, false},
      {"KEMDEMO002", "1440000000002", -18.0, 45.0, false},
      {"KEMDEMO003", "1440000000003", 20.0, 50.0, false},
      {"KEMDEMO004", "1440000000004", 5.0, 70.0, true},
  };
  constexpr int64_t kInterval = 300;
  constexpr int64_t kWeek = 7 * 86400 / kInterval;
  // Computed once, so all demo loggers share the same slots: 7 * 86400 / 300 = 2016 each.
  const int64_t start = AlignedStart(kInterval, kWeek);
  int failures = 0;
  for (const auto& d : demos) {
    Series s;
    s.sn = d.sn;
    s.interval = kInterval;
    s.count = kWeek;
    s.start = start;
    s.probe = 1;
    s.temp = d.temp;
    s.rh = d.rh;
    s.seed = o.seed;
    // Both ends count, so the hour removes 3600 / 300 + 1 = 13 slots and leaves 2003 rows.
    if (d.lost_hour) s.gaps.push_back({start + 3 * 86400, start + 3 * 86400 + 3600});

    // Dereferenced without a check because the fixed serial numbers above satisfy the naming rule.
    // A new entry must do so too.
    const auto table = *device::DeviceDataTableName(s.sn);
    if (!device::CREATE_DeviceData(pool, s.sn)) {
      ++failures;
      continue;
    }
    const auto have = db::QueryInt(pool, "SELECT COUNT(ID) FROM `" + table + "`", {});
    if (!have) {
      ++failures;
      continue;
    }
    Last last;
    // Only an empty table is filled, which is what keeps a second run from adding the week again.
    if (*have == 0) {
      const auto written = Fill(to, s, false);
      if (!written) {
        ++failures;
        continue;
      }
      last = *written;
    } else {
      std::printf("kem_sim: %s already holds %lld readings; left as it is\n", table.c_str(),
                  static_cast<long long>(*have));
      last.rows = *have;
    }
    // Also done for tables that already held readings, so a run that stopped before registering a
    // logger is completed by the next one.
    if (!EnsureRegistered(pool, s, last, d.msisdn)) ++failures;
  }
  std::printf("kem_sim: demo loggers KEMDEMO001..KEMDEMO004 %s\n", failures ? "incomplete" : "ready");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Parsed before anything connects, so --help and wrong options end the program without a server.
  const Options o = ParseArgs(argc, argv);
  db::Pool pool(Connection(o), 1, 2);
  std::string err;
  if (!pool.Open(&err)) {
    std::fprintf(stderr, "kem_sim: cannot reach MySQL at %s:%u: %s\n", pool.config().host.c_str(),
                 pool.config().port, err.c_str());
    return 1;
  }
  db::MysqlPtr bulk = ConnectForLoad(pool.config(), &err);
  if (!bulk) {
    std::fprintf(stderr, "kem_sim: cannot reach MySQL: %s\n", err.c_str());
    return 1;
  }
  // The pool and the bulk connection are locals of main and outlive this struct, which only points
  // to them.
  Target to{&pool, bulk.get(), o.insert_only ? Method::Insert : Method::Load, o.batch};
  return o.command == "demo" ? RunDemo(to, o) : RunFill(to, o);
}
