// The /TaskData/AddS batch text: every input splits into items that put back together give the
// input again, each classified by the rules of the route.
#include <cstddef>
#include <cstdint>
#include <string>

#include "task/batch_text.h"

namespace {

std::string Join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto items = task::ParseBatchText(text);

  std::vector<std::string> texts;
  for (const auto& item : items) {
    texts.push_back(item.text);
    if (item.text.find('?') != std::string::npos) __builtin_trap();
    switch (item.kind) {
      case task::BatchItem::Kind::TooShort:
        if (item.text.size() >= 5 || !item.fields.empty()) __builtin_trap();
        break;
      case task::BatchItem::Kind::TooFewFields:
        if (item.text.size() < 5 || task::SplitAll(item.text, '|').size() >= 5) __builtin_trap();
        break;
      case task::BatchItem::Kind::Row:
        if (item.text.size() < 5 || item.fields.size() < 5 || Join(item.fields, '|') != item.text)
          __builtin_trap();
        break;
    }
  }
  if (Join(texts, '?') != text) __builtin_trap();
  return 0;
}
