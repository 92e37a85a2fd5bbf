/*
 * Turns the command's words and one line of input into an AddAdmin call, and its result into an
 * exit status. Arguments and password are checked before the database is opened, so bad usage
 * leaves it untouched. Then the order is fixed: settings, connection, tables, insert.
 */
#include "app/admin_add_command.h"

#include <istream>
#include <ostream>

#include "account/admin_add.h"
#include "app/startup.h"
#include "core/config.h"
#include "db/named_lock.h"
#include "db/schema.h"
#include "util/result.h"

namespace app {
namespace {

constexpr const char* kUsage =
    "usage: kem_server admin-add --user NAME [--name DISPLAY_NAME]\n"
    "  Creates an administrator who may log in (T_State 1). The password is read from the first\n"
    "  line of standard input. Uses conf/app.conf of the working directory. Prints the new\n"
    "  administrator's uuid.\n";

}  // namespace

int RunAdminAdd(const std::vector<std::string>& args, const std::string& conf_path,
                std::istream& in, std::ostream& out, std::ostream& err) {
  std::string user, name;
  // Tells a missing --name from an empty one: only a missing one falls back to the account name.
  bool has_name = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out << kUsage;
      return 0;
    }
    // An option that is the last word has no value and falls through to the error below. When one
    // is repeated, the last value wins.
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
  // getline drops only the newline; the '\r' of a CRLF line would otherwise be hashed as part of
  // the password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    err << "admin-add: no password on standard input (one line expected)\n";
    return 1;
  }

  Context ctx;
  ctx.config = core::LoadConfig(conf_path);
  // Must succeed first: ctx.db() and *ctx.locks below dereference pointers that start out null.
  if (!OpenDatabase(ctx)) {
    err << "admin-add: cannot use the database at " << ctx.config.MysqlServer_UrlPort << " ("
        << conf_path << ")\n";
    return 1;
  }
  // SyncSchema works from the registry, so the tables are registered before it runs.
  account::RegisterAdmin(ctx.registry);
  account::RegisterUserPower(ctx.registry);
  account::RegisterUser(ctx.registry);
  ctx.registry.Register(db::LockLeaseTable().info());
  if (!db::SyncSchema(ctx.db(), ctx.registry).ok) {
    err << "admin-add: cannot create the account tables\n";
    return 1;
  }

  const auto admin =
      account::AddAdmin(ctx.password_checks, *ctx.locks, ctx.config.MysqlServer_Database, user, name, password);
  if (admin) {
    out << admin->T_uuid << "\n";
    err << "admin-add: administrator \"" << user << "\" created\n";
    return 0;
  }
  if (admin.Is(util::Failure::kRefused)) {
    err << "admin-add: an administrator with the account name \"" << user
        << "\" already exists; nothing changed\n";
    return 1;
  }
  // A busy hash slot, a name lock not had and a database failure all end here.
  err << "admin-add: the administrator could not be stored\n";
  return 1;
}

}  // namespace app
