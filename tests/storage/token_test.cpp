// Upload-token encoding: URL-safe base64, HMAC-SHA1 signing against the store's published
// example, and parsing/verifying tokens as the local store does.
#include <gtest/gtest.h>

#include <string>

#include "storage/qiniu.h"

namespace {

using storage::Credentials;

TEST(UrlsafeBase64, EncodesAndDecodesAroundPaddingAndAlphabetEdges) {
  struct Case {
    std::string raw, encoded;
  };
  // Raw lengths 0 to 6 run through every remainder modulo 3, so the cases need zero, two and one
  // padding characters in turn. Strings that hold zero bytes are built with an explicit length,
  // because construction from a plain literal would stop at the first zero.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8="},           // "+/8=" in the standard alphabet
      {std::string("\x00\x10\x83", 3), "ABCD"},
      {std::string("\0\0\0", 3), "AAAA"},
      {"\xff\xff\xff", "____"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(storage::UrlsafeBase64Encode(c.raw), c.encoded);
    const auto back = storage::UrlsafeBase64Decode(c.encoded);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.raw);
  }
}

TEST(UrlsafeBase64, DecodeAcceptsMissingPaddingAndStandardAlphabet) {
  // Two characters carry 12 bits, of which the first 8 make the byte and the other 4 are left
  // over, so the length alone tells the decoder what the missing padding would have said.
  EXPECT_EQ(storage::UrlsafeBase64Decode("Zg"), "f");
  EXPECT_EQ(storage::UrlsafeBase64Decode("Zm8"), "fo");
  EXPECT_EQ(storage::UrlsafeBase64Decode("+/8="), "\xfb\xff");
}

TEST(UrlsafeBase64, DecodeRejectsForeignCharactersAndImpossibleLengths) {
  // A length of 1 modulo 4, as in "Z" and "Zm9vY", leaves six bits over, too few for a byte. A
  // space or a trailing newline must fail the decode, not be skipped.
  for (const char* bad : {"Zm9v!", "Zm 9v", "Z", "Zm9vY", "Zm9v\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(storage::UrlsafeBase64Decode(bad).has_value());
  }
}

// The worked example of the store's upload-token documentation: policy, encoded policy,
// SecretKey "MY_SECRET_KEY", HMAC-SHA1 c10e287f2b1e7f547b20a9ebce2aada26ab20ef2.
constexpr const char* kDocPolicy =
    R"({"scope":"my-bucket:sunflower.jpg","deadline":1451491200,"returnBody":"{\"name\":$(fname),\"size\":$(fsize),\"w\":$(imageInfo.width),\"h\":$(imageInfo.height),\"hash\":$(etag)}"})";
constexpr const char* kDocEncodedPolicy =
    "eyJzY29wZSI6Im15LWJ1Y2tldDpzdW5mbG93ZXIuanBnIiwiZGVhZGxpbmUiOjE0NTE0OTEyMDAsInJldHVybkJvZHki"
    "OiJ7XCJuYW1lXCI6JChmbmFtZSksXCJzaXplXCI6JChmc2l6ZSksXCJ3XCI6JChpbWFnZUluZm8ud2lkdGgpLFwiaFwi"
    "OiQoaW1hZ2VJbmZvLmhlaWdodCksXCJoYXNoXCI6JChldGFnKX0ifQ==";

std::string Hex(const std::string& raw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would shift to a negative index. The byte 0xc1
  // gives index 12 and then 1, so "c1".
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(SignUploadToken, MatchesTheStoresPublishedExample) {
  EXPECT_EQ(storage::UrlsafeBase64Encode(kDocPolicy), kDocEncodedPolicy);
  // The HMAC input is the encoded policy text, not the JSON.
  EXPECT_EQ(Hex(storage::HmacSha1("MY_SECRET_KEY", kDocEncodedPolicy)),
            "c10e287f2b1e7f547b20a9ebce2aada26ab20ef2");
  EXPECT_EQ(storage::SignUploadToken({"MY_ACCESS_KEY", "MY_SECRET_KEY"}, kDocPolicy),
            std::string("MY_ACCESS_KEY:wQ4ofysef1R7IKnrziqtomqyDvI=:") + kDocEncodedPolicy);
}

TEST(ParseUploadToken, SplitsDecodesAndVerifies) {
  const Credentials creds{"MY_ACCESS_KEY", "MY_SECRET_KEY"};
  const auto t = storage::ParseUploadToken(storage::SignUploadToken(creds, kDocPolicy));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->access_key, "MY_ACCESS_KEY");
  EXPECT_EQ(t->encoded_sign, "wQ4ofysef1R7IKnrziqtomqyDvI=");
  EXPECT_EQ(t->encoded_policy, kDocEncodedPolicy);
  EXPECT_EQ(t->policy_json, kDocPolicy);
  EXPECT_TRUE(storage::VerifyUploadToken(*t, "MY_SECRET_KEY"));
  // This key differs from the right one only in the case of its last letter.
  EXPECT_FALSE(storage::VerifyUploadToken(*t, "MY_SECRET_KEy"));
  EXPECT_FALSE(storage::VerifyUploadToken(*t, ""));
}

TEST(ParseUploadToken, RejectsMalformedTokens) {
  // The inputs cover too few fields, each of the three fields empty in turn, a fourth field, and a
  // policy that does not decode.
  for (const char* bad : {"", "AK", "AK:sign", "AK:sign:", ":sign:eyJ9", "AK::eyJ9",
                          "AK:sign:policy:extra", "AK:sign:not*base64"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(storage::ParseUploadToken(bad).has_value());
  }
}

TEST(VerifyUploadToken, RejectsAnyAlteredPart) {
  const Credentials creds{"AK", "SK"};
  const std::string policy = storage::ServerPolicyJson("bucket", 1700000000);
  auto good = storage::ParseUploadToken(storage::SignUploadToken(creds, policy));
  // The assertion must stop the test here, since *good is dereferenced from now on.
  ASSERT_TRUE(good.has_value());
  ASSERT_TRUE(storage::VerifyUploadToken(*good, "SK"));

  // Same signature over another policy (a widened scope, a later deadline).
  auto other_policy = *good;
  // Only the encoded text changes while policy_json keeps the old policy, so the check passes only
  // if verification depends on the encoded text that was signed.
  other_policy.encoded_policy =
      storage::UrlsafeBase64Encode(storage::ServerPolicyJson("bucket", 1800000000));
  EXPECT_FALSE(storage::VerifyUploadToken(other_policy, "SK"));

  // A signature that is not base64, or one byte off.
  auto garbled = *good;
  garbled.encoded_sign = "!!!!";
  EXPECT_FALSE(storage::VerifyUploadToken(garbled, "SK"));
  auto flipped = *good;
  // Choosing between two letters guarantees a change whatever the signature starts with. The first
  // character holds the top six bits of the first digest byte, so the decoded digest changes too,
  // which altering the last character before the padding would not ensure.
  flipped.encoded_sign[0] = flipped.encoded_sign[0] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(storage::VerifyUploadToken(flipped, "SK"));
}

}  // namespace
