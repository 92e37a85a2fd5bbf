// Lock names: readable while they fit in 64 characters, a hash once they would not.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "db/named_lock.h"

namespace {

TEST(LockName, ShortNamesAreReadableLongOnesHashedWithin64) {
  struct Case {
    std::string database, scope, key;
    std::string want;  // empty: hashed
  };
  const std::string db40(40, 'd');
  const std::vector<Case> cases = {
      {"kem", "Z_TaskData", "Ab3dEf6hIj9k", "kem.Z_TaskData:Ab3dEf6hIj9k"},
      {db40, "Z_TaskData", "Ab3dEf6hIj9k", db40 + ".Z_TaskData:Ab3dEf6hIj9k"},  // exactly 64
      {db40 + "d", "Z_TaskData", "Ab3dEf6hIj9k", ""},                           // 65
      {"kem", "User.t_user", std::string(200, 'A'), ""},
      {"kem", "User.t_user", "", "kem.User.t_user:"},
      {"库", "User.t_user", "用户名用户名用户名用户名用户名用户名", ""},  // 64 characters would be more bytes
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.database + " " + c.scope + " " + c.key);
    const std::string got = db::LockName(c.database, c.scope, c.key);
    EXPECT_LE(got.size(), db::kLockNameMax);
    if (c.want.empty()) {
      EXPECT_EQ(got.size(), db::kLockNameMax);
      EXPECT_EQ(got.rfind("kem#", 0), 0u) << got;
      EXPECT_EQ(got.find_first_not_of("0123456789abcdef", 4), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_TRUE(seen.insert(got).second) << got;
    EXPECT_EQ(db::LockName(c.database, c.scope, c.key), got);  // stable
  }
  // Long names that differ only at the end stay apart.
  EXPECT_NE(db::LockName("kem", "s", std::string(100, 'x') + "1"), db::LockName("kem", "s", std::string(100, 'x') + "2"));
}

}  // namespace
