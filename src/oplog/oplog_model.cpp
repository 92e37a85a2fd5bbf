#include "oplog/oplog_model.h"

#include "db/mapper.h"

namespace oplog {

const db::Table<Logs>& LogsTable() {
  using F = db::Field<Logs>;
  static const db::Table<Logs> t("Logs", {F::Id(&Logs::Id),
                                          F("Logs_class", &Logs::Logs_class),
                                          F("Logs_Title", &Logs::Logs_Title),
                                          F("Logs_Txt", &Logs::Logs_Txt).Long(),
                                          F::Created(&Logs::CreateTime),
                                          F::Updated(&Logs::UpdateTime)});
  return t;
}

const db::Table<UserLogs>& UserLogsTable() {
  using F = db::Field<UserLogs>;
  static const db::Table<UserLogs> t("UserLogs", {F::Id(&UserLogs::Id),
                                                  F("Logs_uuid", &UserLogs::Logs_uuid),
                                                  F("Logs_class", &UserLogs::Logs_class),
                                                  F("Logs_Title", &UserLogs::Logs_Title),
                                                  F("Logs_Txt", &UserLogs::Logs_Txt).Long(),
                                                  F::Created(&UserLogs::CreateTime),
                                                  F::Updated(&UserLogs::UpdateTime)});
  return t;
}

const db::Table<News>& NewsTable() {
  using F = db::Field<News>;
  static const db::Table<News> t("News", {F::Id(&News::Id),
                                          F("Admin_uuid", &News::Admin_uuid),
                                          F("News_Title", &News::News_Title),
                                          F("News_Url", &News::News_Url),
                                          F("News_Tag", &News::News_Tag),
                                          F::Created(&News::CreateTime),
                                          F::Updated(&News::UpdateTime)});
  return t;
}

void RegisterTables(db::Registry& registry) {
  registry.Register(LogsTable().info());
  registry.Register(NewsTable().info());
  registry.Register(UserLogsTable().info());
}

void Add_Logs(db::Pool& pool, const std::string& Logs_class, const std::string& Logs_Title,
              const std::string& Logs_Txt) {
  Logs r;
  r.Logs_class = Logs_class;
  r.Logs_Title = Logs_Title;
  r.Logs_Txt = Logs_Txt;
  db::Insert(pool, LogsTable(), r);
}

void Add_UserLogs(db::Pool& pool, const std::string& Logs_uuid, const std::string& Logs_class,
                  const std::string& Logs_Title, const std::string& Logs_Txt) {
  UserLogs r;
  r.Logs_uuid = Logs_uuid;
  r.Logs_class = Logs_class;
  r.Logs_Title = Logs_Title;
  r.Logs_Txt = Logs_Txt;
  db::Insert(pool, UserLogsTable(), r);
}

void Add_UserLogs_T(db::Pool& pool, const std::string& Logs_uuid, const std::string& Logs_class,
                    const std::string& Logs_Title, const util::Json& Logs_Txt_T) {
  Add_UserLogs(pool, Logs_uuid, Logs_class, Logs_Title, util::DumpJson(Logs_Txt_T));
}

}  // namespace oplog
