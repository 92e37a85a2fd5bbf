/*
 * Describes three tables to the database layer and appends rows to two of them. Each description
 * is a function-local static, built on the first call and shared by later ones, so registration
 * and inserts use the same object. The Add_ functions fill a record, insert it through its table
 * and turn the outcome into a Status.
 */
#include "oplog/oplog_model.h"

#include "db/mapper.h"
#include "util/json.h"

namespace oplog {
namespace {

// The entry's columns both logs share, after the ones of its own (`first`).
template <class R>
std::vector<db::Field<R>> EntryFields(std::vector<db::Field<R>> first) {
  using F = db::Field<R>;
  // Elements of an initializer list are const, so f is a copy, which can then be moved. The
  // table's own columns stay in front: UserLogs gets Logs_uuid, Logs_class, Logs_Title, Logs_Txt.
  for (F f : {F("Logs_class", &R::Logs_class), F("Logs_Title", &R::Logs_Title), F("Logs_Txt", &R::Logs_Txt).Long()})
    first.push_back(std::move(f));
  return first;
}

}  // namespace

const db::Table<Logs>& LogsTable() {
  static const auto t = db::Table<Logs>::Stamped("Logs", EntryFields<Logs>({}));
  return t;
}

const db::Table<UserLogs>& UserLogsTable() {
  static const auto t = db::Table<UserLogs>::Stamped(
      "UserLogs", EntryFields<UserLogs>({db::Field<UserLogs>("Logs_uuid", &UserLogs::Logs_uuid)}));
  return t;
}

const db::Table<News>& NewsTable() {
  using F = db::Field<News>;
  static const auto t = db::Table<News>::Stamped("News", {F("Admin_uuid", &News::Admin_uuid),
                                                          F("News_Title", &News::News_Title),
                                                          F("News_Url", &News::News_Url),
                                                          F("News_Tag", &News::News_Tag)});
  return t;
}

void RegisterTables(db::Registry& registry) {
  registry.Register(LogsTable().info());
  registry.Register(NewsTable().info());
  registry.Register(UserLogsTable().info());
}

namespace {

// Works for Logs and UserLogs alike because their shared fields have the same names; Id and both
// times keep their defaults.
template <class R>
R Entry(const std::string& Logs_class, const std::string& Logs_Title, const std::string& Logs_Txt) {
  R r;
  r.Logs_class = Logs_class;
  r.Logs_Title = Logs_Title;
  r.Logs_Txt = Logs_Txt;
  return r;
}

}  // namespace

util::Status Add_Logs(db::Pool& pool, const std::string& Logs_class, const std::string& Logs_Title,
                      const std::string& Logs_Txt) {
  Logs r = Entry<Logs>(Logs_class, Logs_Title, Logs_Txt);
  if (!db::Insert(pool, LogsTable(), r)) return util::Fail(util::Failure::kConnection, "Logs entry not inserted");
  return util::Ok();
}

util::Status Add_UserLogs(db::Pool& pool, const std::string& Logs_uuid, const std::string& Logs_class,
                          const std::string& Logs_Title, const std::string& Logs_Txt) {
  UserLogs r = Entry<UserLogs>(Logs_class, Logs_Title, Logs_Txt);
  // The one text column Entry does not fill, so it has to be set before the insert.
  r.Logs_uuid = Logs_uuid;
  if (!db::Insert(pool, UserLogsTable(), r))
    return util::Fail(util::Failure::kConnection, "UserLogs entry not inserted");
  return util::Ok();
}

// Serialises the value, then takes the same path as plain text, so failures are reported alike.
util::Status Add_UserLogs_T(db::Pool& pool, const std::string& Logs_uuid, const std::string& Logs_class,
                            const std::string& Logs_Title, const util::Json& Logs_Txt_T) {
  return Add_UserLogs(pool, Logs_uuid, Logs_class, Logs_Title, util::DumpJson(Logs_Txt_T));
}

}  // namespace oplog
