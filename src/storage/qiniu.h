#pragma once
// Object-store (Qiniu Kodo) client: upload tokens, the two upload policies of the service, and
// the server-side form upload of a local file.
//
// Token format: AccessKey ":" urlsafe_base64(HMAC-SHA1(SecretKey, encodedPolicy)) ":" encodedPolicy,
// with encodedPolicy = urlsafe_base64(policy JSON). The same encoding helpers serve the local
// stand-in store (tools/oss_local), so both ends agree by construction.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace storage {

struct Credentials {
  std::string access_key, secret_key;
};

// ---- Encoding -------------------------------------------------------------------------------

// Base64 with the URL-safe alphabet ("-" and "_" for "+" and "/"), padded with "=".
std::string UrlsafeBase64Encode(std::string_view data);

// Decodes URL-safe base64; padding is optional and the standard alphabet is also accepted.
// nullopt on a character outside both alphabets or an impossible length.
std::optional<std::string> UrlsafeBase64Decode(std::string_view text);

// Raw 20-byte HMAC-SHA1 of data under key.
std::string HmacSha1(std::string_view key, std::string_view data);

// The upload token for policy_json, signed with the credentials. Never fails.
std::string SignUploadToken(const Credentials& creds, const std::string& policy_json);

// The three parts of an upload token, with the policy decoded.
struct ParsedToken {
  std::string access_key;
  std::string encoded_sign;
  std::string encoded_policy;
  std::string policy_json;  // decoded encoded_policy (not checked to be JSON here)
};

// Splits "AK:sign:policy" and decodes the policy; nullopt when the text has not that form.
std::optional<ParsedToken> ParseUploadToken(std::string_view token);

// True when the token's signature is the one secret_key gives for its encoded policy
// (constant-time comparison).
bool VerifyUploadToken(const ParsedToken& token, std::string_view secret_key);

// ---- Policies of the service ----------------------------------------------------------------

// Lifetimes of the two policies, in seconds from the moment of signing.
inline constexpr std::int64_t kServerTokenLifetime = 3600;
inline constexpr std::int64_t kClientTokenLifetime = 7200;

// Return body of server-side uploads; decoded into MyPutRet.
inline constexpr const char* kServerReturnBody =
    R"rb({"key":"$(key)","hash":"$(etag)","fsize":$(fsize),"bucket":"$(bucket)","name":"$(x:name)"})rb";

// Server-side policy: {"scope":bucket,"deadline":now+3600,"returnBody":...}, keys in that order.
std::string ServerPolicyJson(const std::string& bucket, std::int64_t now);

// Client policy: scope, deadline (now+7200), insertOnly 1, mimeLimit "image/*;application/pdf",
// forceSaveKey true, saveKey, returnBody whose "key" is the full public link oss_base + "/" + key.
std::string ClientPolicyJson(const std::string& bucket, const std::string& oss_base,
                             const std::string& save_key, std::int64_t now);

// "UpImage/" + now (Unix seconds) + uuid + "." + suffix, suffix = T_suffix or "png" when empty.
// T_suffix is taken unchanged (".jpg" gives two dots).
std::string SaveKey(const std::string& T_suffix, std::int64_t now, const std::string& uuid);

// Token for one browser upload: client policy with SaveKey(T_suffix, now, util::NewUuid()).
std::string UploadToken(const Credentials& creds, const std::string& bucket,
                        const std::string& oss_base, const std::string& T_suffix, std::int64_t now);

// Current time in whole seconds since 1970-01-01 UTC.
std::int64_t UnixNow();

// ---- Server-side upload ---------------------------------------------------------------------

// The store's answer to a server-side upload (return body of the server-side policy).
struct MyPutRet {
  std::string Key;
  std::string Hash;
  std::int64_t Fsize = 0;
  std::string Bucket;
  std::string Name;
};

// Outcome of one upload: ok with the decoded answer, or the error text.
struct PutResult {
  bool ok = false;
  MyPutRet ret;
  std::string error;
};

// Decodes a server-side return body; nullopt when it is not a JSON object with those fields.
std::optional<MyPutRet> DecodePutRet(const std::string& body);

// What a region query answers: the first source upload host and how long the answer holds.
// Both answer shapes of the store are read: v4 {"hosts":[{"ttl":..,"up":{"domains":[..]}}]} and
// v2 {"ttl":..,"up":{"src":{"main":[..]}}}. Accelerated (CDN) upload hosts are not used.
struct RegionAnswer {
  std::string up_host;  // as given, usually without scheme
  std::int64_t ttl = 0;  // seconds
};
std::optional<RegionAnswer> ParseRegionAnswer(const std::string& body);

// Host given with or without scheme -> base URL without trailing slash; scheme_if_missing is
// "http" or "https".
std::string NormalizeBaseUrl(const std::string& host, const char* scheme_if_missing);

class Qiniu {
 public:
  struct Hooks {
    // One logger entry (already joined text). Failures write the error alone; successes write
    // Bucket, Key, Fsize, Hash and Name separated by single spaces.
    std::function<void(const std::string& line)> log;
    // Called once per failed upload: title "上传文件失败" + local path, text = the error.
    std::function<void(const std::string& title, const std::string& text)> on_failure;
  };

  struct Options {
    long connect_timeout_ms = 5000;  // TCP/TLS connect, region query and upload
    long query_timeout_ms = 10000;   // whole region query
    // An upload is abandoned when it moves fewer than 1024 bytes/s for this long (a hung store),
    // and in any case after upload_max_ms.
    long upload_stall_ms = 60000;
    long upload_max_ms = 600000;
    // Clock used for token deadlines (Unix seconds); tests set it to sign stale tokens.
    std::function<std::int64_t()> now = UnixNow;
  };

  // uc_host: the region-query host ("https://uc.qbox.me", "uc.qbox.me" -> https, or a local
  // stand-in such as "http://127.0.0.1:9400").
  Qiniu(Credentials creds, std::string bucket, std::string uc_host, Hooks hooks,
        Options options);
  Qiniu(Credentials creds, std::string bucket, std::string uc_host, Hooks hooks = {});

  Qiniu(const Qiniu&) = delete;
  Qiniu& operator=(const Qiniu&) = delete;

  // Uploads the file at local_file under the object key. True when the store accepted it; on any
  // failure (file unreadable, region query, network, refusal) logs the error, calls on_failure
  // once and returns false. The local file is left in place. Safe to call from many threads.
  bool Pload_qiniu(const std::string& local_file, const std::string& key);

  // The same upload, returning the decoded answer or the error, without logging or hooks.
  PutResult PutFile(const std::string& local_file, const std::string& key);

  const std::string& bucket() const { return bucket_; }

 private:
  // Upload base URL for (ak, bucket): the cached answer while its lifetime lasts, else a fresh
  // region query. nullopt with error filled on failure.
  std::optional<std::string> UpHost(std::string& error);
  void ForgetUpHost();

  const Credentials creds_;
  const std::string bucket_;
  const std::string uc_base_;
  const Hooks hooks_;
  const Options options_;

  std::mutex mu_;  // guards the cached region answer
  std::string up_base_;  // empty = nothing cached
  std::chrono::steady_clock::time_point up_expires_;
};

}  // namespace storage
