/*
 * Signs upload tokens, asks the store's region service for the upload host and sends files there
 * as a multipart POST. PutFile checks that the file opens, gets the host from UpHost, signs a
 * fresh policy, posts and decodes the answer; Pload_qiniu turns that result into a bool and hook
 * calls. UpHost keeps the host with an expiry under mu_, and PutFile drops it after failures that
 * may mean a wrong host. UploadToken serves the other path, a token with which a client uploads by
 * itself. The local store uses the parsing and verifying half of the token code.
 */
#include "storage/qiniu.h"



#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "util/random.h"

namespace storage {
namespace {

using ordered_json = nlohmann::ordered_json;

// The last two characters are '-' and '_' instead of '+' and '/', so the text can stand in a URL.
// The order must agree with the ranges in UrlsafeBase64Decode.
constexpr char kUrlsafeAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Policies carry request-derived text (the suffix); invalid UTF-8 is replaced, never thrown on.
std::string DumpCompact(const ordered_json& j) {
  // An indent of -1 gives one line without spaces, and ordered_json keeps the members in the order
  // they were set.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Longest answer body kept from the store; anything longer is not a valid answer anyway.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

size_t AppendBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * nmemb;
  // Tested before appending, so the body never grows past 1 MiB. libcurl takes a return value
  // other than n as a write error, and Perform then reports the exchange as not answered.
  if (body->size() + n > kMaxAnswerBytes) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

// libcurl's global setup has to come before its handles and is not thread-safe in every build, so
// it runs once per process, from the Qiniu constructor.
void GlobalCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using MimePtr = std::unique_ptr<curl_mime, MimeDeleter>;

std::string Escape(CURL* curl, const std::string& s) {
  char* e = curl_easy_escape(curl, s.c_str(), static_cast<int>(s.size()));
  if (!e) return {};
  std::string out(e);
  // The buffer was allocated by libcurl and has to go back through curl_free.
  curl_free(e);
  return out;
}

// The store's error text from a JSON answer {"error": "..."}, else the body itself (shortened).
std::string StoreError(const std::string& body) {
  const auto j = nlohmann::json::parse(body, nullptr, false);
  // A body that is not JSON parses to a discarded value without throwing, fails is_object and
  // falls through to the raw text.
  if (j.is_object() && j.contains("error") && j["error"].is_string())
    return j["error"].get<std::string>();
  return body.substr(0, 200);
}

// errbuf must start out zeroed, as in Perform: an empty one means libcurl left no detail, and the
// general text for the code is used.
std::string CurlError(CURLcode code, const char* errbuf) {
  return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
}

// One exchange with the store: the answer's status and body, or why there is none.
struct Exchange {
  // True once the transfer completed, whatever the HTTP status; callers test status separately.
  bool answered = false;
  std::string failure;  // the transfer's error when not answered
  long status = 0;
  std::string body;
};

// Runs the request set up on curl (its method and body, when any) against url, within the
// connect and whole-exchange limits, keeping the answer's body.
Exchange Perform(CURL* curl, const std::string& url, long connect_timeout_ms, long timeout_ms) {
  Exchange x;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
  // Bounds the whole exchange, connecting included.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x.body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);  // the buffer ends here
  if (rc != CURLE_OK) {
    x.failure = CurlError(rc, errbuf);
    return x;
  }
  x.answered = true;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &x.status);
  return x;
}

}  // namespace

// ---- Encoding -------------------------------------------------------------------------------

std::string UrlsafeBase64Encode(std::string_view data) {
  std::string out;
  // Every started group of 3 bytes gives 4 characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The uint8_t casts stop a negative char from spreading its sign over the other bytes. "Man"
    // is 0x4D616E, which splits into 19, 22, 5 and 46 and gives "TWFu".
    const uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) |
                       uint32_t(uint8_t(data[i + 2]));
    out += kUrlsafeAlphabet[(v >> 18) & 63];
    out += kUrlsafeAlphabet[(v >> 12) & 63];
    out += kUrlsafeAlphabet[(v >> 6) & 63];
    out += kUrlsafeAlphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and "==", two give three and "=". A lone "M" becomes
    // 0x4D0000, that is 19 and 16, so "TQ==".
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kUrlsafeAlphabet[(v >> 18) & 63];
    out += kUrlsafeAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kUrlsafeAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> UrlsafeBase64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // With the padding gone, a remainder of 1 is a single character of 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    int v;
    // The standard alphabet's '+' and '/' are accepted beside '-' and '_'. Any other character,
    // including a '=' in the middle, refuses the whole text.
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-' || c == '+') v = 62;
    else if (c == '_' || c == '/') v = 63;
    else return std::nullopt;
    // acc is never cleared: used bits move out at the top and the mask below picks the current
    // byte. For "TQ", 19 * 64 + 16 = 1232 holds 12 bits, 1232 >> 4 is 77, the letter M, and the 4
    // remaining bits are dropped.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md.data(), &len);
  // The digest is raw and len is 20 for SHA-1; the buffer is sized for the longest digest OpenSSL
  // has.
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

std::string SignUploadToken(const Credentials& creds, const std::string& policy_json) {
  const std::string encoded_policy = UrlsafeBase64Encode(policy_json);
  // The signature covers the encoded policy, not the JSON, so VerifyUploadToken can work on the
  // text as received.
  const std::string sign = UrlsafeBase64Encode(HmacSha1(creds.secret_key, encoded_policy));
  return creds.access_key + ":" + sign + ":" + encoded_policy;
}

// Accepts exactly two colons with three non-empty parts. This checks the form alone: policy_json
// must not be acted on until VerifyUploadToken has passed.
std::optional<ParsedToken> ParseUploadToken(std::string_view token) {
  const size_t a = token.find(':');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = token.find(':', a + 1);
  if (b == std::string_view::npos || token.find(':', b + 1) != std::string_view::npos)
    return std::nullopt;
  ParsedToken t;
  t.access_key = std::string(token.substr(0, a));
  t.encoded_sign = std::string(token.substr(a + 1, b - a - 1));
  t.encoded_policy = std::string(token.substr(b + 1));
  if (t.access_key.empty() || t.encoded_sign.empty() || t.encoded_policy.empty())
    return std::nullopt;
  auto policy = UrlsafeBase64Decode(t.encoded_policy);
  if (!policy) return std::nullopt;
  t.policy_json = std::move(*policy);
  return t;
}

bool VerifyUploadToken(const ParsedToken& token, std::string_view secret_key) {
  const auto given = UrlsafeBase64Decode(token.encoded_sign);
  if (!given) return false;
  const std::string want = HmacSha1(secret_key, token.encoded_policy);
  // The lengths are compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
  // Its running time does not depend on where the bytes differ, so it does not reveal how much of
  // a signature was right.
  return given->size() == want.size() &&
         CRYPTO_memcmp(given->data(), want.data(), want.size()) == 0;
}

// ---- Policies -------------------------------------------------------------------------------

std::string ServerPolicyJson(const std::string& bucket, std::int64_t now) {
  // The scope names no key, so under LocalStore's rules such a token can add keys but not replace
  // them: repeating an upload with the same content succeeds, different content under the key gets
  // 614.
  ordered_json p;
  p["scope"] = bucket;
  p["deadline"] = now + kServerTokenLifetime;
  p["returnBody"] = kServerReturnBody;
  return DumpCompact(p);
}

std::string ClientPolicyJson(const std::string& bucket, const std::string& oss_base,
                             const std::string& save_key, std::int64_t now) {
  ordered_json p;
  p["scope"] = bucket;
  p["deadline"] = now + kClientTokenLifetime;
  p["insertOnly"] = 1;
  p["mimeLimit"] = "image/*;application/pdf";
  // Makes the signed saveKey win over a key in the client's form, as ChooseKey in the local store
  // shows, so the client cannot pick the name.
  p["forceSaveKey"] = true;
  p["saveKey"] = save_key;
  // The delimiter rb is needed because the text contains a ')' followed by a quote, which would
  // end a plain raw string. $(fsize) stands unquoted so that the answer carries a number.
  p["returnBody"] = R"rb({"key":")rb" + oss_base +
                    R"rb(/$(key)","hash":"$(etag)","fsize":$(fsize),"bucket":"$(bucket)"})rb";
  return DumpCompact(p);
}

std::string SaveKey(const std::string& T_suffix, std::int64_t now, const std::string& uuid) {
  const std::string suffix = T_suffix.empty() ? "png" : T_suffix;
  // The suffix is expected without its dot, and time and uuid are joined without a separator:
  // 1700000000, a uuid U and "jpg" give UpImage/1700000000U.jpg.
  return "UpImage/" + std::to_string(now) + uuid + "." + suffix;
}

std::string UploadToken(const Credentials& creds, const std::string& bucket,
                        const std::string& oss_base, const std::string& T_suffix,
                        std::int64_t now) {
  // A new uuid for each call keeps the keys apart even when several tokens are made in the same
  // second.
  const std::string save_key = SaveKey(T_suffix, now, util::NewUuid());
  return SignUploadToken(creds, ClientPolicyJson(bucket, oss_base, save_key, now));
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- Answers --------------------------------------------------------------------------------

std::optional<MyPutRet> DecodePutRet(const std::string& body) {
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  MyPutRet r;
  // An absent field leaves the default and is no error, whereas one of another type refuses the
  // whole answer. An empty object {} therefore decodes successfully.
  const auto text = [&](const char* name, std::string& out) {
    if (!j.contains(name)) return true;
    if (!j[name].is_string()) return false;
    out = j[name].get<std::string>();
    return true;
  };
  if (!text("key", r.Key) || !text("hash", r.Hash) || !text("bucket", r.Bucket) ||
      !text("name", r.Name))
    return std::nullopt;
  if (j.contains("fsize")) {
    if (!j["fsize"].is_number_integer()) return std::nullopt;
    r.Fsize = j["fsize"].get<std::int64_t>();
  }
  return r;
}

std::optional<RegionAnswer> ParseRegionAnswer(const std::string& body) {
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  // Returns the first non-empty string of the list, or "" when the shape is wrong, so the
  // fallbacks below need just an empty() test.
  const auto first_text = [](const nlohmann::json& node, const char* list) -> std::string {
    if (!node.is_object() || !node.contains(list) || !node[list].is_array()) return {};
    for (const auto& v : node[list])
      if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
    return {};
  };
  const auto ttl_of = [](const nlohmann::json& node) -> std::int64_t {
    if (node.contains("ttl") && node["ttl"].is_number_integer()) return node["ttl"].get<std::int64_t>();
    return 0;
  };
  RegionAnswer a;
  // The v4 shape is tried first, and of its regions the first one is used; the branch below reads
  // the v2 shape, with "up" at the top level.
  if (j.contains("hosts") && j["hosts"].is_array() && !j["hosts"].empty()) {
    const auto& region = j["hosts"][0];
    if (!region.is_object() || !region.contains("up")) return std::nullopt;
    a.up_host = first_text(region["up"], "domains");
    // The "old" hosts count only when "domains" has no usable entry.
    if (a.up_host.empty()) a.up_host = first_text(region["up"], "old");
    a.ttl = ttl_of(region);
  } else if (j.contains("up") && j["up"].is_object() && j["up"].contains("src")) {
    const auto& src = j["up"]["src"];
    a.up_host = first_text(src, "main");
    if (a.up_host.empty()) a.up_host = first_text(src, "backup");
    a.ttl = ttl_of(j);
  }
  // Also catches an object of neither shape, since up_host is then still empty.
  if (a.up_host.empty()) return std::nullopt;
  return a;
}

std::string NormalizeBaseUrl(const std::string& host, const char* scheme_if_missing) {
  std::string base = host;
  while (!base.empty() && (base.back() == '/' || base.back() == ' ')) base.pop_back();
  while (!base.empty() && base.front() == ' ') base.erase(base.begin());
  if (base.find("://") == std::string::npos) base = std::string(scheme_if_missing) + "://" + base;
  return base;
}

// ---- Client ---------------------------------------------------------------------------------

Qiniu::Qiniu(Credentials creds, std::string bucket, std::string uc_host, Hooks hooks,
             Options options)
    : creds_(std::move(creds)),
      bucket_(std::move(bucket)),
      uc_base_(NormalizeBaseUrl(uc_host, "https")),
      hooks_(std::move(hooks)),
      options_(std::move(options)) {
  GlobalCurlInit();
}

Qiniu::Qiniu(Credentials creds, std::string bucket, std::string uc_host, Hooks hooks)
    : Qiniu(std::move(creds), std::move(bucket), std::move(uc_host), std::move(hooks), Options{}) {}

void Qiniu::ForgetUpHost() {
  std::lock_guard lock(mu_);
  // An empty base is UpHost's sign that nothing is cached, so up_expires_ needs no reset.
  up_base_.clear();
}

std::optional<std::string> Qiniu::UpHost(std::string& error) {
  {
    std::lock_guard lock(mu_);
    // steady_clock keeps a change of the system time from stretching or cutting the lifetime. The
    // caller gets a copy, so a later ForgetUpHost does not touch a host already in use.
    if (!up_base_.empty() && std::chrono::steady_clock::now() < up_expires_) return up_base_;
  }
  // The query runs unlocked: concurrent misses each ask once, none waits on another's timeout.
  CurlPtr curl(curl_easy_init());
  if (!curl) {
    error = "query region: cannot create an HTTP handle";
    return std::nullopt;
  }
  const std::string url = uc_base_ + "/v4/query?ak=" + Escape(curl.get(), creds_.access_key) +
                          "&bucket=" + Escape(curl.get(), bucket_);
  const Exchange x = Perform(curl.get(), url, options_.connect_timeout_ms, options_.query_timeout_ms);
  if (!x.answered) {
    error = "query region: " + x.failure;
    return std::nullopt;
  }
  if (x.status != 200) {
    error = "query region: HTTP " + std::to_string(x.status) + " " + StoreError(x.body);
    return std::nullopt;
  }
  const auto answer = ParseRegionAnswer(x.body);
  if (!answer) {
    error = "query region: no upload host in the answer";
    return std::nullopt;
  }
  // HTTPS is not asked for uploads: hosts without scheme are reached over plain HTTP.
  const std::string up = NormalizeBaseUrl(answer->up_host, "http");
  // A missing or non-positive ttl falls back to one day, in seconds.
  const std::int64_t ttl = answer->ttl > 0 ? answer->ttl : 86400;
  // After concurrent misses the last answer stored stays, while each caller goes on with its own.
  std::lock_guard lock(mu_);
  up_base_ = up;
  up_expires_ = std::chrono::steady_clock::now() + std::chrono::seconds(ttl);
  return up;
}

PutResult Qiniu::PutFile(const std::string& local_file, const std::string& key) {
  PutResult result;
  {
    // Just a probe: a missing file is reported with the system's reason before any request is
    // sent. It closes at the end of this block, and libcurl opens the file itself later.
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(local_file.c_str(), "rb"), &std::fclose);
    if (!f) {
      result.error = "open " + local_file + ": " + std::strerror(errno);
      return result;
    }
  }
  const auto up = UpHost(result.error);
  if (!up) return result;

  // Signed after the region query, so a slow query does not use up the token's lifetime.
  const std::string token = SignUploadToken(creds_, ServerPolicyJson(bucket_, options_.now()));

  CurlPtr curl(curl_easy_init());
  if (!curl) {
    result.error = "upload: cannot create an HTTP handle";
    return result;
  }
  // Owns all parts added below and must live until Perform returns, because CURLOPT_MIMEPOST does
  // not take ownership.
  MimePtr mime(curl_mime_init(curl.get()));
  const auto add_text = [&](const char* name, const std::string& value) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, name);
    // libcurl copies the bytes here, so value may go away after the call.
    curl_mime_data(part, value.data(), value.size());
  };
  add_text("token", token);
  add_text("key", key);
  add_text("x:name", "github logo");
  // The file goes last; no type is given, so the store decides it.
  curl_mimepart* file_part = curl_mime_addpart(mime.get());
  curl_mime_name(file_part, "file");
  if (curl_mime_filedata(file_part, local_file.c_str()) != CURLE_OK) {
    result.error = "open " + local_file + ": cannot read the file";
    return result;
  }

  // libcurl counts this in whole seconds and takes 0 as no check, hence at least 1: 500 ms gives 1
  // and 30500 ms gives 30. Staying below 1024 bytes a second for that long aborts the transfer,
  // while upload_max_ms bounds the whole of it.
  const long stall_s = std::max(1L, options_.upload_stall_ms / 1000);
  curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, mime.get());
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, stall_s);
  const Exchange x = Perform(curl.get(), *up + "/", options_.connect_timeout_ms, options_.upload_max_ms);
  if (!x.answered) {
    ForgetUpHost();  // the host may have moved or gone: ask again next time
    result.error = "upload: " + x.failure;
    return result;
  }
  if (x.status != 200) {
    // Other statuses, such as 401 or 614, say nothing against the host, so the cached one is kept.
    if (x.status >= 500 || x.status == 400) ForgetUpHost();  // 400 includes "incorrect region"
    result.error = "upload: HTTP " + std::to_string(x.status) + " " + StoreError(x.body);
    return result;
  }
  auto ret = DecodePutRet(x.body);
  // Status 200 alone is not success: without a decodable body, ok stays false.
  if (!ret) {
    result.error = "upload: undecodable answer: " + x.body.substr(0, 200);
    return result;
  }
  result.ok = true;
  result.ret = std::move(*ret);
  return result;
}

bool Qiniu::Pload_qiniu(const std::string& local_file, const std::string& key) {
  const PutResult r = PutFile(local_file, key);
  if (!r.ok) {
    // Both hooks are optional, and calling an empty std::function would throw, hence the tests.
    // The log entry comes before the failure notice.
    if (hooks_.log) hooks_.log(r.error);
    if (hooks_.on_failure) hooks_.on_failure("上传文件失败" + local_file, r.error);
    return false;
  }
  if (hooks_.log)
    hooks_.log(r.ret.Bucket + " " + r.ret.Key + " " + std::to_string(r.ret.Fsize) + " " +
               r.ret.Hash + " " + r.ret.Name);
  return true;
}

}  // namespace storage
