// kem_server: run from a working directory that holds conf/app.conf.
//   kem_server                 runs the service
//   kem_server admin-add ...   creates an administrator (see app/admin_add_command.h)
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/admin_add_command.h"
#include "app/startup.h"
#include "logs/println.h"
#include "util/time.h"

namespace {

// Runs admin-add with everything the libraries print on the standard output (SQL echoes of the
// schema sync) sent to the standard error stream, so that the standard output carries only the
// command's own answer (the new uuid, or the usage text).
int AdminAdd(const std::vector<std::string>& args, const std::string& conf) {
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  if (saved >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
  std::ostringstream answer;
  const int rc = app::RunAdminAdd(args, conf, std::cin, answer, std::cerr);
  std::fflush(stdout);
  if (saved >= 0) {
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
  std::fputs(answer.str().c_str(), stdout);
  std::fflush(stdout);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  util::PinLocalTimeZone();
  const std::string conf = "conf/app.conf";
  if (argc > 1 && std::string(argv[1]) == "admin-add")
    return AdminAdd(std::vector<std::string>(argv + 2, argv + argc), conf);
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s [admin-add --user NAME [--name DISPLAY_NAME]]\n", argv[0]);
    return 2;
  }
  logs::BufferConsole();
  const int rc = app::RunService(conf);
  logs::Flush();
  return rc;
}
