// Declared parameters (http::Args) without a server: which declared parameter refuses a request,
// in what order, and the edits of a stored record by the parameters a request gives.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/args.h"
#include "http/outcomes.h"

namespace {

// Builds requests in memory and checks how http::Args accepts or refuses them and how the merge
// functions edit stored values. A test lists name and value pairs, RequestWith copies them into
// req.params, and the request then goes to http::Args or http::Params. The tests share no mutable
// state, so they can run in any order.
http::Request RequestWith(const std::vector<std::pair<std::string, std::string>>& params) {
  http::Request req;
  for (const auto& [k, v] : params) req.params.emplace(k, v);
  return req;
}

constexpr http::RequiredParam kT{"T_t", http::ParamType::kFloat, http::outcome::kTWrong};
constexpr http::RequiredParam kName{"T_name", http::ParamType::kText, http::outcome::kDataWrong};

TEST(Args, FirstFailingDeclaredParameterRefuses) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> params;
    std::optional<http::Outcome> want;
  } cases[] = {
      {"all good", {{"Id", "7"}, {"T_t", "-1.5"}, {"T_name", "x"}}, std::nullopt},
      {"Id missing", {{"T_t", "1"}, {"T_name", "x"}}, http::outcome::kIdWrong},
      {"Id empty", {{"Id", ""}, {"T_t", "1"}, {"T_name", "x"}}, http::outcome::kIdWrong},
      {"Id not an integer", {{"Id", "7.0"}, {"T_t", "1"}, {"T_name", "x"}}, http::outcome::kIdWrong},
      {"Id and T_t wrong: the first declared decides", {{"Id", "x"}, {"T_t", "y"}}, http::outcome::kIdWrong},
      {"T_t not a number", {{"Id", "7"}, {"T_t", "nan"}, {"T_name", "x"}}, http::outcome::kTWrong},
      {"T_t in hexadecimal", {{"Id", "7"}, {"T_t", "0x1p3"}, {"T_name", "x"}}, http::outcome::kTWrong},
      {"text empty", {{"Id", "7"}, {"T_t", "1"}, {"T_name", ""}}, http::outcome::kDataWrong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const http::Request req = RequestWith(c.params);
    // The list order is the order of judgement: Id, T_t, T_name. With Id "x" and T_t "y" both are
    // malformed and T_name is missing, yet the refusal is kIdWrong.
    const http::Args p(req, {http::kRecordId, kT, kName});
    // Must stay an ASSERT: the lines below read through refusal(), which holds nothing when the
    // request was accepted.
    ASSERT_EQ(p.refusal().has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(p.refusal()->code, c.want->code);
      EXPECT_STREQ(p.refusal()->msg, c.want->msg);
    }
  }
}

TEST(Args, ReadsEveryParameterAsParamsDoes) {
  const http::Request req = RequestWith({{"Id", "+12"}, {"T_t", "2.5"}, {"other", "v"}});
  const http::Args p(req, {http::kRecordId, kT});
  ASSERT_FALSE(p.refusal());
  // A leading plus sign is accepted, so "+12" reads as 12.
  EXPECT_EQ(p.Int("Id").value, 12);
  EXPECT_DOUBLE_EQ(p.Float("T_t").value, 2.5);
  EXPECT_EQ(p.Text("other"), "v");  // not declared: read as given
  EXPECT_FALSE(p.Has("missing"));
}

TEST(Args, MergeKeepsStoredValuesTheRequestDoesNotGive) {
  const http::Request req = RequestWith({{"T_name", "new"}, {"T_note", ""}, {"T_sort", "5"}, {"T_label", "x"}});
  const http::Params p(req);
  std::string name = "old", note = "kept", absent = "kept too";
  int64_t sort = 1, label = 2;
  // Merging writes through the reference passed in and leaves it alone when the parameter is
  // absent, empty or malformed, so a request cannot blank a stored text this way.
  http::MergeText(p, "T_name", name);
  http::MergeText(p, "T_note", note);  // empty: no change
  http::MergeText(p, "T_absent", absent);
  http::MergeInt(p, "T_sort", sort);
  http::MergeInt(p, "T_label", label);  // malformed: no change
  EXPECT_EQ(name, "new");
  EXPECT_EQ(note, "kept");
  EXPECT_EQ(absent, "kept too");
  EXPECT_EQ(sort, 5);
  EXPECT_EQ(label, 2);
}

}  // namespace
