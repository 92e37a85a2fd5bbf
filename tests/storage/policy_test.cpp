// The service's two upload policies, decoded from real tokens and compared field by field, and
// the saveKey stamp with its suffix rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "storage/qiniu.h"
#include "util/random.h"

namespace {

using ordered_json = nlohmann::ordered_json;

// A fixed time makes deadlines and key stamps exact values: 1700003600 for the server policy and
// 1700007200 for the client policy.
constexpr std::int64_t kNow = 1700000000;
const storage::Credentials kCreds{"test-ak", "test-sk"};

// The policy carried by a token, after checking its signature.
ordered_json PolicyOf(const std::string& token) {
  // The ASSERT macros need a function that returns void, so a failed parse is recorded with EXPECT
  // and the early return keeps the empty optional from being dereferenced.
  const auto t = storage::ParseUploadToken(token);
  EXPECT_TRUE(t.has_value());
  if (!t) return {};
  EXPECT_EQ(t->access_key, kCreds.access_key);
  EXPECT_TRUE(storage::VerifyUploadToken(*t, kCreds.secret_key));
  // ordered_json keeps fields in the order of the text, which lets KeysOf check the order in which
  // the policy was written.
  return ordered_json::parse(t->policy_json);
}

std::vector<std::string> KeysOf(const ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(ServerPolicy, HasExactlyScopeDeadlineAndReturnBody) {
  const auto p =
      PolicyOf(storage::SignUploadToken(kCreds, storage::ServerPolicyJson("kem-bucket", kNow)));
  // Comparing the whole list catches an extra, missing or moved field, which separate lookups
  // would miss.
  EXPECT_EQ(KeysOf(p), (std::vector<std::string>{"scope", "deadline", "returnBody"}));
  EXPECT_EQ(p["scope"], "kem-bucket");  // the bucket alone, no key
  EXPECT_EQ(p["deadline"], kNow + 3600);
  // The library compares numbers by value, so 1700003600.0 would pass the line above; the type
  // needs its own check.
  EXPECT_TRUE(p["deadline"].is_number_integer());
  // "$(fsize)" stands outside quotes so that it renders as a number. The template therefore
  // becomes valid JSON only after substitution.
  EXPECT_EQ(p["returnBody"].get<std::string>(),
            R"rb({"key":"$(key)","hash":"$(etag)","fsize":$(fsize),"bucket":"$(bucket)","name":"$(x:name)"})rb");
}

TEST(ClientPolicy, HasTheSevenFieldsInOrder) {
  const std::string save_key = "UpImage/1700000000uuid.png";
  const auto p = PolicyOf(storage::SignUploadToken(
      kCreds, storage::ClientPolicyJson("kem-bucket", "https://oss.example.com", save_key, kNow)));
  EXPECT_EQ(KeysOf(p), (std::vector<std::string>{"scope", "deadline", "insertOnly", "mimeLimit",
                                                  "forceSaveKey", "saveKey", "returnBody"}));
  EXPECT_EQ(p["scope"], "kem-bucket");
  EXPECT_EQ(p["deadline"], kNow + 7200);
  // The two flags have different JSON types: insertOnly is the number 1, forceSaveKey a real
  // boolean.
  EXPECT_TRUE(p["insertOnly"].is_number_integer());
  EXPECT_EQ(p["insertOnly"], 1);
  EXPECT_EQ(p["mimeLimit"], "image/*;application/pdf");
  EXPECT_TRUE(p["forceSaveKey"].is_boolean());
  EXPECT_EQ(p["forceSaveKey"], true);
  EXPECT_EQ(p["saveKey"], save_key);
  EXPECT_EQ(p["returnBody"].get<std::string>(),
            R"rb({"key":"https://oss.example.com/$(key)","hash":"$(etag)","fsize":$(fsize),"bucket":"$(bucket)"})rb");
}

TEST(ClientPolicy, TextWithQuotesOrBadUtf8StaysValidJson) {
  // The quote and brace would end the JSON string early if they were pasted in raw. The byte 0xff
  // can never occur in UTF-8, and the library's strict dump throws on it, so the policy has to be
  // written with replacement.
  const std::string json = storage::ClientPolicyJson("b", "http://o", "UpImage/1x.\"}\xff", kNow);
  const auto p = ordered_json::parse(json, nullptr, false);
  ASSERT_FALSE(p.is_discarded());
  EXPECT_EQ(p["saveKey"], "UpImage/1x.\"}\xEF\xBF\xBD");  // the bad byte became U+FFFD
}

TEST(SaveKey, StampAndSuffixRules) {
  // SaveKey takes time and UUID as arguments, so its result can be compared as a whole string.
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string suffix, want;
  };
  // An empty suffix means png. Anything else is put after a dot with no change of case and no
  // trimming.
  const Case cases[] = {
      {"", "UpImage/1700000000" + uuid + ".png"},
      {"jpg", "UpImage/1700000000" + uuid + ".jpg"},
      {".jpg", "UpImage/1700000000" + uuid + "..jpg"},  // taken unchanged: two dots
      {"PDF", "UpImage/1700000000" + uuid + ".PDF"},
      {"tar.gz", "UpImage/1700000000" + uuid + ".tar.gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    EXPECT_EQ(storage::SaveKey(c.suffix, kNow, uuid), c.want);
  }
  // The stamp is the plain decimal number without padding, so time 0 gives a single "0".
  EXPECT_EQ(storage::SaveKey("", 0, uuid), "UpImage/0" + uuid + ".png");
}

TEST(NewUuid, CanonicalLowerCaseVersion4) {
  // The fixed 4 is the version digit and [89ab] the variant digit; the other positions may be any
  // lower-case hex digit.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // A generator that left the variant digit random would still pass a single try with a chance of
  // 4 in 16, so one draw proves little and twenty are made.
  for (int i = 0; i < 20; ++i) {
    const std::string id = util::NewUuid();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
  }
}

TEST(UploadToken, CarriesAClientPolicyWithAFreshStampedKey) {
  const std::regex key_form(
      "^UpImage/1700000000[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
      "\\.png$");
  const auto a = PolicyOf(storage::UploadToken(kCreds, "kem-bucket", "http://o", "", kNow));
  const auto b = PolicyOf(storage::UploadToken(kCreds, "kem-bucket", "http://o", "", kNow));
  const std::string key_a = a["saveKey"], key_b = b["saveKey"];
  EXPECT_TRUE(std::regex_match(key_a, key_form)) << key_a;
  EXPECT_TRUE(std::regex_match(key_b, key_form)) << key_b;

  // Same second: the keys differ only in the UUID part; the rest of the policies are equal.
  const std::size_t stamp_end = std::string("UpImage/1700000000").size();
  // "UpImage/1700000000" is 18 characters and a UUID 36, so the keys split at 18 and 54 into
  // stamp, UUID and ".png".
  EXPECT_EQ(key_a.substr(0, stamp_end), key_b.substr(0, stamp_end));
  EXPECT_NE(key_a.substr(stamp_end, 36), key_b.substr(stamp_end, 36));
  EXPECT_EQ(key_a.substr(stamp_end + 36), key_b.substr(stamp_end + 36));
  // The keys are random, so they are removed from copies before the remaining fields are compared.
  auto a_rest = a, b_rest = b;
  a_rest.erase("saveKey");
  b_rest.erase("saveKey");
  EXPECT_EQ(a_rest, b_rest);
  // The save key passed here is empty and is erased as well; it only fills the argument.
  auto want = ordered_json::parse(storage::ClientPolicyJson("kem-bucket", "http://o", "", kNow));
  want.erase("saveKey");
  EXPECT_EQ(a_rest, want);

  const auto jpg = PolicyOf(storage::UploadToken(kCreds, "kem-bucket", "http://o", "jpg", kNow));
  EXPECT_TRUE(jpg["saveKey"].get<std::string>().ends_with(".jpg"));
}

TEST(DecodePutRet, ReadsTheServerReturnBody) {
  const auto r = storage::DecodePutRet(
      R"({"key":"ofile/1.pdf","hash":"FiqubDXJT8-0FdvpX0CLnOke6Ebt","fsize":11,"bucket":"b","name":"github logo"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Key, "ofile/1.pdf");
  EXPECT_EQ(r->Hash, "FiqubDXJT8-0FdvpX0CLnOke6Ebt");
  EXPECT_EQ(r->Fsize, 11);
  EXPECT_EQ(r->Bucket, "b");
  EXPECT_EQ(r->Name, "github logo");
}

TEST(DecodePutRet, RejectsWhatIsNotThatAnswer) {
  // The list covers three kinds of failure: text that is no complete JSON, JSON that is not an
  // object, and objects whose field has the wrong type, such as a size given as the string "11".
  for (const char* bad : {"", "null", "[]", "{\"key\":1}", "{\"fsize\":\"11\"}", "{\"key\":"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(storage::DecodePutRet(bad).has_value());
  }
}

TEST(ParseRegionAnswer, ReadsBothAnswerShapes) {
  struct Case {
    const char* body;
    std::string host;
    std::int64_t ttl;
  };
  // In the "hosts" shape the first entry of "domains" wins, and "old" is used when that list is
  // empty. In the other shape "src" is taken even though "acc" comes first, and "backup" steps in
  // when "main" is absent. A missing ttl reads as 0, and a host given with a scheme keeps it.
  const Case cases[] = {
      {R"({"hosts":[{"region":"z0","ttl":86400,"up":{"domains":["upload.qiniup.com","up.qiniup.com"],"old":["up.qbox.me"]}}]})",
       "upload.qiniup.com", 86400},
      {R"({"hosts":[{"ttl":5,"up":{"domains":[],"old":["up.qbox.me"]}}]})", "up.qbox.me", 5},
      {R"({"ttl":600,"up":{"acc":{"main":["cdn-up.example"]},"src":{"main":["up-z1.qiniup.com"]}}})",
       "up-z1.qiniup.com", 600},
      {R"({"up":{"src":{"backup":["http://up.example:81"]}}})", "http://up.example:81", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto a = storage::ParseRegionAnswer(c.body);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->up_host, c.host);
    EXPECT_EQ(a->ttl, c.ttl);
  }
  // An answer is of use only with an upload host, so well-formed JSON without one is refused. That
  // includes an answer with nothing but "acc" hosts.
  for (const char* bad : {"", "{}", R"({"hosts":[]})", R"({"hosts":[{"up":{"domains":[]}}]})",
                          R"({"up":{"acc":{"main":["cdn-only"]}}})", R"({"error":"no such bucket"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(storage::ParseRegionAnswer(bad).has_value());
  }
}

TEST(NormalizeBaseUrl, AddsMissingSchemeAndDropsTrailingSlash) {
  // The second argument applies only to an address without a scheme; one that names http keeps it
  // even when the default is https.
  EXPECT_EQ(storage::NormalizeBaseUrl("uc.qbox.me", "https"), "https://uc.qbox.me");
  EXPECT_EQ(storage::NormalizeBaseUrl("http://127.0.0.1:9400/", "https"), "http://127.0.0.1:9400");
  EXPECT_EQ(storage::NormalizeBaseUrl("up-z0.qiniup.com", "http"), "http://up-z0.qiniup.com");
  EXPECT_EQ(storage::NormalizeBaseUrl("https://up.example", "http"), "https://up.example");
}

}  // namespace
