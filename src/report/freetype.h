#pragma once
// The process's one FreeType library, shared by the report's font checks and its font files.
// FreeType wants FT_New_Face and FT_Done_Face of one library serialised: hold FtMutex() around
// them. The library lives until the process ends (cairo may release a face late, from any
// thread).
#include <ft2build.h>
#include FT_FREETYPE_H

#include <mutex>
#include <string>

namespace report {

std::mutex& FtMutex();
// The library, made on first use; null with the cause in *error when FreeType cannot start.
FT_Library FtLibrary(std::string* error);

}  // namespace report
