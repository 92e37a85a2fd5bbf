#include "task/record_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>

#include "logs/println.h"
#include "task/origin.h"
#include "task/protocol.h"
#include "task/selection.h"
#include "task/stats.h"
#include "task/stats_rows.h"
#include "task/task_data_model.h"
#include "task/task_table.h"
#include "util/wall_time.h"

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
// the statistics take it; `more` adds columns after them.
std::string ReadingsSql(const TaskDataTable& table, const std::string& where, const std::string& more = "") {
  return table.Select(
             "`ID`, `t_sn`, `t_id`, CAST(ROUND(`t_t` * 10) AS SIGNED), CAST(ROUND(`t_rh` * 10) AS SIGNED), "
             "DATE_FORMAT(`t_time`, '%Y-%m-%d %H:%i:%s')" + more) +
         where;
}

std::optional<int64_t> NumberOf(const std::optional<std::string>& v) {
  return v ? std::optional<int64_t>(db::ParseInt64(*v)) : std::nullopt;
}

std::optional<util::WallTime> TimeOf(const std::optional<std::string>& v) {
  return v ? util::WallTime::ParseSql(*v) : std::nullopt;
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
  const auto table = TaskDataTable::For(T_task_id);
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
    if (v.size() < 6 || !v[0]) return false;
    const int64_t id = db::ParseInt64(*v[0]);
    line = "reading|" + *v[0] + "|" + CanonicalText(v[1]) + "|" + IntText(v[2]) + "|" + IntText(v[3]) + "|" +
           IntText(v[4]) + "|" + CanonicalText(v[5]) + "|" + OriginText(*origins, id) + "\n";
    sink(line);
    stats_rows.Add(v[1], NumberOf(v[2]), NumberOf(v[3]), NumberOf(v[4]), TimeOf(v[5]), id,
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

namespace {

// A number field of a reading line: a plain decimal, "\N" when NULL.
void AppendNumber(std::string& out, bool has, int64_t v) {
  if (!has) {
    out.append("\\N");
    return;
  }
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// The rest of the table is read by ID ranges while the IDs handed over have at most this many
// gaps; beyond it by the selection's complement (a scan of the table).
constexpr size_t kMaxRestRanges = 64;

}  // namespace

bool RecordDigestOfRows::Begin(db::Target target, const std::string& T_task_id, int64_t version) {
  T_task_id_ = T_task_id;
  std::string head;
  begun_ = TaskDataTable::ValidId(T_task_id) &&
           WriteRecordHead(target, T_task_id, version, [&](std::string_view line) { head.append(line); }, protocol_);
  if (begun_) hash_.Update(head);
  return begun_;
}

// Rows come in runs of one serial number: the last one is looked at first.
int32_t RecordDigestOfRows::SerialIndex(std::string_view T_sn) {
  if (last_sn_ >= 0 && *sns_[static_cast<size_t>(last_sn_)] == T_sn) return last_sn_;
  for (size_t i = 0; i < sns_.size(); ++i)
    if (sns_[i] && *sns_[i] == T_sn) return last_sn_ = static_cast<int32_t>(i);
  sns_.emplace_back(std::string(T_sn));
  sn_texts_.push_back(CanonicalText(sns_.back()));
  return last_sn_ = static_cast<int32_t>(sns_.size() - 1);
}

void RecordDigestOfRows::Add(int64_t id, std::optional<std::string_view> T_sn, std::optional<int64_t> T_id,
                             std::optional<int64_t> t10, std::optional<int64_t> h10, std::string_view time,
                             std::optional<util::WallTime> at, Origin origin) {
  Append(rows_, id, T_sn, T_id, t10, h10, time, at, origin).selected = true;
}

RecordDigestOfRows::Reading& RecordDigestOfRows::Append(std::vector<Reading>& to, int64_t id,
                                                        std::optional<std::string_view> T_sn,
                                                        std::optional<int64_t> T_id, std::optional<int64_t> t10,
                                                        std::optional<int64_t> h10, std::string_view time,
                                                        std::optional<util::WallTime> at, Origin origin) {
  Reading& r = to.emplace_back();
  r.id = id;
  if (T_sn) r.sn = SerialIndex(*T_sn);
  if (T_id) r.t_id = static_cast<int32_t>(*T_id), r.has_t_id = true;
  if (t10) r.t10 = static_cast<int32_t>(*t10), r.has_t = true;
  if (h10) r.h10 = static_cast<int32_t>(*h10), r.has_h = true;
  if (at) r.at = at->Seconds(), r.has_at = true;
  r.origin = origin;
  // "YYYY-M-DD ..." (the lists' form) gets the month's leading zero back.
  const size_t dash = time.find('-');
  size_t n = 0;
  auto put = [&](std::string_view part) {
    const size_t k = std::min(part.size(), sizeof r.time - n);
    std::copy(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(k), r.time + n);
    n += k;
  };
  if (dash != std::string_view::npos && dash + 2 < time.size() && time[dash + 2] == '-') {
    put(time.substr(0, dash + 1));
    put("0");
    put(time.substr(dash + 1));
  } else {
    put(time);
  }
  r.time_n = static_cast<uint8_t>(n);
  return r;
}

namespace {

// Puts rows in ascending ID, each ID once. Rows read series by series, each newest first, are
// runs of falling IDs: turned around they already follow each other and nothing is sorted.
template <class Row>
void PutInIdOrder(std::vector<Row>& rows) {
  for (size_t i = 0; i < rows.size();) {
    size_t j = i + 1;
    while (j < rows.size() && rows[j].id < rows[j - 1].id) ++j;
    std::reverse(rows.begin() + static_cast<std::ptrdiff_t>(i), rows.begin() + static_cast<std::ptrdiff_t>(j));
    i = j;
  }
  const auto not_rising = [](const Row& a, const Row& b) { return a.id >= b.id; };
  if (std::adjacent_find(rows.begin(), rows.end(), not_rising) == rows.end()) return;
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
  rows.erase(std::unique(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.id == b.id; }),
             rows.end());
}

// The statement's condition on the rows whose IDs `ids` (ascending) lacks: below the first,
// above the last and each gap between; empty when there are more than `max_gaps` gaps.
std::string MissingIdsWhere(const std::vector<int64_t>& ids, size_t max_gaps, std::vector<db::Value>& binds) {
  std::string where = " WHERE `ID` < ? OR `ID` > ?";
  binds = {ids.front(), ids.back()};
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] == ids[i - 1] + 1) continue;
    if (binds.size() / 2 > max_gaps) return "";
    where += " OR `ID` BETWEEN ? AND ?";
    binds.emplace_back(ids[i - 1] + 1);
    binds.emplace_back(ids[i] - 1);
  }
  return where;
}

}  // namespace

// The rest of the table, in ascending ID: the rows whose IDs were not handed over (by ID ranges
// while the gaps are few, else by the selection's complement: a NULL condition, as a bound on a
// NULL time, does not take a row either), or every row with whether the selection takes it.
bool RecordDigestOfRows::ReadRest(db::Target target, const TaskDataTable& table, const DataSelection& selection,
                                  bool handed_over, const OriginMap& origins) {
  const std::string cond = selection.where.empty() ? "" : "(" + selection.where.substr(7) + ")";
  std::string flag = ", 0", where;
  std::vector<db::Value> binds;
  if (!handed_over) {
    flag = cond.empty() ? ", 1" : ", " + cond + " IS TRUE";
    binds = selection.binds;
  } else if (!rows_.empty()) {
    std::vector<int64_t> ids;
    ids.reserve(rows_.size());
    for (const Reading& r : rows_) ids.push_back(r.id);
    where = MissingIdsWhere(ids, kMaxRestRanges, binds);
    if (where.empty()) {
      if (cond.empty()) return true;  // every row was handed over
      where = " WHERE " + cond + " IS NOT TRUE";
      binds = selection.binds;
    }
  }
  const std::string sql = ReadingsSql(table, where + " ORDER BY `ID`", flag);
  const bool ok = db::Query(target, sql, binds, [&](const db::Row& row) {
    const auto& v = row.values;
    if (v.size() < 7 || !v[0]) return false;
    const int64_t id = db::ParseInt64(*v[0]);
    const auto sn = v[1] ? std::optional<std::string_view>(*v[1]) : std::nullopt;
    Append(rest_, id, sn, NumberOf(v[2]), NumberOf(v[3]), NumberOf(v[4]), v[5] ? std::string_view(*v[5]) : "",
           TimeOf(v[5]), OriginOf(origins, id))
        .selected = v[6] && *v[6] == "1";
    return true;
  });
  if (!ok) logs::Println("WriteCanonicalRecord: readings of", T_task_id_, "could not be read");
  return ok;
}

void RecordDigestOfRows::AppendLine(const Reading& r) {
  lines_.append("reading|");
  AppendNumber(lines_, true, r.id);
  lines_.push_back('|');
  lines_.append(r.sn >= 0 ? std::string_view(sn_texts_[static_cast<size_t>(r.sn)]) : "\\N");
  lines_.push_back('|');
  AppendNumber(lines_, r.has_t_id, r.t_id);
  lines_.push_back('|');
  AppendNumber(lines_, r.has_t, r.t10);
  lines_.push_back('|');
  AppendNumber(lines_, r.has_h, r.h10);
  lines_.push_back('|');
  // The time is digits, dashes, a space and colons: nothing to escape.
  lines_.append(r.time_n ? std::string_view(r.time, r.time_n) : "\\N");
  lines_.push_back('|');
  lines_.append(OriginName(r.origin));
  lines_.push_back('\n');
  if (lines_.size() >= (1u << 16)) {
    hash_.Update(lines_);
    lines_.clear();
  }
}

// The reading lines of both lists merged in ascending ID, each row also given to the statistics.
void RecordDigestOfRows::WriteReadings(StatsRows& all, StatsRows* selected) {
  static const std::optional<std::string> kNull;
  size_t a = 0, b = 0;
  while (a < rows_.size() || b < rest_.size()) {
    const bool from_rows = b == rest_.size() || (a < rows_.size() && rows_[a].id <= rest_[b].id);
    const Reading& r = from_rows ? rows_[a++] : rest_[b++];
    if (from_rows && b < rest_.size() && rest_[b].id == r.id) ++b;  // read twice: the table changed
    AppendLine(r);
    auto opt = [](bool has, int64_t v) { return has ? std::optional<int64_t>(v) : std::nullopt; };
    const auto at = r.has_at ? std::optional(util::WallTime::FromSeconds(r.at)) : std::nullopt;
    const std::optional<std::string>& sn = r.sn >= 0 ? sns_[static_cast<size_t>(r.sn)] : kNull;
    all.Add(sn, opt(r.has_t_id, r.t_id), opt(r.has_t, r.t10), opt(r.has_h, r.h10), at, r.id, r.origin);
    if (selected && r.selected)
      selected->Add(sn, opt(r.has_t_id, r.t_id), opt(r.has_t, r.t10), opt(r.has_h, r.h10), at, r.id, r.origin);
  }
  hash_.Update(lines_);
  std::string().swap(lines_);
  std::vector<Reading>().swap(rows_);
  std::vector<Reading>().swap(rest_);
}

std::optional<std::string> RecordDigestOfRows::Finish(db::Target target, const DataSelection& selection,
                                                      bool handed_over, const OriginMap& origins,
                                                      StatsRows* selected) {
  if (!begun_) return std::nullopt;
  const auto table = TaskDataTable::For(T_task_id_);
  if (!table) return std::nullopt;
  PutInIdOrder(rows_);
  if (!ReadRest(target, *table, selection, handed_over, origins)) return std::nullopt;
  StatsRows all;
  WriteReadings(all, selected);
  if (!WriteStatsLines(all, target, T_task_id_, protocol_, [&](std::string_view l) { hash_.Update(l); }))
    return std::nullopt;
  return hash_.HexDigest();
}

}  // namespace task
