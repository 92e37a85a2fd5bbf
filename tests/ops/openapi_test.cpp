// docs/openapi.yaml: a well-formed OpenAPI 3.1 document that names exactly the routes the server
// binds, with each JSON route's outcomes drawn from the service's vocabulary of codes and messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "app/startup.h"
#include "ops/ops_controller.h"
#include "util/json.h"

namespace {

const std::string kDoc = std::string(KEM_SOURCE_DIR) + "/docs/openapi.yaml";

// YAML to JSON through Python's YAML reader (Debian python3-yaml).
util::Json LoadDoc() {
  // The path goes in as sys.argv[1], inside single quotes for the shell, so KEM_SOURCE_DIR must
  // not hold a single quote. json.dump escapes non-ASCII text, so the Chinese messages pass the
  // pipe whatever the locale.
  const std::string cmd = "python3 -c 'import sys, json, yaml; json.dump(yaml.load(open(sys.argv[1], encoding=\"utf-8\"), Loader=getattr(yaml, \"CSafeLoader\", yaml.SafeLoader)), sys.stdout)' '" +
                          kDoc + "'";
  FILE* p = popen(cmd.c_str(), "r");
  // A discarded value stands for a failure; it is not an object, so the is_object() checks of the
  // tests catch it.
  if (!p) return util::Json::value_t::discarded;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A failed reader may have written part of its output, so the exit status is checked before
  // parsing.
  if (pclose(p) != 0) return util::Json::value_t::discarded;
  return util::Json::parse(out, nullptr, false);
}

// Python runs once per test process, at the first call; the tests then share the same read-only
// document.
const util::Json& Doc() {
  static const util::Json doc = LoadDoc();
  return doc;
}

// Resolves a local reference "#/a/b"; null when it does not exist.
const util::Json* Resolve(const util::Json& doc, const std::string& ref) {
  if (ref.rfind("#/", 0) != 0) return nullptr;
  const util::Json* at = &doc;
  // The parts are compared as written: JSON Pointer's ~0 and ~1 are not decoded and arrays are not
  // entered, so a reference that needs either counts as missing.
  std::stringstream parts(ref.substr(2));
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (!at->is_object() || !at->contains(part)) return nullptr;
    at = &(*at)[part];
  }
  return at;
}

// Walks the whole tree depth first. A "$ref" whose value is not a string is walked like other
// values, and a reference is collected as often as it occurs.
void CollectRefs(const util::Json& j, std::vector<std::string>& out) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "$ref" && it->is_string()) out.push_back(it->get<std::string>());
      else CollectRefs(*it, out);
    }
  } else if (j.is_array()) {
    for (const auto& e : j) CollectRefs(e, out);
  }
}

TEST(OpenApi, DocumentStructure) {
  const util::Json& doc = Doc();
  ASSERT_TRUE(doc.is_object()) << "docs/openapi.yaml does not parse as YAML";
  EXPECT_EQ(doc.value("openapi", ""), "3.1.0");
  ASSERT_TRUE(doc["info"].is_object());
  EXPECT_TRUE(doc["info"]["title"].is_string());
  EXPECT_TRUE(doc["info"]["version"].is_string());
  ASSERT_TRUE(doc["paths"].is_object());

  const std::set<std::string> methods = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};
  // Matched against the whole key: "200", "4XX" and "default" pass, "4xx" and "600" do not.
  const std::regex status_key(R"([1-5]([0-9][0-9]|XX)|default)");
  std::set<std::string> op_ids;
  for (auto p = doc["paths"].begin(); p != doc["paths"].end(); ++p) {
    SCOPED_TRACE(p.key());
    EXPECT_EQ(p.key().rfind('/', 0), 0u);
    ASSERT_TRUE(p->is_object());
    int ops = 0;
    for (auto m = p->begin(); m != p->end(); ++m) {
      // Stricter than OpenAPI, which also allows keys such as "summary" or shared "parameters"
      // here: the loop treats each key as an operation.
      ASSERT_TRUE(methods.count(m.key())) << "not an operation: " << m.key();
      ++ops;
      const util::Json& op = *m;
      const std::string id = op.value("operationId", "");
      EXPECT_FALSE(id.empty());
      EXPECT_TRUE(op_ids.insert(id).second) << "operationId used twice: " << id;
      ASSERT_TRUE(op["responses"].is_object());
      EXPECT_FALSE(op["responses"].empty());
      for (auto r = op["responses"].begin(); r != op["responses"].end(); ++r) {
        EXPECT_TRUE(std::regex_match(r.key(), status_key)) << r.key();
        EXPECT_TRUE((*r)["description"].is_string()) << r.key();
      }
      if (op.contains("parameters")) {
        std::set<std::string> names;
        for (const auto& prm : op["parameters"]) {
          const util::Json* q = prm.contains("$ref") ? Resolve(doc, prm["$ref"]) : &prm;
          ASSERT_NE(q, nullptr);
          const std::string name = q->value("name", "");
          const std::string in = q->value("in", "");
          EXPECT_FALSE(name.empty());
          EXPECT_TRUE(in == "query" || in == "header" || in == "path" || in == "cookie") << name;
          EXPECT_TRUE(q->contains("schema")) << name;
          // Keyed by name alone, so one name used in both the query and a header counts as a
          // repeat.
          EXPECT_TRUE(names.insert(name).second) << "parameter listed twice: " << name;
        }
      }
    }
    EXPECT_GT(ops, 0);
  }

  std::vector<std::string> refs;
  CollectRefs(doc, refs);
  EXPECT_FALSE(refs.empty());
  for (const auto& r : refs) EXPECT_NE(Resolve(doc, r), nullptr) << "dangling $ref " << r;
}

TEST(OpenApi, NamesTheSameRoutesAsTheServer) {
  const util::Json& doc = Doc();
  ASSERT_TRUE(doc.is_object());
  app::Context ctx;
  http::Router router;
  app::BindRoutes(router, ctx);
  const std::set<std::string> bound(router.paths().begin(), router.paths().end());
  std::set<std::string> described;
  for (auto p = doc["paths"].begin(); p != doc["paths"].end(); ++p) described.insert(p.key());
  // Two one-way checks instead of one set comparison, so that a failure names the route and the
  // side it is missing from.
  for (const auto& r : bound) EXPECT_TRUE(described.count(r)) << "bound but not described: " << r;
  for (const auto& r : described) EXPECT_TRUE(bound.count(r)) << "described but not bound: " << r;
}

// Every outcome a JSON route lists is one of the service's codes with one of its exact messages,
// and a route with a token check lists the failed check.
TEST(OpenApi, OutcomesUseTheServiceVocabulary) {
  const util::Json& doc = Doc();
  ASSERT_TRUE(doc.is_object());
  // The texts are compared byte for byte, so punctuation counts: one message of 202 ends in the
  // full-width "！" while the others end in "!".
  const std::map<int, std::set<std::string>> vocabulary = {
      {200, {"ok!", "OK!"}},
      {201, {"Id 错误!", "T_task_id 错误!", "T_Class_id 错误!", "T_Class_id 分类设备列表 为空!", "T_t 错误!",
             "T_rh 错误!", "T_sn 不存在!", "err T_Data!", "重复添加!"}},
      {202, {"E!", "修改失败!", "删除失败！", "添加失败!", "T_class 错误!", "Id 错误!", "数据提取中,请稍后重试!",
             "提取失败!", "统计失败!", "T_min 错误!", "T_max 错误!", "RH_min 错误!", "RH_max 错误!", "Width 错误!", "读取失败!"}},
      {203, {"没有权限!", "oss!"}},
      {204, {"ok!"}}, {205, {"ok!"}}, {206, {"ok!"}}, {207, {"ok!"}},
      {301, {"添加失败!", "修改失败!", "删除失败!"}},
      {302, {"请重新登录!"}},
  };
  int json_routes = 0;
  for (auto p = doc["paths"].begin(); p != doc["paths"].end(); ++p) {
    for (auto m = p->begin(); m != p->end(); ++m) {
      SCOPED_TRACE(p.key());
      const util::Json& op = *m;
      // Operations without the list are skipped here; the count after the loops is what notices a
      // JSON route that lost it.
      if (!op.contains("x-outcomes")) continue;
      ++json_routes;
      bool has_302 = false;
      bool has_200 = false;
      for (const auto& o : op["x-outcomes"]) {
        // -1 and the empty text are not in the vocabulary, so an outcome without Code or Msg
        // fails.
        const int code = o.value("Code", -1);
        const std::string msg = o.value("Msg", "");
        ASSERT_TRUE(vocabulary.count(code)) << code;
        EXPECT_TRUE(vocabulary.at(code).count(msg)) << code << " " << msg;
        has_302 |= code == 302;
        has_200 |= code == 200;
      }
      EXPECT_TRUE(has_200);
      const std::string check = op.value("x-token-check", "");
      EXPECT_TRUE(check == "admin" || check == "user" || check == "none") << check;
      // Holds in both directions: a route with a check must list 302, and a route with "none" must
      // not.
      EXPECT_EQ(has_302, check != "none");
      EXPECT_TRUE(op["responses"]["200"]["content"].contains("application/json"));
    }
  }
  EXPECT_EQ(json_routes, 58);  // every route of the table but the two HTML pages
}

TEST(OpenApi, ServedTextIsTheFile) {
  std::ifstream f(kDoc, std::ios::binary);
  std::ostringstream text;
  text << f.rdbuf();
  // The file is read in binary mode so that the comparison covers its exact bytes, line ends
  // included.
  EXPECT_EQ(ops::OpenApiYaml(), text.str());
}

}  // namespace
