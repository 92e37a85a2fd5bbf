/*
 * Checks how a record type maps to SQL and JSON without opening a database connection. One sample
 * record and its field table feed the tests of the CREATE statement, the JSON round trip and
 * condition rendering, so a change to that table shifts the expected texts in all three. Column
 * naming, LIKE escaping and float parsing are tested directly on plain strings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "db/mapper.h"
#include "db/table.h"
#include "util/json.h"

namespace {

// An underscore goes before a capital once a letter has come earlier, even if the name already has
// one there: T_State keeps its own and gains another, giving t__state.
TEST(ColumnName, FollowsTheNamingRule) {
  struct Case {
    const char* field;
    const char* column;
  } cases[] = {
      {"T_uuid", "t_uuid"},
      {"T_State", "t__state"},
      {"T_MSISDN", "t__m_s_i_s_d_n"},
      {"Logs_Txt", "logs__txt"},
      {"T_VerifyTemplate_id", "t__verify_template_id"},
      {"Id", "id"},
      {"CreateTime", "create_time"},
      {"_Abc", "_abc"},        // capital after only underscores: no extra underscore
      {"__X", "__x"},
      {"A", "a"},
      {"AB", "a_b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(db::ColumnName(c.field), c.column);
  }
}

TEST(LikeContains, EscapesWildcardsSoTheyMatchThemselves) {
  // An empty search text becomes a pattern that matches any non-NULL text.
  EXPECT_EQ(db::LikeContains(""), "%%");
  EXPECT_EQ(db::LikeContains("ab"), "%ab%");
  // The escape character is itself escaped, so the final ! turns into !! and cannot swallow the
  // closing %.
  EXPECT_EQ(db::LikeContains("a%b_c!"), "%a!%b!_c!!%");
}

struct Rec {
  int64_t Id = 0;
  std::string T_name;
  int32_t T_State = 0;
  float T_t = 0;
  std::string T_text;
  util::Time CreateTime, UpdateTime;
};

const db::Table<Rec>& RecTable() {
  using F = db::Field<Rec>;
  // The order of this list sets the order of both the columns and the JSON keys. The
  // function-local static is built once, so the returned reference stays valid across tests.
  static const db::Table<Rec> t("Rec", {F::Id(&Rec::Id), F("T_name", &Rec::T_name).Size(64),
                                        F("T_State", &Rec::T_State).NotNull(), F("T_t", &Rec::T_t),
                                        F("T_text", &Rec::T_text).Long(), F::Created(&Rec::CreateTime),
                                        F::Updated(&Rec::UpdateTime)});
  return t;
}

TEST(Table, CreateStatementUsesTheColumnTypes) {
  // F::Id yields the column `ID`, whereas ColumnName("Id") gives "id".
  EXPECT_EQ(RecTable().info().CreateSql(),
            "CREATE TABLE IF NOT EXISTS `Rec` (\n"
            "    `ID` integer NOT NULL AUTO_INCREMENT PRIMARY KEY,\n"
            "    `t_name` varchar(64) NULL,\n"
            "    `t__state` integer NOT NULL DEFAULT 0,\n"
            "    `t_t` double precision NULL,\n"
            "    `t_text` longtext NULL,\n"
            "    `create_time` datetime NULL,\n"
            "    `update_time` datetime NULL\n"
            ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
}

TEST(Table, JsonRoundTripKeepsFieldOrderAndValues) {
  Rec r;
  r.Id = 7;
  r.T_name = "a<b>&c 温度";
  r.T_State = 1;
  r.T_t = 23.1f;
  const auto j = RecTable().ToJson(r);
  // The float must print as 23.1, not as the longer digits of its widened double, and an unset
  // time prints as year 1, which reads back as unset.
  EXPECT_EQ(util::DumpJson(j),
            R"({"Id":7,"T_name":"a\u003cb\u003e\u0026c 温度","T_State":1,"T_t":23.1,"T_text":"",)"
            R"("CreateTime":"0001-01-01T00:00:00Z","UpdateTime":"0001-01-01T00:00:00Z"})");
  Rec back;
  RecTable().FromJson(back, util::Json::parse(util::DumpJson(j)));
  EXPECT_EQ(back.Id, 7);
  EXPECT_EQ(back.T_name, r.T_name);
  EXPECT_EQ(back.T_t, 23.1f);
  EXPECT_FALSE(back.CreateTime.set);
}

TEST(Cond, RendersAndOrWithBinds) {
  std::string sql;
  std::vector<db::Value> binds;
  const auto c = db::Cond::Eq("T_State", int64_t{1}) &&
                 (db::Cond::Contains("T_name", "x_") || db::Cond::Contains("T_text", "x_"));
  ASSERT_TRUE(c.Render(RecTable().info(), sql, binds));
  EXPECT_EQ(sql,
            "(`t__state` = ? AND (LOWER(`t_name`) LIKE LOWER(?) ESCAPE '!' OR LOWER(`t_text`) LIKE "
            "LOWER(?) ESCAPE '!'))");
  // Binds follow the order of the placeholders: the integer state first, then one pattern for each
  // LIKE.
  ASSERT_EQ(binds.size(), 3u);
  EXPECT_EQ(std::get<std::string>(binds[1]), "%x!_%");

  sql.clear();
  // A field the table doesn't have makes rendering fail.
  EXPECT_FALSE(db::Cond::Eq("Nope", int64_t{1}).Render(RecTable().info(), sql, binds));
}

// Column texts read into a float field: the server's decimal texts, and anything else a column
// could hold, read as strtof reads them (exports print these values).
TEST(ParseFloat32, ReadsAsStrtofDoes) {
  // Includes overflow (3.5e38 gives infinity), underflow (1e-46 gives 0), hex (0x1p3 is 8) and
  // trailing text (7abc gives 7).
  const char* texts[] = {"23.1",   "-5",     "0",        "-0",   "1e20", "1E-3",     "3.4028235e38",
                         "3.5e38", "1e-46",  "1.17549435e-38", "0.1", "12.34567", "  2.5", "+3",
                         "0x1p3",  "7abc",   "abc",      "",     "inf", "-nan",     "1.5 "};
  for (const char* t : texts) {
    const float expected = std::strtof(t, nullptr);
    const float got = db::ParseFloat32(t);
    // NaN compares unequal to itself and its bits may vary, so only its kind is checked; the byte
    // comparison below also tells -0 from 0.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got)) << t;
    } else {
      EXPECT_EQ(std::memcmp(&expected, &got, sizeof got), 0) << t << ": " << got << " != " << expected;
    }
  }
}

}  // namespace
