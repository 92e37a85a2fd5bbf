#pragma once
#include <cstdint>
#include <string>

namespace util {

inline constexpr const char* kRandAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// length distinct characters: the alphabet (alphabet when it has more than 6 characters and more
// than length, else the 62 letters and digits) shuffled by a Sattolo shuffle seeded with the
// current Unix second plus rand_x, then its first length characters. Not a secret: the same
// second and rand_x give the same text. Callers raise rand_x before every call and check for
// duplicates themselves. Empty for length < 1.
std::string GetRandstring(int64_t length, const std::string& alphabet, int64_t rand_x);
// The same with the seed given (for tests).
std::string GetRandstringSeeded(int64_t length, const std::string& alphabet, uint64_t seed);

// Where the rand_x counter of one id draw starts. GetRandstring is seeded with the current second
// plus the counter, so two draws in the same second (in this process or another one, or after a
// delete) that started from the same counter would give the same text; a random start makes that
// practically impossible. Non-negative and far below the int64 limit, so counting up never wraps.
int64_t RandomCounterStart();

// Canonical text of a random version-4 UUID (36 characters, lower case), from a cryptographic
// random source.
std::string NewUuid();

}  // namespace util
