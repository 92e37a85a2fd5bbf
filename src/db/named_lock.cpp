#include "db/named_lock.h"

#include <openssl/evp.h>

#include <array>

#include "db/table.h"
#include "logs/println.h"

namespace db {

std::string LockName(std::string_view database, std::string_view scope, std::string_view key) {
  std::string full;
  full.reserve(database.size() + scope.size() + key.size() + 2);
  full.append(database).append(".").append(scope).append(":").append(key);
  if (full.size() <= kLockNameMax) return full;

  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  EVP_Digest(full.data(), full.size(), md.data(), &md_len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "kem#";
  for (unsigned int i = 0; i < md_len && out.size() < kLockNameMax; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  out.resize(kLockNameMax);
  return out;
}

std::optional<std::string> CollationKey(MYSQL* conn, const std::string& table, const std::string& column,
                                        const std::string& text, bool* broken) {
  std::string charset, collation;
  const bool ok = Query(
      conn,
      "SELECT `CHARACTER_SET_NAME`, `COLLATION_NAME` FROM `information_schema`.`COLUMNS` "
      "WHERE `TABLE_SCHEMA` = DATABASE() AND `TABLE_NAME` = ? AND `COLUMN_NAME` = ?",
      {table, column},
      [&](const Row& row) {
        if (row.values.size() >= 2 && row.values[0] && row.values[1]) {
          charset = *row.values[0];
          collation = *row.values[1];
        }
        return false;
      },
      broken);
  // Both names come from the server's catalogue; they are spliced, so they must look like names.
  if (!ok || !CheckIdent(charset) || !CheckIdent(collation)) {
    if (ok) logs::Println("CollationKey: no text column", table + "." + column);
    return std::nullopt;
  }
  std::optional<std::string> key;
  const bool got = Query(
      conn,
      "SELECT HEX(WEIGHT_STRING(TRIM(TRAILING ' ' FROM CONVERT(? USING " + charset + ")) COLLATE " + collation + "))",
      {text},
      [&](const Row& row) {
        if (!row.values.empty()) key = row.values[0].value_or("");  // NULL for an empty text
        return false;
      },
      broken);
  if (!got) return std::nullopt;
  return key;
}

NamedLock::NamedLock(Lease lease, std::string name, int wait_seconds)
    : lease_(std::move(lease)), name_(std::move(name)) {
  if (!lease_) return;
  std::optional<int64_t> got;  // 1 taken, 0 timed out, absent on error or a NULL answer
  const bool ok = Query(
      lease_.get(), "SELECT GET_LOCK(?, ?)", {name_, int64_t{wait_seconds}},
      [&](const Row& row) {
        if (!row.values.empty() && row.values[0]) got = ParseInt64(*row.values[0]);
        return false;
      },
      &broken_);
  if (!ok || !got) state_ = State::Failed;
  else state_ = *got == 1 ? State::Held : State::Busy;
}

NamedLock::~NamedLock() {
  if (!lease_) return;
  if (broken_) {
    lease_.MarkBroken();  // the server drops the lock with the connection
    return;
  }
  if (state_ == State::Held)
    Query(lease_.get(), "SELECT RELEASE_LOCK(?)", {name_}, [](const Row&) { return false; }, &broken_);
  if (broken_) lease_.MarkBroken();
}

}  // namespace db
