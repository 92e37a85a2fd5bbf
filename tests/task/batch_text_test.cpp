// The batch text of /TaskData/AddS, item by item.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "task/batch_text.h"

namespace {

using Kind = task::BatchItem::Kind;

// Checks how ParseBatchText splits a batch at "?" into items and an item at "|" into fields, using
// a table of inputs with the expected kind, text and fields of each item in order.
TEST(BatchText, ItemsAreClassifiedInOrder) {
  struct Want {
    Kind kind;
    std::string text;
    std::vector<std::string> fields;
  };
  struct Case {
    const char* label;
    std::string text;
    std::vector<Want> want;
  };
  // Length is judged before fields: "||||" has five empty fields but only four bytes, so it is
  // TooShort, while "a||||" is a Row. A trailing "?" yields one more, empty item.
  const Case cases[] = {
      {"two rows", "a|1|2.5|60|2021-06-01 08:05:09?b|2|3|40|",
       {{Kind::Row, "a|1|2.5|60|2021-06-01 08:05:09", {"a", "1", "2.5", "60", "2021-06-01 08:05:09"}},
        {Kind::Row, "b|2|3|40|", {"b", "2", "3", "40", ""}}}},
      {"extra fields are kept", "a|b|c|d|e|f", {{Kind::Row, "a|b|c|d|e|f", {"a", "b", "c", "d", "e", "f"}}}},
      {"short items and a trailing separator", "abcd?||||?a||||?x|y|z|w?",
       {{Kind::TooShort, "abcd", {}},
        {Kind::TooShort, "||||", {}},
        {Kind::Row, "a||||", {"a", "", "", "", ""}},
        {Kind::TooFewFields, "x|y|z|w", {}},
        {Kind::TooShort, "", {}}}},
      {"five bytes are not five characters", "\xe4\xb8\xad\xe6\x96", {{Kind::TooFewFields, "\xe4\xb8\xad\xe6\x96", {}}}},
      {"empty", "", {{Kind::TooShort, "", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto items = task::ParseBatchText(c.text);
    // Has to stop the test on a mismatch, since the loop indexes both lists by the same i.
    ASSERT_EQ(items.size(), c.want.size());
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].kind, c.want[i].kind) << i;
      EXPECT_EQ(items[i].text, c.want[i].text) << i;
      EXPECT_EQ(items[i].fields, c.want[i].fields) << i;
    }
  }
}

}  // namespace
