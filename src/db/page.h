#pragma once
// A page of records as the models' list reads return it.
#include <cstdint>
#include <vector>

namespace db {

// The records of one page and the number of records that match whatever the page.
template <class R>
struct Page {
  std::vector<R> list;
  int64_t total = 0;
};

}  // namespace db
