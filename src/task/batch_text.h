#pragma once
// The batch text of /TaskData/AddS: rows "sn|id|t|rh|time" separated by "?".
#include <string>
#include <vector>

namespace task {

// Every piece between separators, empty ones included ("a?b?" -> "a", "b", "").
std::vector<std::string> SplitAll(const std::string& s, char sep);

struct BatchItem {
  enum class Kind {
    Row,           // five fields or more; fields[0..4] are sn, id, t, rh, time
    TooShort,      // fewer than 5 bytes: skipped
    TooFewFields,  // fewer than five "|"-separated fields: skipped
  };
  Kind kind = Kind::TooShort;
  std::string text;                 // the item as it stood between the "?"
  std::vector<std::string> fields;  // for Row only
};

// The items of the batch text in their order, each classified.
std::vector<BatchItem> ParseBatchText(const std::string& T_Data);

}  // namespace task
