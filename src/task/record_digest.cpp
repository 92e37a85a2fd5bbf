#include "task/record_digest.h"

#include <openssl/evp.h>

#include "logs/println.h"
#include "task/origin.h"
#include "task/protocol.h"
#include "task/selection.h"
#include "task/stats.h"
#include "task/stats_rows.h"
#include "task/task_data_model.h"
#include "task/task_table.h"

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

bool WriteCanonicalRecord(db::Target target, const std::string& T_task_id, int64_t version,
                          const std::function<void(std::string_view line)>& sink) {
  const auto table = TaskDataTable::For(T_task_id);
  if (!table) return false;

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
  TaskProtocol protocol;
  if (protocol_text) {
    auto parsed = ParseStoredProtocol(*protocol_text);
    if (!parsed) {
      logs::Println("WriteCanonicalRecord: stored protocol of", T_task_id, "is not a protocol");
      return false;
    }
    protocol = std::move(*parsed);
  }

  const auto origins = table->ReadOrigins(target);
  if (!origins) return false;
  // One statement gives the reading lines and the rows of the statistics below: the stored values
  // in tenths as the lines print them, and the time as the statistics take it.
  const std::string rows_sql = table->Select(
      "`ID`, `t_sn`, `t_id`, CAST(ROUND(`t_t` * 10) AS SIGNED), CAST(ROUND(`t_rh` * 10) AS SIGNED), "
      "DATE_FORMAT(`t_time`, '%Y-%m-%d %H:%i:%s'), TO_SECONDS(`t_time`)") + " ORDER BY `ID`";
  StatsRows stats_rows;
  auto number = [](const std::optional<std::string>& v) {
    return v ? std::optional<int64_t>(db::ParseInt64(*v)) : std::nullopt;
  };
  const bool rows_ok = db::Query(target, rows_sql, {}, [&](const db::Row& row) {
    const auto& v = row.values;
    if (v.size() < 7 || !v[0]) return false;
    const int64_t id = db::ParseInt64(*v[0]);
    line = "reading|" + *v[0] + "|" + CanonicalText(v[1]) + "|" + IntText(v[2]) + "|" + IntText(v[3]) + "|" +
           IntText(v[4]) + "|" + CanonicalText(v[5]) + "|" + OriginText(*origins, id) + "\n";
    sink(line);
    stats_rows.Add(v[1], number(v[2]), number(v[3]), number(v[4]), number(v[6]), id,
                   origins->empty() ? Origin::kExtracted : OriginOf(*origins, id));
    return true;
  });
  if (!rows_ok) {
    logs::Println("WriteCanonicalRecord: readings of", T_task_id, "could not be read");
    return false;
  }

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

std::optional<std::string> RecordDigest(db::Target target, const std::string& T_task_id, int64_t version) {
  Sha256 h;
  if (!WriteCanonicalRecord(target, T_task_id, version, [&](std::string_view line) { h.Update(line); }))
    return std::nullopt;
  return h.HexDigest();
}

}  // namespace task
