#pragma once
// The operation log (UserLogs: who changed what) and the system log (Logs). Rows are only ever
// inserted. A failed insert is logged where it failed (the statement and the server's error) and
// answered as kConnection; it never changes the caller's reply.
#include <cstdint>
#include <string>

#include "db/mysql.h"
#include "db/schema.h"
#include "db/table.h"
#include "util/json_fwd.h"
#include "util/result.h"
#include "util/time.h"

namespace oplog {

struct Logs {
  int64_t Id = 0;
  std::string Logs_class, Logs_Title, Logs_Txt;
  util::Time CreateTime, UpdateTime;
};

struct UserLogs {
  int64_t Id = 0;
  std::string Logs_uuid, Logs_class, Logs_Title, Logs_Txt;
  util::Time CreateTime, UpdateTime;
};

// Created with the others; nothing in the service reads or writes it.
struct News {
  int64_t Id = 0;
  std::string Admin_uuid, News_Title, News_Url;
  int32_t News_Tag = 0;
  util::Time CreateTime, UpdateTime;
};

const db::Table<Logs>& LogsTable();
const db::Table<UserLogs>& UserLogsTable();
const db::Table<News>& NewsTable();

// Registers Logs, News and UserLogs.
void RegisterTables(db::Registry& registry);

util::Status Add_Logs(db::Pool& pool, const std::string& Logs_class, const std::string& Logs_Title,
                      const std::string& Logs_Txt);
util::Status Add_UserLogs(db::Pool& pool, const std::string& Logs_uuid, const std::string& Logs_class,
                          const std::string& Logs_Title, const std::string& Logs_Txt);
// Logs_Txt_T as compact JSON (record field names as keys, "<", ">", "&" escaped).
util::Status Add_UserLogs_T(db::Pool& pool, const std::string& Logs_uuid, const std::string& Logs_class,
                            const std::string& Logs_Title, const util::Json& Logs_Txt_T);

}  // namespace oplog
