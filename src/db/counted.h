#pragma once
// The models' writes by record and reads by Id, with the lines the service has always shown beside
// them: the number of rows a write changed ("Number of records updated in database: N" on the
// console; a delete's count as a log entry or on the console, as each model has it) and the Id a
// read did not find.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/mapper.h"
#include "db/page.h"
#include "logs/println.h"
#include "util/result.h"

namespace db {

// Writes the fields `cols` of r; false when the statement failed.
template <class R>
bool UpdateCounted(Target target, const Table<R>& table, R& r, const std::vector<std::string>& cols) {
  const auto n = Update(target, table, r, cols);
  if (!n) return false;
  logs::Echo("Number of records updated in database: " + std::to_string(*n) + "\n");
  return true;
}

// Where a delete's count goes: a log entry, or a plain line on the console.
enum class CountLine { kEntry, kConsole };

// Deletes the row of r's Id; false when the statement failed.
template <class R>
bool DeleteCounted(Target target, const Table<R>& table, const R& r, CountLine line = CountLine::kEntry) {
  const auto n = DeleteById(target, table, r);
  if (!n) return false;
  if (line == CountLine::kEntry)
    logs::Println("Number of records deleted in database:", *n);
  else
    logs::Echo("Number of records deleted in database: " + std::to_string(*n) + "\n");
  return true;
}

// The row with Id id; kNotFound when there is none (then `missing` and the Id are logged),
// kConnection when the read failed (logged where it failed).
template <class R>
util::Result<R> ReadRowById(Target target, const Table<R>& table, int64_t id, const char* missing) {
  auto found = ReadById(target, table, id);
  if (found.status == Status::NotFound) logs::Println(missing, id);
  return AsResult(std::move(found), table.name() + " row not read");
}

// Every row args asks for; kConnection (with `cause`) when they could not be read in full.
template <class R>
util::Result<std::vector<R>> ReadAll(Target target, const Table<R>& table, const ListArgs& args, std::string cause) {
  auto rows = List(target, table, args);
  if (!rows) return util::Fail(util::Failure::kConnection, std::move(cause));
  return std::move(*rows);
}

// The page args asks for and the number of rows matching its condition; kConnection when either
// could not be read in full (never a shorter or empty page).
template <class R>
util::Result<Page<R>> ReadCountedPage(Target target, const Table<R>& table, const ListArgs& args) {
  Page<R> out;
  bool failed = false;
  out.total = ListCounted(target, table, args, out.list, &failed);
  if (failed) return util::Fail(util::Failure::kConnection, table.name() + " page not read");
  return out;
}

}  // namespace db
