/*
 * Cuts a batch text at "?" and grades each piece by length, then by its count of "|" fields;
 * rejected pieces are kept with their text.
 */
#include "task/batch_text.h"

namespace task {

std::vector<std::string> SplitAll(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::vector<BatchItem> ParseBatchText(const std::string& T_Data) {
  std::vector<BatchItem> items;
  for (auto& text : SplitAll(T_Data, '?')) {
    BatchItem item;
    // Length decides before the fields do: "||||" is TooShort despite its five empty fields, while
    // "1||||" is a Row.
    if (text.size() >= 5) {
      item.fields = SplitAll(text, '|');
      if (item.fields.size() >= 5) {
        item.kind = BatchItem::Kind::Row;
      } else {
        item.kind = BatchItem::Kind::TooFewFields;
        item.fields.clear();
      }
    }
    // Moved last, because the fields are copied out of text above.
    item.text = std::move(text);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace task
