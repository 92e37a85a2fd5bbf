/*
 * Keeps uploaded objects as plain files under one directory and answers the region query and the
 * form upload in the cloud store's manner. An upload runs through a fixed chain: token and policy
 * checks, description of the file, policy limits, choice and check of the key, a scratch file, and
 * last the move into place under the mutex. The token functions come from storage/qiniu.h, so
 * signing and checking share one encoding. Refusals are returned as a status with a JSON error.
 * IsStorableKey stands before both writing and reading, since a key is used directly as a path.
 */
#include "storage/local_store.h"


#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "storage/qiniu.h"
#include "util/random.h"
#include "util/text.h"

namespace storage {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// 4 MiB, 4194304 bytes. Etag and FileEtag must cut at the same size, because PlaceObject compares
// a hash from one with a hash from the other.
constexpr std::size_t kEtagBlock = 4 << 20;
constexpr std::size_t kMaxKeyBytes = 750;
// Holds half-written uploads inside data_dir, so that the final rename normally stays on one
// filesystem. IsStorableKey refuses it as a first segment, which keeps objects out of a directory
// the constructor empties.
constexpr const char* kScratchName = ".oss_local_tmp";
constexpr std::int64_t kRegionTtl = 86400;

// Returns the 20 raw digest bytes, not hex: they are hashed again for files of several blocks and
// Base64-encoded at the end.
std::string Sha1(std::string_view data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), SHA_DIGEST_LENGTH);
}

// hashes holds the blocks' raw digests in file order. One block encodes 1 + 20 = 21 bytes, which
// is 28 characters without padding; several blocks are hashed once more first, so the length stays
// 28 whatever the file size.
std::string EtagFromBlockHashes(const std::string& hashes, std::size_t blocks) {
  if (blocks <= 1) return UrlsafeBase64Encode(std::string(1, '\x16') + hashes);
  return UrlsafeBase64Encode(std::string(1, '\x96') + Sha1(hashes));
}

// The result is a view into the caller's buffer and must not outlive it. isspace needs a
// non-negative argument, hence the casts.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Compares case-sensitively, so both sides must already be in lower case, as MimeAllowed passes
// them.
bool MimeMatches(std::string_view pattern, std::string_view mime) {
  if (pattern == "*" || pattern == "*/*") return true;
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == "/*")
    return mime.size() > pattern.size() - 1 &&
           mime.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
  return pattern == mime;
}

// JSON string literal for text (quoted); invalid UTF-8 is replaced rather than thrown on.
std::string JsonQuote(const std::string& text) {
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The dot is part of the result and the last one decides: "a.tar.gz" gives ".gz" here and "a.tar"
// in Fprefix, so the two joined give the full name back.
std::string Ext(const std::string& fname) {
  const auto dot = fname.rfind('.');
  return dot == std::string::npos ? std::string() : fname.substr(dot);
}

std::string Fprefix(const std::string& fname) {
  const auto dot = fname.rfind('.');
  return dot == std::string::npos ? fname : fname.substr(0, dot);
}

// Text variables shared by saveKey and returnBody; nullopt for an unknown name.
std::optional<std::string> TextVar(const std::string& name, const UploadVars& v) {
  if (name == "key") return v.key;
  if (name == "etag") return v.etag;
  if (name == "bucket") return v.bucket;
  if (name == "fname") return v.fname;
  if (name == "fprefix") return Fprefix(v.fname);
  if (name == "ext") return Ext(v.fname);
  if (name == "mimeType") return v.mime;
  // Custom variables are stored with their "x:" prefix, so the whole name is the lookup key.
  if (name.rfind("x:", 0) == 0) {
    const auto it = v.custom.find(name);
    if (it != v.custom.end()) return it->second;
  }
  return std::nullopt;
}

std::string TwoDigits(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

// The replace handler matters because a message can carry client text, such as the type in the 403
// answer, and a strict dump would throw on invalid UTF-8.
StoreReply Error(int status, const std::string& message) {
  return {status, json{{"error", message}}.dump(-1, ' ', false, json::error_handler_t::replace)};
}

// Flags come as booleans or as integers (ClientPolicyJson sends insertOnly as 1 and forceSaveKey
// as true), so both count. An absent flag or one of another type, such as the string "1", is
// false.
bool Truthy(const json& policy, const char* name) {
  if (!policy.contains(name)) return false;
  const json& v = policy[name];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  return false;
}

// A field of the wrong type is treated like an absent one.
std::optional<std::string> TextField(const json& policy, const char* name) {
  if (!policy.contains(name) || !policy[name].is_string()) return std::nullopt;
  return policy[name].get<std::string>();
}

}  // namespace

// ---- Helpers --------------------------------------------------------------------------------

std::string Etag(std::string_view data) {
  std::string hashes;
  std::size_t blocks = 0;
  // The blocks == 0 test lets empty data in once, so it is hashed as one empty block. For 5 MiB
  // the passes start at 0 and at 4 MiB, the second block holding 1 MiB.
  for (std::size_t off = 0; off < data.size() || blocks == 0; off += kEtagBlock) {
    hashes += Sha1(data.substr(off, kEtagBlock));
    ++blocks;
    if (off + kEtagBlock >= data.size()) break;
  }
  return EtagFromBlockHashes(hashes, blocks);
}

std::optional<std::string> FileEtag(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string block(kEtagBlock, '\0');
  std::string hashes;
  std::size_t blocks = 0;
  while (true) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    // Zero bytes count as a block on the first pass alone, which gives an empty file the hash Etag
    // gives empty data.
    if (got == 0 && blocks > 0) break;
    hashes += Sha1(std::string_view(block.data(), got));
    ++blocks;
    if (got < block.size()) break;
    // A file whose size is an exact multiple of 4 MiB ends here, after its last full block.
    if (in.peek() == std::char_traits<char>::eof()) break;
  }
  // A read error also ends the loop with a short count, so it must be told apart from the end of
  // the file before a hash is returned.
  if (in.bad()) return std::nullopt;
  return EtagFromBlockHashes(hashes, blocks);
}

bool MimeAllowed(std::string_view limit, std::string_view mime) {
  const std::string m = util::AsciiLower(Trim(mime));
  bool any_positive = false, positive_hit = false, negative_hit = false;
  std::size_t start = 0;
  while (start <= limit.size()) {
    // Without a further ';' the end is capped at the size; start then becomes size + 1, which ends
    // the loop after the last item.
    const std::size_t end = std::min(limit.find(';', start), limit.size());
    std::string_view item = Trim(limit.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    if (item.front() == '!') {
      if (MimeMatches(util::AsciiLower(Trim(item.substr(1))), m)) negative_hit = true;
    } else {
      any_positive = true;
      if (MimeMatches(util::AsciiLower(item), m)) positive_hit = true;
    }
  }
  if (negative_hit) return false;
  return !any_positive || positive_hit;
}

std::string DetectMime(std::string_view head, std::string_view key) {
  // substr shortens itself to what head has, so a head shorter than the signature simply does not
  // match.
  const auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  const std::string ext = util::AsciiLower(Ext(std::string(key)));
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // RIFF is a container used by other formats too; the four bytes after its length field name the
  // content.
  if (starts("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("BM") && head.size() >= 14) return "image/bmp";
  if (starts("%PDF-")) return "application/pdf";
  // Office files are ZIP archives with the same first bytes, so the extension has to tell them
  // apart.
  if (starts(std::string_view("PK\x03\x04", 4))) {
    if (ext == ".xlsx") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    if (ext == ".docx")
      return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    return "application/zip";
  }
  static const std::map<std::string, std::string> kByExt = {
      {".txt", "text/plain"},        {".csv", "text/csv"},         {".html", "text/html"},
      {".htm", "text/html"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},      {".pdf", "application/pdf"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  const auto it = kByExt.find(ext);
  return it != kByExt.end() ? it->second : "application/octet-stream";
}

std::string RenderReturnBody(std::string_view tmpl, const UploadVars& vars) {
  std::string out;
  // Says whether the scan is inside a JSON string, which decides how a value goes in. With the key
  // k1, "$(key)" becomes "k1" and an unquoted $(key) becomes "k1" as well, the quotes coming from
  // the template in the first case and from JsonQuote in the second.
  bool in_string = false;
  for (std::size_t i = 0; i < tmpl.size();) {
    const char c = tmpl[i];
    if (c == '$' && i + 1 < tmpl.size() && tmpl[i + 1] == '(') {
      const std::size_t close = tmpl.find(')', i + 2);
      if (close != std::string_view::npos) {
        const std::string name(tmpl.substr(i + 2, close - i - 2));
        i = close + 1;
        if (name == "fsize") {
          out += std::to_string(vars.fsize);
          continue;
        }
        const auto value = TextVar(name, vars);
        if (in_string) {
          if (value) {
            const std::string quoted = JsonQuote(*value);
            // The template already supplies the quotes, so the ones JsonQuote added are cut off
            // and the escaped text between them is kept.
            out += quoted.substr(1, quoted.size() - 2);
          }
        } else {
          out += value ? JsonQuote(*value) : "null";
        }
        continue;
      }
    }
    // An escape pair is copied whole; otherwise the quote in \" would flip in_string in the middle
    // of a string.
    if (in_string && c == '\\' && i + 1 < tmpl.size()) {
      out += tmpl.substr(i, 2);
      i += 2;
      continue;
    }
    if (c == '"') in_string = !in_string;
    out += c;
    ++i;
  }
  return out;
}

std::string RenderSaveKey(std::string_view tmpl, const UploadVars& vars) {
  std::string out;
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] == '$' && i + 1 < tmpl.size() && tmpl[i + 1] == '(') {
      const std::size_t close = tmpl.find(')', i + 2);
      if (close != std::string_view::npos) {
        const std::string name(tmpl.substr(i + 2, close - i - 2));
        std::optional<std::string> value;
        // tm_year counts from 1900 and tm_mon from 0: March 2024 is held as 124 and 2 and comes
        // out as 2024 and 03.
        if (name == "fsize") value = std::to_string(vars.fsize);
        else if (name == "year") value = std::to_string(vars.time.tm_year + 1900);
        else if (name == "mon") value = TwoDigits(vars.time.tm_mon + 1);
        else if (name == "day") value = TwoDigits(vars.time.tm_mday);
        else if (name == "hour") value = TwoDigits(vars.time.tm_hour);
        else if (name == "min") value = TwoDigits(vars.time.tm_min);
        else if (name == "sec") value = TwoDigits(vars.time.tm_sec);
        else value = TextVar(name, vars);
        if (value) {
          out += *value;
          i = close + 1;
          continue;
        }
      }
    }
    // Also reached for an unknown name or a missing ')'. Just the '$' is copied and the scan goes
    // on behind it, so the text stays as written.
    out += tmpl[i++];
  }
  return out;
}

bool IsStorableKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return false;
  if (key.find('\0') != std::string_view::npos || key.find('\\') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const std::size_t end = std::min(key.find('/', start), key.size());
    const std::string_view seg = key.substr(start, end - start);
    // An empty segment covers a leading, a doubled and a trailing slash: for "a/" the last segment
    // starts at the size and is empty. Refusing ".." keeps the joined path from climbing out of
    // data_dir.
    if (seg.empty() || seg == "." || seg == "..") return false;
    // Tested on the first segment alone, because the same name deeper down is an ordinary
    // directory.
    if (first && seg == kScratchName) return false;
    first = false;
    if (end == key.size()) return true;
    start = end + 1;
  }
}

// ---- The store ------------------------------------------------------------------------------

LocalStore::LocalStore(Config config) : config_(std::move(config)) {
  scratch_ = config_.data_dir / kScratchName;
  fs::create_directories(config_.data_dir);
  // Leftovers of an interrupted upload are never objects: start from an empty scratch directory.
  std::error_code ec;
  // A failed removal is ignored, whereas the two create_directories calls take no error code and
  // throw, so construction fails when a directory cannot be made.
  fs::remove_all(scratch_, ec);
  fs::create_directories(scratch_);
}

std::int64_t LocalStore::Now() const { return config_.now ? config_.now() : UnixNow(); }

StoreReply LocalStore::Query(int version, const std::string& ak, const std::string& bucket) const {
  if (ak.empty() || bucket.empty()) return Error(400, "invalid argument");
  // A foreign access key gets the same answer as an unknown bucket.
  if (ak != config_.access_key || bucket != config_.bucket) return Error(631, "no such bucket");
  const json hosts = json::array({config_.advertised_host});
  json answer;
  // Version 2 lists upload hosts under up.src.main, the other shape under hosts[0].up.domains.
  // ParseRegionAnswer in qiniu.cpp reads these two paths, so a change here must keep them.
  if (version == 2) {
    answer = {{"ttl", kRegionTtl},
              {"io", {{"src", {{"main", hosts}}}}},
              {"up", {{"acc", {{"main", hosts}}}, {"src", {{"main", hosts}}}}}};
  } else {
    const json server = {{"domains", hosts}, {"old", json::array()}};
    answer = {{"hosts", json::array({{{"region", "z0"},
                                      {"ttl", kRegionTtl},
                                      {"up", server},
                                      {"io", server},
                                      {"io_src", server}}})}};
  }
  return {200, answer.dump(-1, ' ', false, json::error_handler_t::replace)};
}

namespace {

// The put policy's scope: "bucket" or "bucket:key", a key prefix when isPrefixalScope is set.
struct UploadScope {
  std::string bucket;
  // Set by the colon, not by the text after it: "b:" has a key, an empty one, and "b" has none.
  bool has_key = false;
  std::string key;
  bool prefixal = false;
};

// The policy must hold a string scope, which Upload checks beforehand. The first colon splits, so
// "b:x:y" is bucket b with key x:y.
UploadScope ReadScope(const json& policy) {
  const std::string scope = policy["scope"].get<std::string>();
  const auto colon = scope.find(':');
  UploadScope s;
  s.bucket = scope.substr(0, colon);
  s.has_key = colon != std::string::npos;
  s.key = s.has_key ? scope.substr(colon + 1) : std::string();
  s.prefixal = Truthy(policy, "isPrefixalScope");
  return s;
}

// What the file is: its hash, size, names and type, and the upload time.
void DescribeFile(const FormUpload& form, const json& policy, const std::string& bucket, std::int64_t now,
                  UploadVars& vars) {
  // vars.key stays empty here, because the key is chosen from these values later; Upload sets it
  // before the return body is rendered.
  vars.etag = Etag(form.content);
  vars.fsize = static_cast<std::int64_t>(form.content.size());
  vars.bucket = bucket;
  vars.fname = form.file_name;
  vars.custom = form.custom;
  const std::time_t t = static_cast<std::time_t>(now);
  // The reentrant form is needed because uploads may run concurrently and localtime shares one
  // static result.
  localtime_r(&t, &vars.time);
  const std::string_view head = std::string_view(form.content).substr(0, 64);
  const std::string name_hint = !form.file_name.empty() ? form.file_name : form.key.value_or("");
  const std::string client_type = util::AsciiLower(Trim(form.file_content_type));
  // application/octet-stream says nothing about the content, so it is handled like a missing type.
  vars.mime = (Truthy(policy, "detectMime") || client_type.empty() ||
               client_type == "application/octet-stream")
                  ? DetectMime(head, name_hint)
                  : client_type;
}

// The key: a forced saveKey, else the form's key, else saveKey, else the scope's key, else the
// content hash.
std::string ChooseKey(const FormUpload& form, const json& policy, const UploadScope& scope, const UploadVars& vars) {
  const auto save_key = TextField(policy, "saveKey");
  std::string key;
  // vars.key is still empty at this point, so $(key) inside a saveKey renders as nothing.
  if (save_key && Truthy(policy, "forceSaveKey")) key = RenderSaveKey(*save_key, vars);
  else if (form.key) key = *form.key;
  else if (save_key) key = RenderSaveKey(*save_key, vars);
  else if (scope.has_key && !scope.prefixal) key = scope.key;
  else key = vars.etag;
  return key;
}

// Writes the file's bytes to temp; an error reply when that fails (temp is then gone).
std::optional<StoreReply> WriteScratchFile(const fs::path& temp, const std::string& content) {
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a full disk may show only now; the stream is therefore tested
  // after this call.
  out.close();
  if (!out) {
    std::error_code ec;
    fs::remove(temp, ec);
    return Error(599, "cannot write the object");
  }
  return std::nullopt;
}

// Moves temp to target under mu, or keeps what is there when it may not be replaced and holds the
// same content; an error reply otherwise. temp is gone either way.
std::optional<StoreReply> PlaceObject(std::mutex& mu, const fs::path& temp, const fs::path& target, bool may_replace,
                                      const std::string& etag) {
  // The bytes are already on disk, so the lock covers just the check, the hash of an existing file
  // where one is needed, and the move.
  std::lock_guard lock(mu);
  std::error_code ec;
  const auto status = fs::status(target, ec);
  if (fs::exists(status)) {
    // A directory means the key is a prefix of stored ones: once a/b is stored, a cannot become an
    // object.
    if (!fs::is_regular_file(status)) {
      fs::remove(temp, ec);
      return Error(400, "key conflicts with a stored key prefix");
    }
    if (!may_replace) {
      fs::remove(temp, ec);
      // An unreadable target gives nullopt, which also differs from etag and so ends in 614.
      if (FileEtag(target) != etag) return Error(614, "file exists");
      return std::nullopt;  // same content: nothing to do
    }
  }
  // The reverse conflict shows here: with a stored as a file, the directory a for a/b cannot be
  // created. The rename replaces an existing file in one step, so a reader opening the key finds
  // the old content or the new, not a mixture.
  fs::create_directories(target.parent_path(), ec);
  if (!ec) fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    return Error(400, "key conflicts with a stored key");
  }
  return std::nullopt;
}

}  // namespace

StoreReply LocalStore::Upload(const FormUpload& form) {
  // Token: form, signature, access key, policy, deadline, bucket.
  if (!form.token || form.token->empty()) return Error(401, "token not specified");
  const auto token = ParseUploadToken(*form.token);
  if (!token || token->access_key != config_.access_key ||
      !VerifyUploadToken(*token, config_.secret_key))
    return Error(401, "bad token");
  // The false turns exceptions off: broken JSON gives a discarded value, which the is_object test
  // below refuses.
  const json policy = json::parse(token->policy_json, nullptr, false);
  if (!policy.is_object() || !policy.contains("scope") || !policy["scope"].is_string() ||
      !policy.contains("deadline") || !policy["deadline"].is_number_integer())
    return Error(400, "invalid put policy");
  // The comparison is strict, so a token still works in the very second of its deadline.
  if (policy["deadline"].get<std::int64_t>() < Now()) return Error(401, "token out of date");
  const UploadScope scope = ReadScope(policy);
  if (scope.bucket != config_.bucket) return Error(631, "no such bucket");

  if (!form.has_file) return Error(400, "file not specified");
  UploadVars vars;
  DescribeFile(form, policy, config_.bucket, Now(), vars);
  // A limit that is zero, negative or not an integer means no limit.
  if (policy.contains("fsizeLimit") && policy["fsizeLimit"].is_number_integer() &&
      policy["fsizeLimit"].get<std::int64_t>() > 0 &&
      vars.fsize > policy["fsizeLimit"].get<std::int64_t>())
    return Error(413, "file size exceeds fsizeLimit");
  if (const auto limit = TextField(policy, "mimeLimit"); limit && !MimeAllowed(*limit, vars.mime))
    return Error(403, "limited mimeType: " + vars.mime);

  const std::string key = ChooseKey(form, policy, scope, vars);
  vars.key = key;
  // Applies to a rendered saveKey as well as to the form's key. rfind from position 0 is a
  // starts-with test: a prefixal scope b:img/ admits img/1, while without the flag the key must
  // equal the scope's.
  if (scope.has_key && (scope.prefixal ? key.rfind(scope.key, 0) != 0 : key != scope.key))
    return Error(403, "key doesn't match scope");
  if (!IsStorableKey(key)) return Error(400, "invalid key");

  // A scope naming the key allows replacing it, unless insertOnly says otherwise; every other
  // upload may only add a key (an identical file under it counts as done).
  const bool may_replace = scope.has_key && !scope.prefixal && !Truthy(policy, "insertOnly");
  const fs::path target = config_.data_dir / fs::path(key);
  // A fresh name for each upload keeps concurrent uploads of one key from writing to the same
  // scratch file.
  const fs::path temp = scratch_ / util::NewUuid();
  if (auto failed = WriteScratchFile(temp, form.content)) return *failed;
  if (auto failed = PlaceObject(mu_, temp, target, may_replace, vars.etag)) return *failed;

  const auto return_body = TextField(policy, "returnBody");
  if (return_body && !return_body->empty()) return {200, RenderReturnBody(*return_body, vars)};
  return {200, json{{"hash", vars.etag}, {"key", key}}.dump(-1, ' ', false,
                                                            json::error_handler_t::replace)};
}

std::optional<fs::path> LocalStore::ObjectPath(std::string_view key) const {
  if (!IsStorableKey(key)) return std::nullopt;
  fs::path path = config_.data_dir / fs::path(std::string(key));
  std::error_code ec;
  // The error-code form returns false for a missing path instead of throwing. A directory, which
  // is merely a prefix of stored keys, is no object either.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

}  // namespace storage
