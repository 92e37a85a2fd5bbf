#pragma once
// The figure catalogue of the statistics: every figure once, with its JSON key, the Chinese title
// the reports print, its unit, the digits it is printed with, when it is shown and how it is read
// from the result. The statistics routes' JSON, the PDF summary and the workbook's "统计" sheet are
// all written from these lists, so a figure cannot mean one thing in one place and another
// elsewhere.
#include <cstdint>
#include <string>
#include <vector>

#include "task/stats.h"
#include "util/json.h"

namespace task {

// One value of a figure.
struct FigureCell {
  enum class Kind { kNull, kNumber, kInteger, kText, kBool, kJson };
  Kind kind = Kind::kNull;
  double number = 0;
  int64_t integer = 0;
  std::string text;
  bool flag = false;
  util::Json json;  // kJson (the task's hot and cold spot)

  static FigureCell Null() { return {}; }
  static FigureCell Number(double v);  // NaN or infinity: null
  static FigureCell Integer(int64_t v);
  static FigureCell Text(std::string v);
  static FigureCell Bool(bool v);
  static FigureCell Object(util::Json v);
};

// Where a figure goes: the statistics JSON, the reports, or both.
enum FigureUse : unsigned { kInJson = 1, kInReport = 2, kEverywhere = 3 };

struct SeriesFigure {
  const char* key;    // JSON key
  const char* title;  // report header
  const char* unit;   // "℃", "%", "秒", "" (printed after the title)
  int decimals;       // digits after the point in the reports (numbers only)
  unsigned use;       // FigureUse bits
  bool (*shown)(const StatsResult&);  // the column exists for this result
  FigureCell (*value)(const StatsResult&, const SeriesStats&);
};

struct TaskFigure {
  const char* key;
  const char* title;
  const char* unit;
  int decimals;
  unsigned use;
  bool (*shown)(const StatsResult&);
  FigureCell (*value)(const StatsResult&);
};

// In the order of the JSON keys.
const std::vector<SeriesFigure>& SeriesFigures();
const std::vector<TaskFigure>& TaskFigures();

// v rounded half away from zero to `decimals` digits (no "-0").
double RoundTo(double v, int decimals);
// The report text of a cell: numbers with `decimals` digits, integers plain, "是"/"否", "-" for null;
// the unit (when not empty) follows with no space.
std::string FigureText(const FigureCell& c, int decimals, const char* unit = "");
// The JSON value of a cell.
util::Json FigureJson(const FigureCell& c);

// "3600 秒 (1 小时)" style duration text of the criteria and the summary.
std::string DurationText(int64_t seconds);

}  // namespace task
