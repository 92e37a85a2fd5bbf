/*
 * Makes short id texts by a seeded shuffle, random counter starts for drawing them, and UUID
 * texts.
 */
#include "util/random.h"

#include <uuid/uuid.h>

#include <random>
#include <utility>

#include "util/time.h"

namespace util {

std::string GetRandstringSeeded(int64_t length, const std::string& alphabet, uint64_t seed) {
  if (length < 1) return "";
  std::string chars = (alphabet.size() > 6 && static_cast<size_t>(length) < alphabet.size())
                          ? alphabet
                          : std::string(kRandAlphabet);
  std::mt19937_64 rng(seed);
  for (size_t i = chars.size() - 1; i >= 1; --i) {
    // The bound i - 1 keeps a character from being swapped with itself; i stays at least 1, so the
    // range is valid.
    std::uniform_int_distribution<size_t> pick(0, i - 1);
    std::swap(chars[i], chars[pick(rng)]);
  }
  if (static_cast<size_t>(length) < chars.size()) chars.resize(static_cast<size_t>(length));
  return chars;
}

std::string GetRandstring(int64_t length, const std::string& alphabet, int64_t rand_x) {
  const uint64_t seed = static_cast<uint64_t>(Time::Now().UnixSeconds()) + static_cast<uint64_t>(rand_x);
  return GetRandstringSeeded(length, alphabet, seed);
}

int64_t RandomCounterStart() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // Dropping two bits leaves a value below 2^62, so the cast cannot turn negative.
  return static_cast<int64_t>(rng() >> 2);
}

std::string NewUuid() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the closing null.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace util
