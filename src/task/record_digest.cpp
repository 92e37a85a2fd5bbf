#include "task/record_digest.h"

#include <openssl/evp.h>

#include <algorithm>

#include "logs/println.h"
#include "task/origin.h"
#include "task/protocol.h"
#include "task/selection.h"
#include "task/stats.h"
#include "task/stats_rows.h"
#include "task/task_data_model.h"

namespace task {
namespace {

// The task row byte for byte (ids differing in letter case are other tasks), as Read_Task finds
// it, but always from the table: a cached record would hide a change made straight in MySQL.
constexpr const char* kTaskRowSql =
    "SELECT `t_task_id`, `t_uuid`, `t_name`, `t_doc1`, `t_pdf1`, `t_doc2`, `t_pdf2`, `t_doc3`, `t_pdf3` "
    "FROM `Task` WHERE `t_task_id` = ? AND BINARY `t_task_id` = ? ORDER BY `ID` LIMIT 1";
constexpr const char* kProtocolTextSql = "SELECT `t_protocol` FROM `TaskProtocol` WHERE `t_task_id` = ?";

std::string IntText(const std::optional<std::string>& v) { return v ? *v : "\\N"; }

const char* OriginText(const OriginMap& origins, int64_t id) { return OriginName(OriginOf(origins, id)); }

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

std::string CanonicalText(const std::optional<std::string>& text) {
  if (!text) return "\\N";
  std::string out;
  out.reserve(text->size());
  for (const char c : *text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '|': out += "\\|"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// The lines before the readings (format, task, protocol) to sink, and the stored protocol parsed
// into `protocol`. False when the task row is missing, its protocol is not one or a read failed.
bool WriteRecordHead(db::Target target, const std::string& T_task_id, int64_t version,
                     const std::function<void(std::string_view line)>& sink, TaskProtocol& protocol) {
  std::string line;
  bool found = false;
  const bool task_ok = db::Query(target, kTaskRowSql, {T_task_id, T_task_id}, [&](const db::Row& row) {
    line = "task";
    for (const auto& v : row.values) line += "|" + CanonicalText(v);
    line += "|" + std::to_string(version) + "\n";
    found = true;
    return false;
  });
  if (!task_ok || !found) {
    if (task_ok) logs::Println("WriteCanonicalRecord: no task", T_task_id);
    return false;
  }
  sink(std::string(kRecordFormat) + "\n");
  sink(line);

  std::optional<std::string> protocol_text;
  if (!db::Query(target, kProtocolTextSql, {T_task_id}, [&](const db::Row& row) {
        if (!row.values.empty()) protocol_text = row.values[0];
        return false;
      }))
    return false;
  sink("protocol|" + CanonicalText(protocol_text) + "\n");
  protocol = TaskProtocol{};
  if (protocol_text) {
    auto parsed = ParseStoredProtocol(*protocol_text);
    if (!parsed) {
      logs::Println("WriteCanonicalRecord: stored protocol of", T_task_id, "is not a protocol");
      return false;
    }
    protocol = std::move(*parsed);
  }
  return true;
}

// The readings' statement: the stored values in tenths as the lines print them, and the time as
// the statistics take it.
std::string ReadingsSql(const std::string& table, const std::string& where) {
  return "SELECT `ID`, `t_sn`, `t_id`, CAST(ROUND(`t_t` * 10) AS SIGNED), CAST(ROUND(`t_rh` * 10) AS SIGNED), "
         "DATE_FORMAT(`t_time`, '%Y-%m-%d %H:%i:%s'), TO_SECONDS(`t_time`) FROM `" + table + "`" + where;
}

std::optional<int64_t> NumberOf(const std::optional<std::string>& v) {
  return v ? std::optional<int64_t>(db::ParseInt64(*v)) : std::nullopt;
}

// The series, criterion and verdict lines of the whole task's statistics.
bool WriteStatsLines(StatsRows& stats_rows, db::Target target, const std::string& T_task_id,
                     const TaskProtocol& protocol, const std::function<void(std::string_view line)>& sink) {
  // The statistics of the whole task against its stored protocol, as /TaskData/Stats answers them
  // without a selection.
  const auto stats = stats_rows.Finish(target, T_task_id, SelectTaskData({}, "", ""), "", protocol);
  if (!stats) return false;
  for (const SeriesStats& s : stats->Series) {
    auto measure = [](const MeasureSums& m) {
      return std::to_string(m.n) + "|" + std::to_string(m.n ? m.min10 : 0) + "|" + std::to_string(m.n ? m.max10 : 0) +
             "|" + std::to_string(m.sum10);
    };
    sink("series|" + CanonicalText(s.T_sn) + "|" + std::to_string(s.T_id) + "|" + std::to_string(s.N) + "|" +
         measure(s.T) + "|" + measure(s.RH) + "|" + std::to_string(s.Check.Result) + "\n");
  }
  for (const Criterion& c : stats->criteria)
    sink("criterion|" + CanonicalText(c.Key) + "|" + (c.Pass ? "1" : "0") + "|" + CanonicalText(c.Limit) + "|" +
         CanonicalText(c.Value) + "\n");
  sink("verdict|" + CanonicalText(stats->Verdict) + "\n");
  return true;
}

}  // namespace

bool WriteCanonicalRecord(db::Target target, const std::string& T_task_id, int64_t version,
                          const std::function<void(std::string_view line)>& sink) {
  const auto table = TaskDataTableName(T_task_id);
  if (!table) return false;
  TaskProtocol protocol;
  if (!WriteRecordHead(target, T_task_id, version, sink, protocol)) return false;

  const auto origins = Read_TaskData_Origins(target, T_task_id);
  if (!origins) return false;
  // One statement gives the reading lines and the rows of the statistics below.
  StatsRows stats_rows;
  std::string line;
  const bool rows_ok = db::Query(target, ReadingsSql(*table, " ORDER BY `ID`"), {}, [&](const db::Row& row) {
    const auto& v = row.values;
    if (v.size() < 7 || !v[0]) return false;
    const int64_t id = db::ParseInt64(*v[0]);
    line = "reading|" + *v[0] + "|" + CanonicalText(v[1]) + "|" + IntText(v[2]) + "|" + IntText(v[3]) + "|" +
           IntText(v[4]) + "|" + CanonicalText(v[5]) + "|" + OriginText(*origins, id) + "\n";
    sink(line);
    stats_rows.Add(v[1], NumberOf(v[2]), NumberOf(v[3]), NumberOf(v[4]), NumberOf(v[6]), id,
                   origins->empty() ? Origin::kExtracted : OriginOf(*origins, id));
    return true;
  });
  if (!rows_ok) {
    logs::Println("WriteCanonicalRecord: readings of", T_task_id, "could not be read");
    return false;
  }
  return WriteStatsLines(stats_rows, target, T_task_id, protocol, sink);
}

std::optional<std::string> RecordDigest(db::Target target, const std::string& T_task_id, int64_t version) {
  Sha256 h;
  if (!WriteCanonicalRecord(target, T_task_id, version, [&](std::string_view line) { h.Update(line); }))
    return std::nullopt;
  return h.HexDigest();
}

}  // namespace task

namespace task {

bool RecordDigestOfRows::Begin(db::Target target, const std::string& T_task_id, int64_t version) {
  T_task_id_ = T_task_id;
  head_.clear();
  begun_ = TaskDataTableName(T_task_id) &&
           WriteRecordHead(target, T_task_id, version, [&](std::string_view line) { head_.append(line); }, protocol_);
  return begun_;
}

void RecordDigestOfRows::Add(int64_t id, const std::optional<std::string>& T_sn, std::optional<int64_t> T_id,
                             std::optional<int64_t> t10, std::optional<int64_t> h10, std::string_view time,
                             std::optional<int64_t> at, Origin origin) {
  Reading r;
  r.id = id;
  if (T_sn) {
    // Rows come in runs of one serial number.
    if (last_sn_ < 0 || sns_[static_cast<size_t>(last_sn_)] != *T_sn) {
      const auto it = std::find(sns_.begin(), sns_.end(), *T_sn);
      last_sn_ = static_cast<int32_t>(it - sns_.begin());
      if (it == sns_.end()) sns_.push_back(*T_sn);
    }
    r.sn = last_sn_;
  }
  if (T_id) r.t_id = static_cast<int32_t>(*T_id), r.has_t_id = true;
  if (t10) r.t10 = static_cast<int32_t>(*t10), r.has_t = true;
  if (h10) r.h10 = static_cast<int32_t>(*h10), r.has_h = true;
  if (at) r.at = *at, r.has_at = true;
  // "YYYY-M-DD ..." (the lists' form) gets the month's leading zero back.
  const size_t dash = time.find('-');
  std::string padded;
  if (dash != std::string_view::npos && dash + 2 < time.size() && time[dash + 2] == '-') {
    padded.assign(time.substr(0, dash + 1)).append("0").append(time.substr(dash + 1));
    time = padded;
  }
  if (!time.empty()) {
    r.time_n = static_cast<uint8_t>(std::min(time.size(), sizeof r.time));
    std::copy(time.begin(), time.begin() + r.time_n, r.time);
  }
  r.origin = origin;
  rows_.push_back(r);
}

std::optional<std::string> RecordDigestOfRows::Finish(db::Target target, const DataSelection* read,
                                                      const OriginMap& origins) {
  if (!begun_) return std::nullopt;
  const auto table = TaskDataTableName(T_task_id_);
  if (!table) return std::nullopt;
  // The rest of the table: every row the selection does not take (a condition that is NULL, as a
  // bound on a NULL time, does not take it either).
  if (!read || !read->where.empty()) {
    const std::string where = read ? " WHERE (" + read->where.substr(7) + ") IS NOT TRUE" : "";
    const std::vector<db::Value> binds = read ? read->binds : std::vector<db::Value>{};
    const bool ok = db::Query(target, ReadingsSql(*table, where), binds, [&](const db::Row& row) {
      const auto& v = row.values;
      if (v.size() < 7 || !v[0]) return false;
      const int64_t id = db::ParseInt64(*v[0]);
      Add(id, v[1], NumberOf(v[2]), NumberOf(v[3]), NumberOf(v[4]), v[5] ? std::string_view(*v[5]) : "",
          NumberOf(v[6]), OriginOf(origins, id));
      return true;
    });
    if (!ok) {
      logs::Println("WriteCanonicalRecord: readings of", T_task_id_, "could not be read");
      return std::nullopt;
    }
  }

  std::sort(rows_.begin(), rows_.end(), [](const Reading& a, const Reading& b) { return a.id < b.id; });
  Sha256 h;
  h.Update(head_);
  StatsRows stats_rows;
  std::string line;
  std::optional<std::string> sn;
  auto number = [](bool has, int64_t v) { return has ? std::to_string(v) : std::string("\\N"); };
  for (size_t i = 0; i < rows_.size(); ++i) {
    const Reading& r = rows_[i];
    if (i > 0 && rows_[i - 1].id == r.id) continue;  // handed over twice
    if (r.sn >= 0) sn = sns_[static_cast<size_t>(r.sn)];
    else sn.reset();
    line = "reading|" + std::to_string(r.id) + "|" + CanonicalText(sn) + "|" + number(r.has_t_id, r.t_id) + "|" +
           number(r.has_t, r.t10) + "|" + number(r.has_h, r.h10) + "|" +
           (r.time_n ? CanonicalText(std::string(r.time, r.time_n)) : std::string("\\N")) + "|" +
           OriginName(r.origin) + "\n";
    h.Update(line);
    auto opt = [](bool has, int64_t v) { return has ? std::optional<int64_t>(v) : std::nullopt; };
    stats_rows.Add(sn, opt(r.has_t_id, r.t_id), opt(r.has_t, r.t10), opt(r.has_h, r.h10), opt(r.has_at, r.at), r.id,
                   r.origin);
  }
  std::vector<Reading>().swap(rows_);
  if (!WriteStatsLines(stats_rows, target, T_task_id_, protocol_, [&](std::string_view l) { h.Update(l); }))
    return std::nullopt;
  return h.HexDigest();
}

}  // namespace task
