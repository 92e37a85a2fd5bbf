// GetRandstring: distinct characters from a shuffled alphabet, reproducible per second and counter.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "util/random.h"
#include "util/time.h"

namespace {

const std::string kDefault = util::kRandAlphabet;

// A set drops repeats, so the sizes match only when no character occurs twice; an empty string
// passes.
bool Distinct(const std::string& s) { return std::set<char>(s.begin(), s.end()).size() == s.size(); }
bool Within(const std::string& s, const std::string& alphabet) {
  return s.find_first_not_of(alphabet) == std::string::npos;
}

TEST(GetRandstring, LengthAndAlphabetRules) {
  struct Case {
    const char* label;
    int64_t length;
    std::string alphabet;
    size_t want_size;
    std::string want_from;
  };
  // Since characters never repeat, the alphabet's size caps the result: asking for 100 from the
  // default 62 gives 62. Zero and negative lengths give an empty string.
  const Case cases[] = {
      {"zero length", 0, "", 0, kDefault},
      {"negative length", -5, "abcdefgh", 0, kDefault},
      {"task id", 12, "", 12, kDefault},
      {"template id", 4, "", 4, kDefault},
      {"own alphabet of 7", 5, "abcdefg", 5, "abcdefg"},
      {"own alphabet of 6 is too short", 3, "uvwxyz", 3, kDefault},
      {"own alphabet not longer than length", 7, "abcdefg", 7, kDefault},
      {"whole default alphabet", 62, "", 62, kDefault},
      {"more than the alphabet holds", 100, "", 62, kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The counter feeds the shuffle, so each case is checked on twenty counter values rather than
    // one.
    for (int64_t rand_x = 0; rand_x < 20; ++rand_x) {
      const std::string s = util::GetRandstring(c.length, c.alphabet, rand_x);
      EXPECT_EQ(s.size(), c.want_size);
      EXPECT_TRUE(Distinct(s)) << s;
      EXPECT_TRUE(Within(s, c.want_from)) << s;
    }
  }
}

// The shuffle moves every character off its place (Sattolo): no position keeps its letter.
TEST(GetRandstring, EveryCharacterLeavesItsPlace) {
  for (uint64_t seed = 0; seed < 200; ++seed) {
    const std::string all = util::GetRandstringSeeded(62, "", seed);
    // Seven is the longest result an eight-letter alphabet can give, as it must be longer than the
    // length to be used.
    const std::string own = util::GetRandstringSeeded(7, "abcdefgh", seed);
    // Output position i is compared with alphabet position i; at length 62 this covers the whole
    // default alphabet.
    for (size_t i = 0; i < all.size(); ++i) ASSERT_NE(all[i], kDefault[i]) << "seed " << seed;
    for (size_t i = 0; i < own.size(); ++i) ASSERT_NE(own[i], "abcdefgh"[i]) << "seed " << seed;
  }
}

TEST(GetRandstring, SameSecondAndCounterGiveTheSameText) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Read before the three calls and again after them: equal readings mean all three ran in the
    // same second, so only the counter can make their texts differ.
    const int64_t before = util::Time::Now().UnixSeconds();
    const std::string a = util::GetRandstring(12, "", 7);
    const std::string b = util::GetRandstring(12, "", 7);
    const std::string c = util::GetRandstring(12, "", 8);
    if (util::Time::Now().UnixSeconds() != before) continue;  // crossed a second: try again
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    return;
  }
  // Reached only when all five attempts crossed a second boundary, so nothing was compared.
  FAIL() << "no attempt stayed within one second";
}

}  // namespace
