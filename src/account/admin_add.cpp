#include "account/admin_add.h"

#include <istream>
#include <ostream>

#include "app/config.h"
#include "app/startup.h"
#include "db/mapper.h"
#include "db/schema.h"
#include "util/random.h"

namespace account {
namespace {

constexpr const char* kUsage =
    "usage: kem_server admin-add --user NAME [--name DISPLAY_NAME]\n"
    "  Creates an administrator who may log in (T_State 1). The password is read from the first\n"
    "  line of standard input. Uses conf/app.conf of the working directory. Prints the new\n"
    "  administrator's uuid.\n";

}  // namespace

AddAdminResult AddAdmin(app::Context& ctx, const std::string& T_user, const std::string& T_name,
                        const std::string& password, Admin& out) {
  Admin a;
  a.T_user = T_user;
  a.T_name = T_name;
  a.T_State = 1;
  a.T_pass = HashPassword(ctx, password);  // before the lock: hashing is slow on purpose
  if (a.T_pass.empty()) return AddAdminResult::Failed;

  // Test and insert under the account name's lock, so two runs for one name add one row.
  const auto lock = LockAccountName(ctx, "Admin", T_user);
  if (!lock->held()) return AddAdminResult::Failed;
  MYSQL* conn = lock->conn();
  const auto same_name = db::Count(conn, AdminTable(), db::Cond::Eq("T_user", T_user), lock->broken());
  if (!same_name) return AddAdminResult::Failed;
  if (*same_name > 0) return AddAdminResult::Duplicate;
  for (;;) {
    a.T_uuid = util::NewUuid();
    const auto taken = db::Count(conn, AdminTable(), db::Cond::Eq("T_uuid", a.T_uuid), lock->broken());
    if (!taken) return AddAdminResult::Failed;
    if (*taken == 0) break;
  }
  if (!db::Insert(conn, AdminTable(), a, lock->broken())) return AddAdminResult::Failed;
  out = a;
  return AddAdminResult::Ok;
}

int RunAdminAdd(const std::vector<std::string>& args, const std::string& conf_path,
                std::istream& in, std::ostream& out, std::ostream& err) {
  std::string user, name;
  bool has_name = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out << kUsage;
      return 0;
    }
    if ((a == "--user" || a == "--name") && i + 1 < args.size()) {
      (a == "--user" ? user : name) = args[++i];
      if (a == "--name") has_name = true;
      continue;
    }
    err << "admin-add: unexpected argument \"" << a << "\"\n" << kUsage;
    return 2;
  }
  if (user.empty()) {
    err << "admin-add: --user NAME is required\n" << kUsage;
    return 2;
  }
  if (!has_name) name = user;

  std::string password;
  std::getline(in, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    err << "admin-add: no password on standard input (one line expected)\n";
    return 1;
  }

  app::Context ctx;
  ctx.config = app::LoadConfig(conf_path);
  if (!app::OpenDatabase(ctx)) {
    err << "admin-add: cannot use the database at " << ctx.config.MysqlServer_UrlPort << " ("
        << conf_path << ")\n";
    return 1;
  }
  RegisterAdmin(ctx);
  RegisterUserPower(ctx);
  RegisterUser(ctx);
  ctx.registry.Register(db::LockLeaseTable().info());
  if (!db::SyncSchema(ctx.db(), ctx.registry).ok) {
    err << "admin-add: cannot create the account tables\n";
    return 1;
  }

  Admin admin;
  switch (AddAdmin(ctx, user, name, password, admin)) {
    case AddAdminResult::Ok:
      out << admin.T_uuid << "\n";
      err << "admin-add: administrator \"" << user << "\" created\n";
      return 0;
    case AddAdminResult::Duplicate:
      err << "admin-add: an administrator with the account name \"" << user
          << "\" already exists; nothing changed\n";
      return 1;
    case AddAdminResult::Failed:
      break;
  }
  err << "admin-add: the administrator could not be stored\n";
  return 1;
}

}  // namespace account
