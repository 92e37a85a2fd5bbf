/*
 * Keeps one lazily started FreeType library; a failed start is remembered, so later calls report
 * the same error instead of trying again.
 */
#include "report/freetype.h"

namespace report {

std::mutex& FtMutex() {
  static std::mutex m;
  return m;
}

FT_Library FtLibrary(std::string* error) {
  static FT_Library lib = nullptr;
  static FT_Error init_error = 0;
  static std::once_flag once;
  std::call_once(once, [] { init_error = FT_Init_FreeType(&lib); });
  if (init_error) {
    *error = "FreeType init failed (error " + std::to_string(init_error) + ")";
    return nullptr;
  }
  return lib;
}

}  // namespace report
