#pragma once
// Records in a named cache as their JSON text (field names as keys, times in RFC 3339).
#include <optional>
#include <string>

#include "cache/record_cache.h"
#include "db/table.h"
#include "logs/println.h"

namespace cache {

// Put: encodes r and stores it for 24 hours. On failure logs "set key:", the key, ",value:",
// the JSON and the error in one entry and returns false. The caller's database change stands.
template <class R>
bool PutRecord(RecordCache& c, const db::Table<R>& table, const std::string& key, const R& r) {
  const std::string json = util::DumpJson(table.ToJson(r));
  std::string err;
  if (!c.Put(key, json, &err)) {
    logs::Println("set key:", key, ",value:", json, err);
    return false;
  }
  return true;
}

// Get: "找到key:" and a decoded record when the key exists and still has a value; otherwise
// "没有 找到key:" and absent. A value that does not decode gives an empty or partly filled record.
template <class R>
std::optional<R> GetRecord(RecordCache& c, const db::Table<R>& table, const std::string& key) {
  if (auto text = c.GetIfExists(key)) {
    logs::Println("找到key:", key);
    R r{};
    const auto j = util::Json::parse(*text, nullptr, false);
    if (!j.is_discarded()) table.FromJson(r, j);
    return r;
  }
  logs::Println("没有 找到key:", key);
  return std::nullopt;
}

}  // namespace cache
