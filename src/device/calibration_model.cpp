/*
 * Maps certificates to their database table, validates request input and reads, inserts or deletes
 * rows. ReadCalibrationParams builds a record whose points are rewritten in one uniform JSON form,
 * Add_DeviceCalibration stores it, and PointsOf parses that text again when the numbers are
 * needed. The database functions share the table description from DeviceCalibrationTable, and
 * failures come back as results for the caller to answer.
 */
#include "device/calibration_model.h"

#include "db/counted.h"
#include "db/mapper.h"
#include "http/outcomes.h"
#include "http/reply.h"
#include "logs/println.h"
#include "util/json.h"

namespace device {
namespace {

// Longest Cert_no and Lab (bytes): the column holds 256 characters.
constexpr size_t kTextMax = 256;

}  // namespace

const db::Table<DeviceCalibration>& DeviceCalibrationTable() {
  using F = db::Field<DeviceCalibration>;
  // Built on the first call and kept for the life of the program, so callers may hold the
  // reference.
  static const auto t = db::Table<DeviceCalibration>::Stamped("DeviceCalibration", {F("T_sn", &DeviceCalibration::T_sn).Type("varbinary(256)"),
                                                                                    F("Cert_no", &DeviceCalibration::Cert_no),
                                                                                    F("Lab", &DeviceCalibration::Lab),
                                                                                    F("Cal_date", &DeviceCalibration::Cal_date),
                                                                                    F("Due_date", &DeviceCalibration::Due_date),
                                                                                    F("Points", &DeviceCalibration::Points).Long()});
  return t;
}

std::vector<CalibrationPoint> PointsOf(const DeviceCalibration& r) {
  // Text that does not parse gives an empty list instead of an error; a CorrectionCurve built from
  // that leaves readings unchanged.
  return ParseCalibrationPoints(r.Points).value_or(std::vector<CalibrationPoint>{});
}

util::Json CalibrationJson(const DeviceCalibration& r) {
  util::Json j = DeviceCalibrationTable().ToJson(r);
  j["Points"] = PointsJson(PointsOf(r));  // in its place: the object keeps its key order
  return j;
}

// Returns an empty string on success and otherwise the refusal for the first field that fails. out
// is assigned only at the end, so a refusal leaves it as it was.
std::string ReadCalibrationParams(const http::Params& p, DeviceCalibration& out) {
  DeviceCalibration r;
  r.T_sn = p.Text("T_sn");
  r.Cert_no = p.Text("Cert_no");
  r.Lab = p.Text("Lab");
  // The limit counts bytes, so text with multi-byte characters reaches it with fewer than 256
  // characters. Cert_no is required, while Lab may be empty.
  if (r.Cert_no.empty() || r.Cert_no.size() > kTextMax) return http::outcome::WrongText("Cert_no");
  if (r.Lab.size() > kTextMax) return http::outcome::WrongText("Lab");
  const auto cal = ParseCalibrationDate(p.Text("Cal_date"), /*end_of_day=*/false);
  if (!cal) return http::outcome::WrongText("Cal_date");
  const auto due = ParseCalibrationDate(p.Text("Due_date"), /*end_of_day=*/true);
  // Equal instants pass, giving a certificate that covers a single second. Dropping the fractions
  // below cannot reverse the order checked here.
  if (!due || due->unix_us < cal->unix_us) return http::outcome::WrongText("Due_date");
  // DATETIME keeps whole seconds.
  r.Cal_date = util::Time::FromUnixSeconds(cal->UnixSeconds());
  r.Due_date = util::Time::FromUnixSeconds(due->UnixSeconds());
  const auto points = ParseCalibrationPoints(p.Text("Points"));
  if (!points) return http::outcome::WrongText("Points");
  // Stores the parsed points, not the text received: a Reference sent as "0.10" is written as the
  // number 0.1, and keys other than the known three are dropped.
  r.Points = util::DumpJson(PointsJson(*points));
  out = std::move(r);
  return "";
}

util::Result<DeviceCalibration> Read_DeviceCalibration_ById(db::Pool& pool, int64_t id) {
  return db::ReadRowById(pool, DeviceCalibrationTable(), id, "Read_DeviceCalibration_ById: no certificate with Id");
}

util::Result<int64_t> Add_DeviceCalibration(db::Pool& pool, DeviceCalibration r) {
  // Any Id the caller set is cleared; the key of the new row is handed back as the result, because
  // r is a copy.
  r.Id = 0;
  const auto id = db::Insert(pool, DeviceCalibrationTable(), r);
  if (!id) {
    logs::Println("Add_DeviceCalibration: insert failed for", r.T_sn, r.Cert_no);
    return util::Fail(util::Failure::kRefused, "certificate not inserted");
  }
  return *id;
}

util::Status Delete_DeviceCalibration(db::Pool& pool, const DeviceCalibration& v) {
  if (db::DeleteCounted(pool, DeviceCalibrationTable(), v, db::CountLine::kConsole)) return util::Ok();
  logs::Println("Delete_DeviceCalibration: delete failed for Id", v.Id);
  return util::Fail(util::Failure::kRefused, "certificate not deleted");
}

util::Result<DeviceCalibrationList> Read_DeviceCalibration_List(db::Pool& pool, const std::string& T_sn, int64_t page,
                                                                int64_t page_z) {
  db::ListArgs args;
  // Without a T_sn no condition is set, so the page runs over the certificates of all loggers.
  if (!T_sn.empty()) args.where = db::Cond::Eq("T_sn", T_sn);
  // Id settles equal Cal_date values, which keeps rows from moving between pages and matches the
  // order in which CoverTimeline picks a winner.
  args.order = {"-Cal_date", "-Id"};
  args.offset = http::PageArgs{page, page_z}.Offset();
  args.limit = page_z;
  return db::ReadCountedPage(pool, DeviceCalibrationTable(), args);
}

util::Result<std::vector<DeviceCalibration>> Read_DeviceCalibration_Of(db::Target target,
                                                                       const std::vector<std::string>& sns) {
  std::vector<DeviceCalibration> out;
  // No loggers means no rows, without a query; front() below needs at least one element.
  if (sns.empty()) return out;
  db::ListArgs args;
  db::Cond any = db::Cond::Eq("T_sn", sns.front());
  // Joins one equality per logger with OR, so a single query fetches the certificates of the whole
  // list.
  for (size_t i = 1; i < sns.size(); ++i) any = std::move(any) || db::Cond::Eq("T_sn", sns[i]);
  args.where = std::move(any);
  args.order = {"Id"};
  auto rows = db::List(target, DeviceCalibrationTable(), args);
  if (!rows) {
    logs::Println("Read_DeviceCalibration_Of: certificates could not be read");
    // A failed read is reported as a failure, so the caller can tell it from loggers that have no
    // certificates.
    return util::Fail(util::Failure::kConnection, "certificates not read");
  }
  return std::move(*rows);
}

}  // namespace device
