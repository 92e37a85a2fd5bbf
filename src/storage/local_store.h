#pragma once
// A local stand-in for the cloud object store, for development and tests (tools/oss_local wires it
// to an HTTP server). It speaks the parts of the store's protocol the service uses:
//   - the region query (GET /v2/query, /v3/query, /v4/query ?ak=&bucket=), answering with its own
//     address as the upload host;
//   - the form upload (multipart POST /: token, key, file, custom variables "x:..."), checking the
//     token like the store does (signature, access key, scope bucket and key, deadline,
//     insertOnly, mimeLimit, fsizeLimit, saveKey/forceSaveKey) and answering with the policy's
//     return body;
//   - reading a stored object back (GET /<key>).
// One bucket and one key pair per instance. Objects live in files data_dir/<key>.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace storage {

// ---- Helpers shared with tests --------------------------------------------------------------

// The store's content hash ("etag"): the file is cut into 4 MiB blocks; one block gives
// urlsafe_base64(0x16 + SHA1(block)), more give urlsafe_base64(0x96 + SHA1(SHA1(b1) + SHA1(b2)...)).
std::string Etag(std::string_view data);
// The same for a file, read block by block; nullopt when it cannot be read.
std::optional<std::string> FileEtag(const std::filesystem::path& path);

// mimeLimit check: ";"-separated patterns ("image/*", "application/pdf"); patterns starting with
// "!" exclude instead. An empty limit allows everything. Case-insensitive.
bool MimeAllowed(std::string_view limit, std::string_view mime);

// Content type from the first bytes (PNG, JPEG, GIF, WebP, BMP, PDF, ZIP-based office files) and,
// failing that, from the key's extension; "application/octet-stream" when nothing fits.
std::string DetectMime(std::string_view head, std::string_view key);

// Values the store substitutes for $(name) in saveKey and returnBody.
struct UploadVars {
  std::string key, etag, bucket, fname, mime;
  std::int64_t fsize = 0;
  std::map<std::string, std::string> custom;  // "x:name" -> value
  std::tm time{};                             // upload time (local), for $(year) ... $(sec)
};

// Return body with $(key) $(etag) $(fsize) $(bucket) $(fname) $(fprefix) $(ext) $(mimeType)
// $(x:...) substituted: inside a JSON string the value is inserted JSON-escaped; outside one a
// text value is inserted as a quoted JSON string and $(fsize) as a number. Unknown variables give
// "" inside a string and null outside.
std::string RenderReturnBody(std::string_view tmpl, const UploadVars& vars);

// saveKey with the same variables plus $(year) $(mon) $(day) $(hour) $(min) $(sec), inserted as
// plain text. Unknown variables are left as written.
std::string RenderSaveKey(std::string_view tmpl, const UploadVars& vars);

// Keys this store can keep as files: 1..750 bytes, no NUL or backslash, no leading "/", no empty,
// "." or ".." segment, and not under the store's own scratch directory.
bool IsStorableKey(std::string_view key);

// ---- The store ------------------------------------------------------------------------------

struct StoreReply {
  int status = 200;
  std::string body;  // JSON text
};

struct FormUpload {
  std::optional<std::string> token;
  std::optional<std::string> key;
  std::map<std::string, std::string> custom;  // fields named "x:..."
  bool has_file = false;
  std::string file_name;          // file name of the part, "" when none
  std::string file_content_type;  // Content-Type of the part, "" when none
  std::string content;            // the file's bytes
};

class LocalStore {
 public:
  struct Config {
    std::filesystem::path data_dir;
    std::string access_key, secret_key, bucket;
    std::string advertised_host;  // "host:port" given as upload host in region answers
    std::function<std::int64_t()> now;  // Unix seconds; the wall clock when empty
  };

  // Creates data_dir (and its scratch directory) when missing; throws std::filesystem_error when
  // that fails.
  explicit LocalStore(Config config);

  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  // Region query for (ak, bucket); version 2 gives the v2 shape, 3 and 4 the v4 shape.
  StoreReply Query(int version, const std::string& ak, const std::string& bucket) const;

  // One form upload. Safe to call concurrently: the existence check and the move into place of a
  // key happen under one lock, so two insert-only uploads of one key cannot both win.
  StoreReply Upload(const FormUpload& form);

  // File holding a stored object, or nullopt when the key is not stored (or not storable).
  std::optional<std::filesystem::path> ObjectPath(std::string_view key) const;

 private:
  std::int64_t Now() const;

  const Config config_;
  std::filesystem::path scratch_;
  std::mutex mu_;
};

}  // namespace storage
