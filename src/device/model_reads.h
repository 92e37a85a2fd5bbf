#pragma once
// The reads the device models share, answering util::Result: a row by Id and a counted page.
// A read that failed is kConnection (the cause logged where it failed), never an absent row or an
// empty page.
#include <cstdint>
#include <utility>

#include "db/mapper.h"
#include "db/page.h"
#include "logs/println.h"
#include "util/result.h"

namespace device {

// The row with Id id; kNotFound when there is none (then `missing` and the Id are logged).
template <class R>
util::Result<R> ReadRowById(db::Pool& pool, const db::Table<R>& table, int64_t id, const char* missing) {
  auto found = db::ReadById(pool, table, id);
  if (found.status == db::Status::NotFound) logs::Println(missing, id);
  return db::AsResult(std::move(found), table.name() + " row not read");
}

// The page args asks for and the number of rows matching its condition; kConnection when either
// could not be read in full.
template <class R>
util::Result<db::Page<R>> ReadCountedPage(db::Pool& pool, const db::Table<R>& table, const db::ListArgs& args) {
  db::Page<R> out;
  bool failed = false;
  out.total = db::ListCounted(pool, table, args, out.list, &failed);
  if (failed) return util::Fail(util::Failure::kConnection, table.name() + " page not read");
  return out;
}

}  // namespace device
