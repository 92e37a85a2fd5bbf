// Pooled connections keep their prepared statements: a repeated statement is not prepared again,
// and a kept statement still answers right after the tables under it change.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "db/driver.h"
#include "support/test_env.h"

namespace {

constexpr const char* kDb = "kt_db_stmt";

db::ConnConfig FreshDatabase() {
  db::ConnConfig cc = testenv::ServerConnConfig();
  std::string err;
  db::MysqlPtr conn = db::Connect(cc, &err);
  EXPECT_TRUE(conn) << err;
  if (conn) {
    EXPECT_EQ(mysql_query(conn.get(), (std::string("DROP DATABASE IF EXISTS ") + kDb).c_str()), 0);
    EXPECT_EQ(mysql_query(conn.get(), (std::string("CREATE DATABASE ") + kDb).c_str()), 0);
  }
  cc.database = kDb;
  return cc;
}

// A session counter, read on the pool's one connection without preparing.
int64_t SessionStatus(db::Pool& pool, const char* name) {
  db::Lease lease = pool.Acquire();
  int64_t n = -1;
  const std::string sql = std::string("SHOW SESSION STATUS LIKE '") + name + "'";
  if (mysql_query(db::Handle(lease), sql.c_str()) == 0) {
    if (MYSQL_RES* res = mysql_store_result(db::Handle(lease))) {
      if (MYSQL_ROW row = mysql_fetch_row(res)) n = std::atoll(row[1]);
      mysql_free_result(res);
    }
  }
  return n;
}
int64_t Prepares(db::Pool& pool) { return SessionStatus(pool, "Com_stmt_prepare"); }

std::vector<std::string> Column(db::Pool& pool, const std::string& sql,
                                const std::vector<db::Value>& args = {}) {
  std::vector<std::string> out;
  EXPECT_TRUE(db::Query(pool, sql, args, [&](const db::Row& r) {
    out.push_back(r.values.empty() || !r.values[0] ? "NULL" : *r.values[0]);
    return true;
  })) << sql;
  return out;
}

TEST(StatementCache, RepeatsWithoutPreparingAgainAndFollowsTableChanges) {
  db::Pool pool(FreshDatabase(), 1, 1);  // one connection: every call below shares it
  std::string err;
  ASSERT_TRUE(pool.Open(&err)) << err;
  ASSERT_TRUE(db::Exec(pool, "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(20))", {}));

  const int64_t before = Prepares(pool);
  for (int i = 1; i <= 20; ++i)
    ASSERT_TRUE(db::Exec(pool, "INSERT INTO t (id, name) VALUES (?, ?)", {int64_t{i}, "n" + std::to_string(i)}));
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(Column(pool, "SELECT name FROM t WHERE id = ?", {int64_t{7}}), std::vector<std::string>{"n7"});
  // A statement stopped after its first row leaves nothing behind for the next one.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(db::QueryInt(pool, "SELECT id FROM t ORDER BY id", {}), 1);
  EXPECT_EQ(Prepares(pool) - before, 3);

  // A failed execution (duplicate key) reports the failure and the statement works afterwards.
  EXPECT_FALSE(db::Exec(pool, "INSERT INTO t (id, name) VALUES (?, ?)", {int64_t{1}, "dup"}));
  EXPECT_TRUE(db::Exec(pool, "INSERT INTO t (id, name) VALUES (?, ?)", {int64_t{21}, "n21"}));

  // The table is replaced with other columns and types: kept statements read them as they are now.
  EXPECT_EQ(Column(pool, "SELECT * FROM t WHERE id = ?", {int64_t{21}}), std::vector<std::string>{"21"});
  ASSERT_TRUE(db::Exec(pool, "DROP TABLE t", {}));
  EXPECT_FALSE(db::QueryInt(pool, "SELECT id FROM t ORDER BY id", {}));  // no table: an error
  ASSERT_TRUE(db::Exec(pool, "CREATE TABLE t (label VARCHAR(20), id VARCHAR(5), name DOUBLE)", {}));
  ASSERT_TRUE(db::Exec(pool, "INSERT INTO t (label, id, name) VALUES ('x', '21', 2.5)", {}));
  EXPECT_EQ(Column(pool, "SELECT name FROM t WHERE id = ?", {int64_t{21}}), std::vector<std::string>{"2.5"});
  std::vector<db::Row> rows;
  ASSERT_TRUE(db::Query(pool, "SELECT * FROM t WHERE id = ?", {int64_t{21}}, [&](const db::Row& r) {
    rows.push_back(r);
    return true;
  }));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text("label"), "x");
  EXPECT_EQ(rows[0].Text("id"), "21");
  EXPECT_EQ(rows[0].Text("name"), "2.5");
  EXPECT_EQ(db::QueryInt(pool, "SELECT id FROM t ORDER BY id", {}), 21);
}

// A kept statement keeps its parameter binds and only puts new values in place: every run must
// still send its own values, whatever their length (growing, long texts bound where they lie) and
// when a parameter changes type (text, integer, NULL) between runs.
TEST(StatementCache, KeptParameterBindsCarryEveryRunsValues) {
  db::Pool pool(FreshDatabase(), 1, 1);
  std::string err;
  ASSERT_TRUE(pool.Open(&err)) << err;
  ASSERT_TRUE(db::Exec(pool, "CREATE TABLE p (id INT PRIMARY KEY, s TEXT, n VARCHAR(30))", {}));
  const std::string insert = "INSERT INTO p (id, s, n) VALUES (?, ?, ?)";
  const struct {
    std::string s;
    db::Value n;
    std::string n_text;
  } runs[] = {{"a", int64_t{1}, "1"},
              {"", int64_t{-7}, "-7"},
              {std::string(40, 'b'), std::monostate{}, "NULL"},
              {"c", std::string("text"), "text"},
              {std::string(3000, 'd'), int64_t{9}, "9"},  // longer than what is copied
              {"e", 2.5, "2.5"},
              {std::string(500, 'f'), std::string("x"), "x"},
              {"g", std::string(""), ""}};
  const int64_t before = Prepares(pool);
  for (size_t i = 0; i < std::size(runs); ++i)
    ASSERT_TRUE(db::Exec(pool, insert, {static_cast<int64_t>(i), runs[i].s, runs[i].n})) << i;
  for (size_t i = 0; i < std::size(runs); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Column(pool, "SELECT s FROM p WHERE id = ?", {static_cast<int64_t>(i)}),
              std::vector<std::string>{runs[i].s});
    EXPECT_EQ(Column(pool, "SELECT COALESCE(n, 'NULL') FROM p WHERE id = ? AND s = ?", {static_cast<int64_t>(i), runs[i].s}),
              std::vector<std::string>{runs[i].n_text});
  }
  EXPECT_EQ(Prepares(pool) - before, 3);  // each statement prepared once
}

// Integer columns of every width and sign read as their decimal text (zero-filled ones with their
// padding), and a kept statement whose columns change kind under it reads the new values as text.
TEST(StatementCache, IntegerColumnsReadAsTheirTextAndFollowTypeChanges) {
  db::Pool pool(FreshDatabase(), 1, 1);
  std::string err;
  ASSERT_TRUE(pool.Open(&err)) << err;
  ASSERT_TRUE(db::Exec(pool,
                       "CREATE TABLE z (u BIGINT UNSIGNED, s BIGINT, f INT(5) ZEROFILL, m MEDIUMINT, "
                       "t TINYINT, y SMALLINT UNSIGNED, n INT)",
                       {}));
  ASSERT_TRUE(db::Exec(pool,
                       "INSERT INTO z VALUES (18446744073709551615, -9223372036854775808, 42, -8388608, -128, "
                       "65535, NULL), (0, 0, 0, 0, 0, 0, 7)",
                       {}));
  std::vector<std::vector<std::string>> rows;
  const auto read = [&](const std::string& sql) {
    rows.clear();
    EXPECT_TRUE(db::Query(pool, sql, {}, [&](const db::Row& r) {
      std::vector<std::string> texts;
      for (const auto& v : r.values) texts.push_back(v ? *v : "NULL");
      rows.push_back(texts);
      return true;
    }));
  };
  for (int pass = 0; pass < 2; ++pass) {  // prepared, then kept
    read("SELECT u, s, f, m, t, y, n FROM z ORDER BY u DESC");
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
                        {"18446744073709551615", "-9223372036854775808", "00042", "-8388608", "-128", "65535", "NULL"},
                        {"0", "0", "00000", "0", "0", "0", "7"}}));
  }
  // Date-times come as their text too; with fractions, and dates alone, as the server writes them.
  ASSERT_TRUE(db::Exec(pool, "SET SESSION sql_mode = ''", {}));
  ASSERT_TRUE(db::Exec(pool, "CREATE TABLE d (k INT, t DATETIME, f DATETIME(3), day DATE)", {}));
  ASSERT_TRUE(db::Exec(pool,
                       "INSERT INTO d VALUES (1, '1000-01-01 00:00:00', '2021-06-01 08:05:09.120', '2021-06-01'), "
                       "(2, '2021-06-01 08:05:09', '2021-06-01 08:05:09', NULL), (3, '9999-12-31 23:59:59', NULL, "
                       "'9999-12-31'), (4, '0000-00-00 00:00:00', '0000-00-00 00:00:00', '0000-00-00'), (5, NULL, NULL, NULL)",
                       {}));
  for (int pass = 0; pass < 2; ++pass) {
    read("SELECT t, f, day FROM d ORDER BY k");
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
                        {"1000-01-01 00:00:00", "2021-06-01 08:05:09.120", "2021-06-01"},
                        {"2021-06-01 08:05:09", "2021-06-01 08:05:09.000", "NULL"},
                        {"9999-12-31 23:59:59", "NULL", "9999-12-31"},
                        {"0000-00-00 00:00:00", "0000-00-00 00:00:00.000", "0000-00-00"},
                        {"NULL", "NULL", "NULL"}}));
  }

  ASSERT_TRUE(db::Exec(pool, "ALTER TABLE z MODIFY n VARCHAR(10), MODIFY s VARCHAR(30)", {}));
  ASSERT_TRUE(db::Exec(pool, "UPDATE z SET n = 'x-1', s = 'not a number'", {}));
  read("SELECT u, s, f, m, t, y, n FROM z ORDER BY u DESC");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], "not a number");
  EXPECT_EQ(rows[0][6], "x-1");
  EXPECT_EQ(rows[1][0], "0");
}

TEST(StatementCache, ManyDistinctStatementsStayBoundedAndCorrect) {
  db::Pool pool(FreshDatabase(), 1, 1);
  std::string err;
  ASSERT_TRUE(pool.Open(&err)) << err;
  const int64_t prepared_before = Prepares(pool);
  const int64_t closed_before = SessionStatus(pool, "Com_stmt_close");
  const int n = static_cast<int>(db::StmtCache::kMaxStatements) * 3;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < n; ++i) {
      const std::string sql = "SELECT ? + " + std::to_string(i);
      EXPECT_EQ(db::QueryInt(pool, sql, {int64_t{round}}), i + round) << sql;
    }
  }
  size_t kept = 0;
  {
    db::Lease lease = pool.Acquire();
    ASSERT_TRUE(lease);
    kept = lease.stmts()->size();
  }
  EXPECT_EQ(kept, db::StmtCache::kMaxStatements);
  // Every statement prepared beyond the bound was closed on the server again.
  const int64_t prepared = Prepares(pool) - prepared_before;
  const int64_t closed = SessionStatus(pool, "Com_stmt_close") - closed_before;
  EXPECT_EQ(prepared, 2 * n);
  EXPECT_EQ(closed, prepared - static_cast<int64_t>(kept));
}

TEST(StatementCache, AnIdleConnectionTheServerClosedIsReplacedUnseen) {
  db::Pool pool(FreshDatabase(), 1, 1);
  std::string err;
  ASSERT_TRUE(pool.Open(&err)) << err;
  const std::string sql = "SELECT ? + 1";
  ASSERT_EQ(db::QueryInt(pool, sql, {int64_t{1}}), 2);
  const auto id = db::QueryInt(pool, "SELECT CONNECTION_ID()", {});
  ASSERT_TRUE(id);

  // The server ends the pooled connection while it is idle (as on a restart): the next call runs
  // on a new connection and prepares its statement there.
  db::MysqlPtr admin = db::Connect(pool.config(), &err);
  ASSERT_TRUE(admin) << err;
  ASSERT_EQ(mysql_query(admin.get(), ("KILL CONNECTION " + std::to_string(*id)).c_str()), 0);
  // KILL returns before the killed session has closed its socket.
  const std::string gone = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(*id);
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(mysql_query(admin.get(), gone.c_str()), 0);
    MYSQL_RES* res = mysql_store_result(admin.get());
    MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
    const bool closed = row && row[0] && std::string(row[0]) == "0";
    if (res) mysql_free_result(res);
    if (closed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // idle long enough to be looked at
  EXPECT_EQ(db::QueryInt(pool, sql, {int64_t{2}}), 3);
  EXPECT_NE(db::QueryInt(pool, "SELECT CONNECTION_ID()", {}), id);
}

}  // namespace
