#pragma once
// The operator's way to create an administrator (the service has no endpoint for it):
//   kem_server admin-add --user NAME [--name "Display name"] < password-on-one-line
// Opens the database of the configuration file, creates the account tables when they are missing,
// and inserts an administrator with T_State 1, a fresh uuid and the hashed password. Prints the
// uuid on out; messages go to err. Never prints the password.
#include <iosfwd>
#include <string>
#include <vector>

namespace app {

// The sub-command; args are the words after "admin-add". Exit status: 0 done (also --help),
// 1 refused or failed, 2 bad usage.
int RunAdminAdd(const std::vector<std::string>& args, const std::string& conf_path,
                std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace app
