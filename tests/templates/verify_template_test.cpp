// Verification templates and field maps over HTTP against the real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "db/mapper.h"
#include "db/mysql.h"
#include "support/schema_change.h"
#include "templates/templates_env.h"
#include "templates/verify_template_model.h"
#include "util/json.h"
#include "util/random.h"
#include "util/time.h"

namespace templates_test {
namespace {

using templates::VerifyTemplate;
using templates::VerifyTemplateMap;

int64_t AddTemplate(const std::string& name, const std::string& sort) {
  httplib::Params params{{"T_name", name}};
  if (!sort.empty()) params.emplace("T_sort", sort);
  const auto r = Srv().Post("/VerifyTemplate/Add", params);
  EXPECT_EQ(r["Code"], 200) << r.dump();
  return r["Data"].is_number_integer() ? r["Data"].get<int64_t>() : 0;
}

VerifyTemplate TemplateById(int64_t id) {
  return db::ReadById(Srv().ctx().db(), templates::VerifyTemplateTable(), id).value;
}

int64_t AddMap(const httplib::Params& params) {
  const auto r = Srv().Post("/VerifyTemplate/Map_Add", params);
  EXPECT_EQ(r["Code"], 200) << r.dump();
  return r["Data"].is_number_integer() ? r["Data"].get<int64_t>() : 0;
}

VerifyTemplateMap MapById(int64_t id) {
  return db::ReadById(Srv().ctx().db(), templates::VerifyTemplateMapTable(), id).value;
}

// Four distinct letters or digits.
bool IsDrawnId(const std::string& s) {
  if (s.size() != 4) return false;
  std::set<char> seen(s.begin(), s.end());
  return seen.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

std::vector<std::string> Field(const util::Json& list, const char* key) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& item : list) out.push_back(item[key].get<std::string>());
  return out;
}

using VerifyTemplates = TemplatesTest;

TEST_F(VerifyTemplates, AddAndList) {
  EXPECT_TRUE(Srv().Post("/VerifyTemplate/List")["Data"].is_null());

  const int64_t a = AddTemplate("Cold Room", "3");
  AddTemplate("", "");  // empty name, sort missing
  const int64_t c = AddTemplate("cold truck", "-1");
  const VerifyTemplate ta = TemplateById(a), tc = TemplateById(c);
  EXPECT_TRUE(IsDrawnId(ta.T_VerifyTemplate_id)) << ta.T_VerifyTemplate_id;
  EXPECT_EQ(ta.T_sort, 3);

  const auto all = Srv().Post("/VerifyTemplate/List");
  ASSERT_EQ(all["Code"], 200);
  EXPECT_EQ(Field(all["Data"], "T_name"), (std::vector<std::string>{"cold truck", "", "Cold Room"}));
  EXPECT_EQ(all["Data"][0], (util::Json{{"T_VerifyTemplate_id", tc.T_VerifyTemplate_id}, {"T_name", "cold truck"}, {"T_sort", -1}}));
  EXPECT_EQ(all["Data"][1]["T_sort"], 0);

  const auto cold = Srv().Post("/VerifyTemplate/List", {{"T_name", "COLD"}});
  EXPECT_EQ(Field(cold["Data"], "T_name"), (std::vector<std::string>{"cold truck", "Cold Room"}));
  EXPECT_TRUE(Srv().Post("/VerifyTemplate/List", {{"T_name", "_"}})["Data"].is_null());
}

TEST_F(VerifyTemplates, Up) {
  struct Case {
    const char* what;
    httplib::Params params;  // the text id is added
    std::string want_name;
    int64_t want_sort;
  };
  const std::vector<Case> cases = {
      {"nothing given keeps both", {}, "orig", 7},
      {"malformed sort keeps it", {{"T_sort", "7x"}, {"T_name", "new"}}, "new", 7},
      {"sort 0 is taken", {{"T_sort", "0"}}, "orig", 0},
      {"negative sort is taken", {{"T_sort", "-5"}, {"T_name", ""}}, "orig", -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t id = AddTemplate("orig", "7");
    auto params = c.params;
    params.emplace("T_VerifyTemplate_id", TemplateById(id).T_VerifyTemplate_id);
    EXPECT_EQ(Srv().Post("/VerifyTemplate/Up", params), Outcome(200, "ok!"));
    const VerifyTemplate t = TemplateById(id);
    EXPECT_EQ(t.T_name, c.want_name);
    EXPECT_EQ(t.T_sort, c.want_sort);
  }
  EXPECT_EQ(Srv().Post("/VerifyTemplate/Up", {{"T_VerifyTemplate_id", "none"}, {"T_name", "x"}}),
            Outcome(201, "Id 错误!"));
  EXPECT_EQ(Srv().Post("/VerifyTemplate/Up", {{"T_name", "x"}}), Outcome(201, "Id 错误!"));
}

TEST_F(VerifyTemplates, MapsListedBySortAndKeptAfterTheirTemplateIsDeleted) {
  const int64_t tid = AddTemplate("room", "1");
  const std::string vt = TemplateById(tid).T_VerifyTemplate_id;
  const int64_t m1 = AddMap({{"T_VerifyTemplate_id", vt}, {"T_name", "温度"}, {"T_field", "t"}, {"T_text", "°C"}, {"T_label", "2"}});
  const int64_t m2 = AddMap({{"T_VerifyTemplate_id", vt}, {"T_name", "湿度"}});
  const int64_t m3 = AddMap({{"T_VerifyTemplate_id", vt}, {"T_name", "时间"}, {"T_label", "x"}});
  AddMap({{"T_VerifyTemplate_id", vt + "x"}, {"T_name", "other"}});  // another template's map
  for (int64_t m : {m1, m2, m3}) EXPECT_EQ(MapById(m).T_sort, 0);
  EXPECT_EQ(MapById(m3).T_label, 0);

  // The routes never set T_sort; order by it after setting it by hand.
  const auto set_sort = [](int64_t id, int sort) {
    ASSERT_TRUE(db::Exec(Srv().ctx().db(), "UPDATE `VerifyTemplateMap` SET `t_sort` = ? WHERE `ID` = ?",
                         {int64_t{sort}, id}));
  };
  set_sort(m1, 1);
  set_sort(m2, 5);
  set_sort(m3, 3);
  const auto list = Srv().Post("/VerifyTemplate/Map_List", {{"T_VerifyTemplate_id", vt}});
  ASSERT_EQ(list["Code"], 200);
  EXPECT_EQ(Field(list["Data"], "T_name"), (std::vector<std::string>{"湿度", "时间", "温度"}));
  const VerifyTemplateMap stored = MapById(m1);
  EXPECT_TRUE(IsDrawnId(stored.T_id)) << stored.T_id;
  EXPECT_EQ(list["Data"][2], (util::Json{{"T_id", stored.T_id}, {"T_label", 2}, {"T_name", "温度"},
                                         {"T_field", "t"}, {"T_text", "°C"}}));

  EXPECT_EQ(Srv().Post("/VerifyTemplate/Del", {{"T_VerifyTemplate_id", "nope"}}), Outcome(200, "ok!"));
  EXPECT_EQ(Srv().Post("/VerifyTemplate/Del", {{"T_VerifyTemplate_id", vt}}), Outcome(200, "ok!"));
  EXPECT_TRUE(templates::Read_VerifyTemplate(Srv().ctx().db(), vt).Is(util::Failure::kNotFound));
  EXPECT_EQ(Srv().Post("/VerifyTemplate/Map_List", {{"T_VerifyTemplate_id", vt}}), list);

  EXPECT_TRUE(Srv().Post("/VerifyTemplate/Map_List", {{"T_VerifyTemplate_id", ""}})["Data"].is_null());
}

TEST_F(VerifyTemplates, MapUpAndDel) {
  struct Case {
    const char* what;
    httplib::Params params;  // T_id is added
    std::string want_name, want_field, want_text;
    int64_t want_label;
  };
  const std::vector<Case> cases = {
      {"nothing given keeps all", {}, "n", "f", "x", 4},
      {"texts replaced", {{"T_name", "N"}, {"T_field", "F"}, {"T_text", "X"}}, "N", "F", "X", 4},
      {"empty texts keep, label 0 is taken", {{"T_name", ""}, {"T_label", "0"}}, "n", "f", "x", 0},
      {"malformed label keeps it", {{"T_label", "four"}}, "n", "f", "x", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t id = AddMap({{"T_VerifyTemplate_id", "vt01"}, {"T_name", "n"}, {"T_field", "f"}, {"T_text", "x"}, {"T_label", "4"}});
    auto params = c.params;
    params.emplace("T_id", MapById(id).T_id);
    params.emplace("T_VerifyTemplate_id", "other");  // the owner cannot be changed
    EXPECT_EQ(Srv().Post("/VerifyTemplate/Map_Up", params), Outcome(200, "ok!"));
    const VerifyTemplateMap m = MapById(id);
    EXPECT_EQ(m.T_name, c.want_name);
    EXPECT_EQ(m.T_field, c.want_field);
    EXPECT_EQ(m.T_text, c.want_text);
    EXPECT_EQ(m.T_label, c.want_label);
    EXPECT_EQ(m.T_VerifyTemplate_id, "vt01");
  }
  EXPECT_EQ(Srv().Post("/VerifyTemplate/Map_Up", {{"T_id", "none"}, {"T_name", "x"}}), Outcome(201, "Id 错误!"));

  const int64_t id = AddMap({{"T_VerifyTemplate_id", "vt01"}, {"T_name", "gone"}});
  const std::string t_id = MapById(id).T_id;
  EXPECT_EQ(Srv().Post("/VerifyTemplate/Map_Del", {{"T_id", "none"}}), Outcome(200, "ok!"));
  EXPECT_EQ(Srv().Post("/VerifyTemplate/Map_Del", {{"T_id", t_id}}), Outcome(200, "ok!"));
  EXPECT_TRUE(templates::Read_VerifyTemplateMap(Srv().ctx().db(), t_id).Is(util::Failure::kNotFound));
}

// Ids are drawn from the current second plus a counter that starts at a random value. With the
// candidates of a known start taken for this second and the next two, a draw from that start must
// go on to a later candidate. A template id counts as taken when a template has it and also when
// only maps still name it (the maps a deleted template left behind).
TEST_F(VerifyTemplates, TakenIdIsDrawnAgain) {
  auto& ctx = Srv().ctx();
  const int64_t start = util::RandomCounterStart();
  const int64_t now = util::Time::Now().UnixSeconds();
  const auto candidate = [&](int64_t k) {
    return util::GetRandstringSeeded(4, "", static_cast<uint64_t>(now + start + k));
  };
  std::set<std::string> taken;
  for (int64_t k = 0; k <= 2; ++k) {
    const std::string id = candidate(k);
    taken.insert(id);
    if (k == 1) {  // only an orphan map holds this template id
      VerifyTemplateMap orphan;
      orphan.T_id = "----";
      orphan.T_VerifyTemplate_id = id;
      ASSERT_TRUE(db::Insert(ctx.db(), templates::VerifyTemplateMapTable(), orphan));
    } else {
      VerifyTemplate t;
      t.T_VerifyTemplate_id = id;
      ASSERT_TRUE(db::Insert(ctx.db(), templates::VerifyTemplateTable(), t));
    }
    VerifyTemplateMap m;
    m.T_id = id;
    m.T_VerifyTemplate_id = "++++";
    ASSERT_TRUE(db::Insert(ctx.db(), templates::VerifyTemplateMapTable(), m));
  }
  for (const auto& id : taken) {
    EXPECT_TRUE(templates::VerifyTemplateIdTaken(ctx.db(), id).value_or(false)) << id;
    EXPECT_TRUE(templates::VerifyTemplateMapIdTaken(ctx.db(), id).value_or(false)) << id;
  }
  // A map's own id is not a template id.
  EXPECT_FALSE(templates::VerifyTemplateIdTaken(ctx.db(), "----").value_or(true));
  EXPECT_FALSE(templates::VerifyTemplateMapIdTaken(ctx.db(), "++++").value_or(true));

  // Later draws the loop may have reached (a taken candidate is never among them).
  std::set<std::string> later;
  for (int64_t k = 1; k <= 12; ++k) later.insert(candidate(k));
  for (const std::string& drawn : {templates::DrawVerifyTemplateId(ctx.db(), start).value_or(""),
                                   templates::DrawVerifyTemplateMapId(ctx.db(), start).value_or("")}) {
    EXPECT_EQ(taken.count(drawn), 0u) << drawn;
    EXPECT_EQ(later.count(drawn), 1u) << drawn;
    EXPECT_TRUE(IsDrawnId(drawn)) << drawn;
  }
}

// A template added right after another was deleted (in the same second, as a client does when it
// replaces a template) gets an id of its own and none of the maps the deleted one left behind; a
// map added right after another was deleted gets an id of its own. Every add stores the fields of its request.
TEST_F(VerifyTemplates, DeletedIdsAreNotDrawnAgain) {
  std::set<std::string> template_ids, map_ids;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const VerifyTemplate t = TemplateById(AddTemplate("t" + std::to_string(round), std::to_string(round)));
    EXPECT_EQ(t.T_name, "t" + std::to_string(round));
    EXPECT_EQ(t.T_sort, round);
    EXPECT_TRUE(template_ids.insert(t.T_VerifyTemplate_id).second) << t.T_VerifyTemplate_id;
    EXPECT_TRUE(Srv().Post("/VerifyTemplate/Map_List", {{"T_VerifyTemplate_id", t.T_VerifyTemplate_id}})["Data"].is_null());

    const VerifyTemplateMap m = MapById(AddMap({{"T_VerifyTemplate_id", t.T_VerifyTemplate_id}, {"T_name", "n"},
                                                {"T_field", "f"}, {"T_text", "x"}, {"T_label", "6"}}));
    EXPECT_EQ(m.T_VerifyTemplate_id, t.T_VerifyTemplate_id);
    EXPECT_EQ(m.T_name, "n");
    EXPECT_EQ(m.T_field, "f");
    EXPECT_EQ(m.T_text, "x");
    EXPECT_EQ(m.T_label, 6);
    EXPECT_EQ(m.T_sort, 0);
    EXPECT_TRUE(map_ids.insert(m.T_id).second) << m.T_id;

    EXPECT_EQ(Srv().Post("/VerifyTemplate/Del", {{"T_VerifyTemplate_id", t.T_VerifyTemplate_id}}), Outcome(200, "ok!"));
    // One map is deleted for good, the other stays behind with the deleted template's id.
    const VerifyTemplateMap kept = MapById(AddMap({{"T_VerifyTemplate_id", t.T_VerifyTemplate_id}}));
    EXPECT_TRUE(map_ids.insert(kept.T_id).second) << kept.T_id;
    EXPECT_EQ(Srv().Post("/VerifyTemplate/Map_Del", {{"T_id", m.T_id}}), Outcome(200, "ok!"));
  }
}

// With the tables gone, no change may be reported as done, and no list passed off as empty.
TEST_F(VerifyTemplates, DatabaseFailures) {
  const int64_t id = AddTemplate("x", "1");
  const std::string vt = TemplateById(id).T_VerifyTemplate_id;
  const std::string t_id = MapById(AddMap({{"T_VerifyTemplate_id", vt}})).T_id;
  auto& pool = Srv().ctx().db();
  ASSERT_TRUE(db::Exec(pool, "RENAME TABLE `VerifyTemplate` TO `VerifyTemplate_away`, "
                             "`VerifyTemplateMap` TO `VerifyTemplateMap_away`", {}));
  EXPECT_EQ(Srv().Post("/VerifyTemplate/Add", {{"T_name", "y"}}), Outcome(301, "添加失败!"));
  EXPECT_EQ(Srv().Post("/VerifyTemplate/Up", {{"T_VerifyTemplate_id", vt}, {"T_name", "y"}}), Outcome(202, "修改失败!"));
  EXPECT_EQ(Srv().Post("/VerifyTemplate/Del", {{"T_VerifyTemplate_id", vt}}), Outcome(202, "删除失败！"));
  EXPECT_EQ(Srv().Client()->Post("/VerifyTemplate/List", httplib::Params{})->status, 503);  // not an empty list
  EXPECT_EQ(Srv().Post("/VerifyTemplate/Map_Add", {{"T_VerifyTemplate_id", vt}}), Outcome(301, "添加失败!"));
  EXPECT_EQ(Srv().Post("/VerifyTemplate/Map_Up", {{"T_id", t_id}, {"T_name", "y"}}), Outcome(202, "修改失败!"));
  EXPECT_EQ(Srv().Post("/VerifyTemplate/Map_Del", {{"T_id", t_id}}), Outcome(202, "删除失败！"));
  EXPECT_EQ(Srv().Client()->Post("/VerifyTemplate/Map_List", httplib::Params{{"T_VerifyTemplate_id", vt}})->status, 503);
  ASSERT_TRUE(db::Exec(pool, "RENAME TABLE `VerifyTemplate_away` TO `VerifyTemplate`, "
                             "`VerifyTemplateMap_away` TO `VerifyTemplateMap`", {}));
  EXPECT_EQ(TemplateById(id).T_name, "x");
}

// A template id is free only when neither table holds it: with the maps unreadable, an add that
// cannot tell is a failed add (nothing inserted), never one that answers an Id; likewise a map add
// whose ids cannot be counted.
TEST_F(VerifyTemplates, AddWithAnUnreadableIdTestInsertsNothing) {
  auto& pool = Srv().ctx().db();
  const auto before = db::Count(pool, templates::VerifyTemplateTable(), db::Cond());
  ASSERT_TRUE(before);
  {
    const auto away = testenv::TableAway(pool, "VerifyTemplateMap");
    EXPECT_EQ(Srv().Post("/VerifyTemplate/Add", {{"T_name", "y"}}), Outcome(301, "添加失败!"));
    EXPECT_TRUE(templates::VerifyTemplateIdTaken(pool, "abcd").Is(util::Failure::kConnection));
    EXPECT_TRUE(templates::DrawVerifyTemplateId(pool, 1).Is(util::Failure::kConnection));
    EXPECT_TRUE(templates::DrawVerifyTemplateMapId(pool, 1).Is(util::Failure::kConnection));
  }
  EXPECT_EQ(db::Count(pool, templates::VerifyTemplateTable(), db::Cond()), before);
  EXPECT_GT(AddTemplate("z", "1"), 0);
}

}  // namespace
}  // namespace templates_test
