// The local stand-in store: its helpers (content hash, MIME rules, variable substitution, key
// rules) and its upload checks, driven in-process.
#include "storage/local_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "storage/qiniu.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// ---- Helpers --------------------------------------------------------------------------------

TEST(Etag, MatchesTheStoresHashAroundTheBlockSize) {
  // Reference values computed independently (Python hashlib) with the store's published rule.
  struct Case {
    std::string data, etag;
  };
  // The period 251 does not divide the 4 MiB block size, so the blocks differ: 4194304 % 251 is
  // 94, and the second block starts with the byte 94 where the first starts with 0. A hash that
  // repeated or swapped blocks would not match.
  std::string patterned(9 << 20, '\0');
  for (std::size_t i = 0; i < patterned.size(); ++i) patterned[i] = char(i % 251);
  // The sizes sit on both sides of 4 MiB: empty input still has a hash, 4 << 20 bytes stay a
  // single block, and one byte more moves to the several-block form, whose values here start with
  // "l" instead of "F".
  const Case cases[] = {
      {"", "Fto5o-5ea0sNMlW_75VgGJCv2AcJ"},
      {"hello world", "FiqubDXJT8-0FdvpX0CLnOke6Ebt"},
      {std::string(4 << 20, 'a'), "FuwQ-vpd56Izwiom1JHzCIdrQa4_"},          // exactly one block
      {std::string((4 << 20) + 1, 'a'), "lieGn00gWdbfwEIHaUpzu4drHeun"},    // two blocks
      {patterned, "lv4Ew6JqZ47UmtoHTb4ntxxH-h5H"},                          // three blocks
  };
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir_template[] = "/tmp/etag_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const fs::path dir = dir_template;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(storage::Etag(c.data), c.etag);
    const fs::path file = dir / "f";
    // The stream is a temporary that is closed at the end of this statement, so all bytes are on
    // disk before FileEtag opens the file. Truncating keeps a case free of the bytes of the one
    // before it.
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(c.data.data(), c.data.size());
    // An empty optional never equals a string, so a failed read fails here too and needs no
    // separate check.
    EXPECT_EQ(storage::FileEtag(file), c.etag);
  }
  EXPECT_FALSE(storage::FileEtag(dir / "missing").has_value());
  fs::remove_all(dir);
}

TEST(MimeAllowed, PatternsWildcardsAndExclusions) {
  struct Case {
    const char* limit;
    const char* mime;
    bool allowed;
  };
  const Case cases[] = {
      {"image/*;application/pdf", "image/png", true},
      {"image/*;application/pdf", "image/jpeg", true},
      {"image/*;application/pdf", "application/pdf", true},
      {"image/*;application/pdf", "IMAGE/PNG", true},
      {"image/*;application/pdf", "text/plain", false},
      {"image/*;application/pdf", "application/pdfx", false},
      {"image/*;application/pdf", "image/", false},
      {"image/*;application/pdf", "application/octet-stream", false},
      {"image/*;application/pdf", "", false},
      {"", "anything/at-all", true},
      {"!text/html;!image/svg+xml", "text/html", false},
      {"!text/html;!image/svg+xml", "image/png", true},
      {" image/png ; text/plain ", "text/plain", true},
      {"*/*", "text/plain", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.limit) + " <- " + c.mime);
    EXPECT_EQ(storage::MimeAllowed(c.limit, c.mime), c.allowed);
  }
}

TEST(DetectMime, ContentFirstThenExtension) {
  struct Case {
    std::string head, key, mime;
  };
  // Recognised leading bytes win over the key's extension: PNG bytes under "a.txt" are image/png.
  // A ZIP header is the exception that is refined by the extension, giving the spreadsheet type
  // for ".xlsx" and application/zip for ".bin". The extension also decides when the bytes say
  // nothing, in either case of letters. The RIFF sample needs its explicit length of 16, because a
  // plain literal would end at the first NUL.
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\nrest", "a.txt", "image/png"},
      {"\xFF\xD8\xFF\xE0", "", "image/jpeg"},
      {"GIF89a...", "", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "", "image/webp"},
      {"%PDF-1.5\n", "x.xlsx", "application/pdf"},
      {std::string("PK\x03\x04", 4) + "zip", "ofile/1.xlsx",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {std::string("PK\x03\x04", 4) + "zip", "a.bin", "application/zip"},
      {"plain words", "notes.TXT", "text/plain"},
      {"<svg/>", "a.svg", "image/svg+xml"},
      {"plain words", "noext", "application/octet-stream"},
      {"", "", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(storage::DetectMime(c.head, c.key), c.mime);
  }
}

storage::UploadVars SampleVars() {
  storage::UploadVars v;
  // The quote inside the key shows whether a template's output is escaped for JSON.
  v.key = "ofile/a\"b.pdf";
  v.etag = "FiqubDXJT8-0FdvpX0CLnOke6Ebt";
  v.bucket = "bkt";
  v.fname = "report.final.pdf";
  v.mime = "application/pdf";
  v.fsize = 11;
  v.custom = {{"x:name", "github logo"}};
  // tm_year counts from 1900 and tm_mon from 0, so 124, 0 and 5 mean 2024-01-05. The single digits
  // check that month, day and time are padded to two places.
  v.time.tm_year = 124;
  v.time.tm_mon = 0;
  v.time.tm_mday = 5;
  v.time.tm_hour = 7;
  v.time.tm_min = 8;
  v.time.tm_sec = 9;
  return v;
}

TEST(RenderReturnBody, SubstitutesInsideAndOutsideStrings) {
  const auto v = SampleVars();
  struct Case {
    std::string tmpl, want;
  };
  // Where a variable stands decides its form. Inside a JSON string the value is escaped and gets
  // no quotes of its own; outside, text is quoted, a number stays bare and a missing custom
  // variable becomes null. An escaped quote must not count as the end of a string: in the "say"
  // case, bkt would otherwise get quotes of its own. "$(fprefix)" cuts at the last dot, so
  // "report.final.pdf" gives "report.final".
  const Case cases[] = {
      {storage::kServerReturnBody,
       R"j({"key":"ofile/a\"b.pdf","hash":"FiqubDXJT8-0FdvpX0CLnOke6Ebt","fsize":11,"bucket":"bkt","name":"github logo"})j"},
      {R"j({"key":"http://o/$(key)"})j", R"j({"key":"http://o/ofile/a\"b.pdf"})j"},
      {R"j({"key":$(key),"size":$(fsize)})j", R"j({"key":"ofile/a\"b.pdf","size":11})j"},
      {R"j({"n":"$(fprefix)|$(ext)|$(mimeType)"})j", R"j({"n":"report.final|.pdf|application/pdf"})j"},
      {R"j({"a":"$(x:missing)","b":$(x:missing)})j", R"j({"a":"","b":null})j"},
      {R"j({"q":"say \"$(bucket)\""})j", R"j({"q":"say \"bkt\""})j"},
      {"no variables", "no variables"},
      {"$(unclosed", "$(unclosed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(storage::RenderReturnBody(c.tmpl, v), c.want);
  }
  // With exceptions off, a parse error comes back as a discarded value, so it fails this check
  // instead of aborting the test with a throw.
  EXPECT_FALSE(json::parse(storage::RenderReturnBody(storage::kServerReturnBody, v), nullptr, false)
                   .is_discarded());
}

TEST(RenderSaveKey, PlainTextSubstitution) {
  const auto v = SampleVars();
  EXPECT_EQ(storage::RenderSaveKey("UpImage/17000000001234.png", v), "UpImage/17000000001234.png");
  // "$(ext)" brings its own dot, so the template has none between the hash and the extension.
  EXPECT_EQ(storage::RenderSaveKey("d/$(year)$(mon)$(day)/$(hour)$(min)$(sec)/$(etag)$(ext)", v),
            "d/20240105/070809/FiqubDXJT8-0FdvpX0CLnOke6Ebt.pdf");
  // A save key is plain text, so no JSON quoting happens, and a name that is not known stays in
  // the result as written.
  EXPECT_EQ(storage::RenderSaveKey("$(x:name)-$(fsize)-$(unknown)", v), "github logo-11-$(unknown)");
}

TEST(IsStorableKey, KeepsKeysInsideTheDataDirectory) {
  struct Case {
    std::string key;
    bool ok;
  };
  // The limit is 750 bytes, with 751 refused. Only a whole segment of "." or ".." is refused, so
  // "..a/b.." passes. Empty segments fail, which covers a leading, doubled or trailing slash. The
  // NUL sample needs its length of 8, or the string would shrink to the harmless key "nul".
  const Case cases[] = {
      {"ofile/20240105070809.xlsx", true},
      {"UpImage/1700000000abc.png", true},
      {"a", true},
      {"中文/名字.pdf", true},
      {"..a/b..", true},
      {std::string(750, 'k'), true},
      {std::string(751, 'k'), false},
      {"", false},
      {"/etc/passwd", false},
      {"../escape", false},
      {"a/../../escape", false},
      {"a/./b", false},
      {"a//b", false},
      {"trailing/", false},
      {"back\\slash", false},
      {std::string("nul\0byte", 8), false},
      {".oss_local_tmp/x", false},
  };
  for (const auto& c : cases) {
    // Cutting the key to 40 characters keeps the 750-character cases from flooding a failure
    // message.
    SCOPED_TRACE(c.key.substr(0, 40));
    EXPECT_EQ(storage::IsStorableKey(c.key), c.ok);
  }
}

// ---- The store ------------------------------------------------------------------------------

constexpr const char* kAk = "local-ak";
constexpr const char* kSk = "local-sk";
constexpr const char* kBucket = "kem";

// Each test gets its own store over a new temporary directory, so keys from one test cannot
// collide with those of another. Uploads go straight to Upload() without HTTP, and the store's
// clock is the fixture's now_.
class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/local_store_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    // The data directory lies one level below dir_. A key such as "../outside" that got through
    // would land in dir_, where a test can look for it and TearDown removes it.
    store_ = std::make_unique<storage::LocalStore>(storage::LocalStore::Config{
        dir_ / "data", kAk, kSk, kBucket, "127.0.0.1:1234", [this] { return now_.load(); }});
  }
  void TearDown() override {
    // The store goes first, so nothing is using the directory when it is deleted.
    store_.reset();
    fs::remove_all(dir_);
  }

  // Signs whatever text it gets, valid policy or not. The defaults match the store's
  // configuration, so a test spoils just the part it is about: the policy, the secret key or the
  // access key.
  std::string Token(const std::string& policy, const std::string& sk = kSk,
                    const std::string& ak = kAk) {
    return storage::SignUploadToken({ak, sk}, policy);
  }

  // For token and key, nullopt means the form field is absent, which differs from an empty field.
  // The file is present in each form built here; the test for a missing file fills its own
  // FormUpload.
  storage::StoreReply Put(const std::optional<std::string>& token,
                          const std::optional<std::string>& key, const std::string& content,
                          const std::string& type = "", const std::string& fname = "f.bin",
                          std::map<std::string, std::string> custom = {}) {
    storage::FormUpload f;
    f.token = token;
    f.key = key;
    f.custom = std::move(custom);
    f.has_file = true;
    f.file_name = fname;
    f.file_content_type = type;
    f.content = content;
    return store_->Upload(f);
  }

  std::string Stored(const std::string& key) {
    const auto path = store_->ObjectPath(key);
    // The marker keeps a key with no object apart from a stored empty object, which gives "".
    if (!path) return "<absent>";
    std::ifstream in(*path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static std::string ErrorOf(const storage::StoreReply& r) {
    const auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "<none>";
  }

  static std::string Policy(json j) { return j.dump(); }

  fs::path dir_;
  // Tests build their policies from this same clock and never advance it, so token ages are exact
  // to the second. It is atomic because uploads may run on several threads at once.
  std::atomic<std::int64_t> now_{1700000000};
  // Declared last, so it is destroyed before the clock that its callback reads.
  std::unique_ptr<storage::LocalStore> store_;
};

TEST_F(LocalStoreTest, ServerPolicyUploadAnswersWithTheReturnBody) {
  // The policy's return body takes "name" from the custom form field "x:name", so the value has to
  // be sent with the upload to come back in the answer.
  const auto r = Put(Token(storage::ServerPolicyJson(kBucket, now_)), "ofile/a.pdf", "hello world",
                     "", "a.pdf", {{"x:name", "github logo"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto ret = storage::DecodePutRet(r.body);
  ASSERT_TRUE(ret.has_value()) << r.body;
  EXPECT_EQ(ret->Key, "ofile/a.pdf");
  EXPECT_EQ(ret->Hash, "FiqubDXJT8-0FdvpX0CLnOke6Ebt");
  EXPECT_EQ(ret->Fsize, 11);
  EXPECT_EQ(ret->Bucket, kBucket);
  EXPECT_EQ(ret->Name, "github logo");
  EXPECT_EQ(Stored("ofile/a.pdf"), "hello world");
}

TEST_F(LocalStoreTest, BucketScopeOnlyAddsKeys) {
  // One token serves all three uploads, so the refusal comes from the stored content and not from
  // using the token again.
  const std::string token = Token(storage::ServerPolicyJson(kBucket, now_));
  ASSERT_EQ(Put(token, "k", "one").status, 200);
  // The same content again counts as done; other content under the key is refused.
  EXPECT_EQ(Put(token, "k", "one").status, 200);
  const auto r = Put(token, "k", "two");
  EXPECT_EQ(r.status, 614);
  EXPECT_EQ(ErrorOf(r), "file exists");
  EXPECT_EQ(Stored("k"), "one");
}

TEST_F(LocalStoreTest, WithoutKeyOrSaveKeyTheHashIsTheKey) {
  // The server policy carries no saveKey and the form has no key, which leaves the content hash as
  // the object's name.
  const auto r = Put(Token(storage::ServerPolicyJson(kBucket, now_)), std::nullopt, "hello world");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Stored("FiqubDXJT8-0FdvpX0CLnOke6Ebt"), "hello world");
}

TEST_F(LocalStoreTest, RefusesBadTokensLikeTheStore) {
  const std::int64_t now = now_;
  struct Case {
    const char* what;
    std::optional<std::string> token;
    int status;
    std::string error;
  };
  // The server policy sets its deadline 3600 seconds after the time it is given, so now - 3601
  // yields a deadline of now - 1, just expired. The last two cases are correctly signed, so they
  // get past the signature check and fail on the policy's content with 400 instead of 401.
  const Case cases[] = {
      {"no token", std::nullopt, 401, "token not specified"},
      {"empty token", "", 401, "token not specified"},
      {"not a token", "garbage", 401, "bad token"},
      {"other secret key", Token(storage::ServerPolicyJson(kBucket, now), "wrong-sk"), 401,
       "bad token"},
      {"other access key", Token(storage::ServerPolicyJson(kBucket, now), kSk, "other-ak"), 401,
       "bad token"},
      {"expired", Token(storage::ServerPolicyJson(kBucket, now - 3601)), 401, "token out of date"},
      {"other bucket", Token(storage::ServerPolicyJson("other", now)), 631, "no such bucket"},
      {"no deadline", Token(Policy({{"scope", kBucket}})), 400, "invalid put policy"},
      {"policy not JSON", Token("not json"), 400, "invalid put policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases aim at one key, so a single look at it after the loop shows that none of them left
    // an object behind.
    const auto r = Put(c.token, "refused", "x");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  EXPECT_EQ(Stored("refused"), "<absent>");

  // The deadline itself is still valid.
  EXPECT_EQ(Put(Token(storage::ServerPolicyJson(kBucket, now - 3600)), "edge", "x").status, 200);
}

TEST_F(LocalStoreTest, MissingFileAndUnstorableKeyAreBadRequests) {
  // Filled by hand because Put() always sets has_file. Token and key are good, which leaves the
  // missing file as the cause of the 400.
  storage::FormUpload f;
  f.token = Token(storage::ServerPolicyJson(kBucket, now_));
  f.key = "k";
  EXPECT_EQ(store_->Upload(f).status, 400);
  EXPECT_EQ(ErrorOf(store_->Upload(f)), "file not specified");

  const auto r = Put(Token(storage::ServerPolicyJson(kBucket, now_)), "../outside", "x");
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(fs::exists(dir_ / "outside"));
}

TEST_F(LocalStoreTest, ScopeWithKeyPinsTheKeyAndMayReplaceIt) {
  // The text after the colon in the scope names the one key this token may write. Unlike a scope
  // of the bucket alone, it allows the object to be replaced.
  const std::string token = Token(Policy({{"scope", std::string(kBucket) + ":fixed.txt"},
                                          {"deadline", now_ + 60}}));
  EXPECT_EQ(Put(token, std::nullopt, "v1").status, 200);  // no key given: the scope's key
  EXPECT_EQ(Stored("fixed.txt"), "v1");
  EXPECT_EQ(Put(token, "fixed.txt", "v2").status, 200);  // replaced
  EXPECT_EQ(Stored("fixed.txt"), "v2");
  const auto r = Put(token, "other.txt", "v3");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(ErrorOf(r), "key doesn't match scope");

  // insertOnly takes the right to replace away again. Sending the stored bytes "v2" once more
  // still counts as done, while "v4" gets 614 and leaves "v2" in place.
  const std::string insert_only = Token(Policy({{"scope", std::string(kBucket) + ":fixed.txt"},
                                                {"deadline", now_ + 60},
                                                {"insertOnly", 1}}));
  EXPECT_EQ(Put(insert_only, "fixed.txt", "v2").status, 200);  // identical
  EXPECT_EQ(Put(insert_only, "fixed.txt", "v4").status, 614);
  EXPECT_EQ(Stored("fixed.txt"), "v2");
}

TEST_F(LocalStoreTest, PrefixalScope) {
  // With isPrefixalScope set, "pre/" is the start that a key must have and not a full key, so
  // "pre/a" passes and "elsewhere" gets 403.
  const std::string token = Token(Policy({{"scope", std::string(kBucket) + ":pre/"},
                                          {"deadline", now_ + 60},
                                          {"isPrefixalScope", 1}}));
  EXPECT_EQ(Put(token, "pre/a", "x").status, 200);
  EXPECT_EQ(Put(token, "pre/a", "y").status, 614);  // prefixal scopes never replace
  EXPECT_EQ(Put(token, "elsewhere", "x").status, 403);
}

TEST_F(LocalStoreTest, ClientPolicyForcesTheKeyAndLimitsTypes) {
  const std::string token =
      storage::UploadToken({kAk, kSk}, kBucket, "http://oss.test", "png", now_);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

  const auto r = Put(token, "chosen-by-client", png, "image/png", "photo.png");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = json::parse(r.body);
  // Four fields, as the client's return body has no "name", unlike the server's.
  EXPECT_EQ(body.size(), 4u);
  const std::string link = body["key"];
  ASSERT_TRUE(link.starts_with("http://oss.test/UpImage/1700000000")) << link;
  ASSERT_TRUE(link.ends_with(".png"));
  EXPECT_EQ(body["hash"], storage::Etag(png));
  EXPECT_EQ(body["fsize"], png.size());
  EXPECT_EQ(body["bucket"], kBucket);
  // Dropping the base URL and its slash leaves the object key, "UpImage/" followed by stamp, UUID
  // and ".png", under which the bytes must be found.
  const std::string key = link.substr(std::string("http://oss.test/").size());
  EXPECT_EQ(Stored(key), png);
  EXPECT_EQ(Stored("chosen-by-client"), "<absent>");

  // Insert only: another file under the same token's key is refused.
  EXPECT_EQ(Put(token, std::nullopt, png + "more", "image/png").status, 614);

  // Types: the part's own type counts; an untyped part is judged by its content.
  struct Case {
    std::string content, type;
    int status;
  };
  // The PDF sent as application/octet-stream passes although that type is not in the limit: such a
  // generic type is judged by content like a missing one. A specific type such as text/html is
  // taken at its word and refused.
  const Case cases[] = {
      {"plain text", "text/plain", 403},
      {"<html></html>", "text/html", 403},
      {"plain text", "", 403},
      {"%PDF-1.4 body", "application/octet-stream", 200},
      {"%PDF-1.4 other", "", 200},
      {"\xFF\xD8\xFF\xE0jpeg", "image/jpeg", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.content);
    // A token holds one fixed saveKey and is insert only. If the cases shared a token, the second
    // accepted one would meet the first one's object and get 614, so each gets its own.
    const std::string fresh = storage::UploadToken({kAk, kSk}, kBucket, "http://o", "bin", now_);
    EXPECT_EQ(Put(fresh, std::nullopt, c.content, c.type, "upload").status, c.status);
  }
}

TEST_F(LocalStoreTest, ConcurrentAddsOfOneKeyHaveOneWinner) {
  const std::string token = Token(storage::ServerPolicyJson(kBucket, now_));
  std::atomic<int> ok{0}, exists{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while threads run; the rest may
    // be captured by reference since everything is joined before it goes out of scope.
    threads.emplace_back([&, i] {
      // Each thread sends different content. Equal content would count as done and give more than
      // one 200.
      const int status = Put(token, "race", "content " + std::to_string(i)).status;
      (status == 200 ? ok : exists)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(exists, 7);
  // Which thread wins is not fixed, so just the common start of the content is checked.
  EXPECT_TRUE(Stored("race").starts_with("content "));
}

TEST_F(LocalStoreTest, RegionQueryGivesItsOwnAddress) {
  // Both query versions must give an answer that the client's own parser understands.
  for (const int version : {2, 4}) {
    SCOPED_TRACE(version);
    const auto r = store_->Query(version, kAk, kBucket);
    ASSERT_EQ(r.status, 200);
    const auto a = storage::ParseRegionAnswer(r.body);
    ASSERT_TRUE(a.has_value()) << r.body;
    EXPECT_EQ(a->up_host, "127.0.0.1:1234");
    EXPECT_GT(a->ttl, 0);
  }
  // An unknown bucket and an unknown access key get the same 631, while an empty access key is a
  // malformed query and gets 400.
  EXPECT_EQ(store_->Query(4, kAk, "other").status, 631);
  EXPECT_EQ(store_->Query(4, "other", kBucket).status, 631);
  EXPECT_EQ(store_->Query(4, "", kBucket).status, 400);
}

}  // namespace
