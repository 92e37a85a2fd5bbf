// kem_server: run from a working directory that holds conf/app.conf.
#include <cstdio>
#include <string>

#include "app/startup.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string conf = "conf/app.conf";
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s\n", argv[0]);
    return 2;
  }
  return app::RunService(conf);
}
