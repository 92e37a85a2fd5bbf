#pragma once
// The PDF report's two TrueType fonts: their file names and the fixed texts each must draw.
// The files are opened, checked and read through pdf_font_file.h.
#include <string>
#include <string_view>
#include <vector>

namespace report {

// The two font files of the report, relative to the working directory.
// Title font (the writer's family "simsun"), 24 points.
inline constexpr const char* kTitleFontFile = "static/fonts/三极行楷简体-粗.ttf";
// Table font (family "wts"): caption and header row at 12 points, data rows at 10 points.
inline constexpr const char* kTableFontFile = "static/fonts/MiSans-Medium.ttf";

// Code points of `utf8` that the font at `path` cannot draw: no glyph in its Unicode map, or a
// glyph without outline (a space and other blanks are expected to be empty and are not reported).
// Fills *error and returns {} when the file cannot be loaded (PdfFontFile::Load).
std::vector<char32_t> MissingGlyphs(const std::string& path, std::string_view utf8,
                                    std::string* error);

// Every fixed text of the report per font: the title font prints the task name (any text; the
// check covers Chinese, Latin letters and digits), the table font the caption, the header row,
// serial numbers, readings and times, and with a summary the footer, the source column and its legend.
inline constexpr std::string_view kTitleFontSample =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_.:()温湿度验证报告冷链任务";
inline constexpr std::string_view kTableFontSample =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz.%℃-:/[]_ "
    "编号温度湿度记录时间提前数据时间段所有数据"
    // the standalone report's footer, source column and legend
    "第页共任务来源补录改=自动充手工入修空白从仪提取()"
    // the summary's signature block and the approved footer
    "签署含义人账户时间说明作废记录摘要本报告数据与一致不未已批准编制审核"
    // the corrected values' columns and legend
    "修正值按校准证书统计判定使用";

}  // namespace report
