// Server-side uploads end to end: the client against a running oss_local process (region query,
// form upload, return body, reading the object back), its failure paths and hooks, the cached
// region answer, and the time limits against hosts that never answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "storage/local_store.h"
#include "storage/qiniu.h"
#include "support/oss_process.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kAk = "it-access-key";
constexpr const char* kSk = "it-secret-key";
constexpr const char* kBucket = "kem-it";

// One oss_local process for the whole suite, on a free port with a private data directory.
class OssLocal {
 public:
  OssLocal() {
    char dir_template[] = "/tmp/oss_local_it_XXXXXX";
    // A constructor cannot return a failure, so it leaves store_ null and dir_ empty, and error()
    // reports it.
    if (!mkdtemp(dir_template)) return;
    dir_ = dir_template;
    store_ = std::make_unique<testenv::OssLocalProcess>(dir_ / "data", kAk, kSk, kBucket);
  }
  ~OssLocal() {
    // The process object is destroyed before the directory it works in is removed. The check on
    // dir_ covers a constructor that stopped early.
    store_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // url() and host() use store_ without a check, so they may be called only after error() has come
  // back empty, which SetUp makes sure of.
  const std::string& url() const { return store_->url(); }
  std::string host() const { return store_->host(); }
  std::string error() const { return store_ ? store_->error() : "cannot make a temporary directory"; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::unique_ptr<testenv::OssLocalProcess> store_;
};

// Records what the client hands to its hooks.
struct Recorder {
  // Several uploading threads may call the hooks of one recorder at the same time, so both lists
  // are written under this lock. Tests read them without it, after the uploads have ended.
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<std::pair<std::string, std::string>> failures;

  // The callbacks hold a pointer to this recorder, so it must outlive the client; tests declare it
  // first. The order matters: the log hook, then the failure hook.
  storage::Qiniu::Hooks Hooks() {
    return {[this](const std::string& line) {
              std::lock_guard lock(mu);
              logs.push_back(line);
            },
            [this](const std::string& title, const std::string& text) {
              std::lock_guard lock(mu);
              failures.emplace_back(title, text);
            }};
  }
};

// A socket that listens but never accepts: connections complete, requests are never answered.
class SilentHost {
 public:
  SilentHost() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves the port at 0, which asks the kernel for a free one; getsockname
    // then reads back which it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The kernel completes handshakes for a listening socket by itself. A client therefore
    // connects at once and then waits for a reply, which exercises its read limits and not its
    // connect limit.
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentHost() { close(fd_); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port with nothing listening on it.
std::string ClosedHost() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket was bound but never listened. Once it is closed, a connection to the port is
  // refused at once instead of running into a time limit.
  close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// A region-query host of the test's own, counting queries and answering with a chosen upload
// host.
class FakeUc {
 public:
  FakeUc() {
    server_.Get("/v4/query", [this](const httplib::Request&, httplib::Response& res) {
      // Handlers run on the server's own threads, so the count is atomic and the host text is
      // guarded by mu_.
      ++queries_;
      std::lock_guard lock(mu_);
      res.set_content(R"({"hosts":[{"region":"z0","ttl":86400,"up":{"domains":[")" + up_host_ +
                          R"("]}}]})",
                      "application/json");
    });
    // Binding here, before the thread starts, makes the port known to url() as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound already: connections made before the loop runs wait in the backlog.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() does nothing on a server that is not running yet. Without the wait, a very short test
  // could call it too early, and join() would then block forever.
  ~FakeUc() {
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    thread_.join();
  }
  // May be called between uploads; queries that arrive later get the new host, while a client that
  // cached the old answer does not notice.
  void Answer(const std::string& up_host) {
    std::lock_guard lock(mu_);
    up_host_ = up_host;
  }
  int queries() const { return queries_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> queries_{0};
  std::mutex mu_;
  std::string up_host_;
};

class QiniuUploadTest : public ::testing::Test {
 protected:
  // The process is shared by all tests of the suite, and objects stay stored from one test to the
  // next. A new test must pick keys no other test uses, or its upload may be refused with "file
  // exists".
  static void SetUpTestSuite() { oss_ = new OssLocal(); }
  static void TearDownTestSuite() {
    delete oss_;
    oss_ = nullptr;
  }
  // A fatal failure in SetUp skips the test body, so no test runs against a store that did not
  // start.
  void SetUp() override { ASSERT_TRUE(oss_->error().empty()) << oss_->error(); }

  // A local file with the given bytes, under the suite's directory.
  static std::string LocalFile(const std::string& name, const std::string& content) {
    // The name may contain directories, as in "parallel/0.txt". create_directories accepts ones
    // that exist already, so several threads may call this at once with different names.
    const fs::path path = oss_->dir() / "local" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), content.size());
    return path.string();
  }

  static std::string Fetch(const std::string& key, int* status = nullptr) {
    httplib::Client client(oss_->url());
    const auto res = client.Get("/" + key);
    // Status 0 means that no HTTP response came at all, which an empty body alone would not show.
    if (status) *status = res ? res->status : 0;
    return res ? res->body : std::string();
  }

  // Short limits for tests in which a host fails: one second each to connect, to query and to wait
  // on a stalled upload, and five seconds for an upload as a whole.
  static storage::Qiniu::Options FastOptions() {
    storage::Qiniu::Options o;
    o.connect_timeout_ms = 1000;
    o.query_timeout_ms = 1000;
    o.upload_stall_ms = 1000;
    o.upload_max_ms = 5000;
    return o;
  }

  static OssLocal* oss_;
};

OssLocal* QiniuUploadTest::oss_ = nullptr;

TEST_F(QiniuUploadTest, UploadsAFileThatIsServedBackUnchanged) {
  std::string content;
  // Since 7 is odd, i * 7 % 256 runs through all 256 byte values in every 256 steps. NUL first
  // appears at 0 and again at 256, so code that treated the content as a C string would lose
  // nearly all of it.
  for (int i = 0; i < 70000; ++i) content += char(i * 7 % 256);  // binary, with NUL bytes
  const std::string path = LocalFile("ofile/20240105070809.pdf", content);
  Recorder rec;
  storage::Qiniu qiniu({kAk, kSk}, kBucket, oss_->url(), rec.Hooks());

  ASSERT_TRUE(qiniu.Pload_qiniu(path, "ofile/20240105070809.pdf"));
  EXPECT_TRUE(rec.failures.empty());
  ASSERT_EQ(rec.logs.size(), 1u);
  // A success is logged as one line: bucket, key, size, hash and name, parted by spaces. The name
  // is "github logo" although the test never passes one, so the client adds it itself.
  EXPECT_EQ(rec.logs[0], std::string(kBucket) + " ofile/20240105070809.pdf " +
                             std::to_string(content.size()) + " " + storage::Etag(content) +
                             " github logo");
  int status = 0;
  EXPECT_EQ(Fetch("ofile/20240105070809.pdf", &status), content);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(fs::exists(path));  // the local file stays

  // PutFile gives the decoded answer or an error text to its caller, where Pload_qiniu gives just
  // true or false and reports through the hooks.
  const auto again = qiniu.PutFile(LocalFile("second.bin", "second"), "ofile/second.bin");
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.ret.Key, "ofile/second.bin");
  EXPECT_EQ(again.ret.Hash, storage::Etag("second"));
  EXPECT_EQ(again.ret.Fsize, 6);
  EXPECT_EQ(again.ret.Bucket, kBucket);
  EXPECT_EQ(again.ret.Name, "github logo");
}

TEST_F(QiniuUploadTest, EveryFailureLogsAndCallsTheHookOnce) {
  const std::string file = LocalFile("failing.txt", "payload");
  // An object already stored under "taken" with other content.
  {
    // No hooks are passed here, so the preparing upload leaves nothing in the recorders used
    // below.
    storage::Qiniu qiniu({kAk, kSk}, kBucket, oss_->url());
    ASSERT_TRUE(qiniu.Pload_qiniu(LocalFile("taken.txt", "first"), "taken"));
  }
  struct Case {
    const char* what;
    storage::Credentials creds;
    std::string bucket;
    std::int64_t clock_shift;
    std::string local;
    std::string key;
    std::string error_part;
  };
  const std::string missing = (oss_->dir() / "local" / "no-such-file.xlsx").string();
  // A wrong access key ends in "no such bucket" and not "bad token" because the region query comes
  // before the upload and already refuses the unknown key. The expired case signs with a clock
  // 3601 seconds behind, which puts the deadline one second before the store's real time.
  const Case cases[] = {
      {"bad secret key", {kAk, "not-the-secret"}, kBucket, 0, file, "k1", "bad token"},
      {"expired token", {kAk, kSk}, kBucket, -3601, file, "k2", "token out of date"},
      {"wrong bucket", {kAk, kSk}, "other-bucket", 0, file, "k3", "no such bucket"},
      {"wrong access key", {"other-ak", kSk}, kBucket, 0, file, "k4", "no such bucket"},
      {"missing local file", {kAk, kSk}, kBucket, 0, missing, "k5", "no-such-file.xlsx"},
      {"key taken", {kAk, kSk}, kBucket, 0, file, "taken", "file exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    auto options = FastOptions();
    // The shift is copied into the callback. It changes only the client's clock; the store runs in
    // another process with its own.
    options.now = [shift = c.clock_shift] { return storage::UnixNow() + shift; };
    storage::Qiniu qiniu(c.creds, c.bucket, oss_->url(), rec.Hooks(), options);
    EXPECT_FALSE(qiniu.Pload_qiniu(c.local, c.key));
    // Fatal, because the lines below read element 0.
    ASSERT_EQ(rec.failures.size(), 1u);
    EXPECT_EQ(rec.failures[0].first, "上传文件失败" + c.local);
    EXPECT_NE(rec.failures[0].second.find(c.error_part), std::string::npos)
        << rec.failures[0].second;
    ASSERT_EQ(rec.logs.size(), 1u);
    EXPECT_EQ(rec.logs[0], rec.failures[0].second);  // the error alone
    // "taken" is left out because it holds an object from the start; the check after the loop
    // shows that its first content survived.
    if (c.key != "taken") {
      EXPECT_EQ(Fetch(c.key), R"({"error":"Document not found"})");
    }
  }
  EXPECT_EQ(Fetch("taken"), "first");
}

TEST_F(QiniuUploadTest, StoreRefusesTokensForAnotherBucketOrPastTheirDeadline) {
  httplib::Client client(oss_->url());
  // Posts the form directly. The client would be stopped by the region query for a wrong bucket,
  // so the store's own check of the token's scope is reached only this way.
  const auto post = [&](const std::string& policy) {
    // Each item is name, content, file name and content type. An empty file name marks a plain
    // field.
    const httplib::MultipartFormDataItems items = {
        {"token", storage::SignUploadToken({kAk, kSk}, policy), "", ""},
        {"key", "direct", "", ""},
        {"file", "data", "direct.txt", "text/plain"},
    };
    return client.Post("/", items);
  };
  const auto now = storage::UnixNow();
  auto res = post(storage::ServerPolicyJson("other-bucket", now));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 631);
  EXPECT_EQ(res->body, R"({"error":"no such bucket"})");
  // Going back two lifetimes puts the deadline one full lifetime in the past, so the time the
  // request takes cannot matter.
  res = post(storage::ServerPolicyJson(kBucket, now - 2 * storage::kServerTokenLifetime));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->body, R"({"error":"token out of date"})");
  // The same form with a good policy is accepted, which shows that the two refusals came from the
  // policy and not from the form.
  res = post(storage::ServerPolicyJson(kBucket, now));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(QiniuUploadTest, BrowserUploadWithTheClientToken) {
  httplib::Client client(oss_->url());
  // The store's own address serves as the public base URL, so the link in the answer can be
  // fetched directly.
  const std::string token =
      storage::UploadToken({kAk, kSk}, kBucket, oss_->url(), "png", storage::UnixNow());
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "image-bytes";
  // The form has no key field; the token's saveKey names the object.
  const httplib::MultipartFormDataItems items = {
      {"token", token, "", ""},
      {"file", png, "photo.png", "image/png"},
  };
  const auto res = client.Post("/", items);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const auto body = nlohmann::json::parse(res->body);
  const std::string link = body["key"];
  ASSERT_TRUE(link.starts_with(oss_->url() + "/UpImage/")) << link;
  // The public link reads the object back.
  EXPECT_EQ(Fetch(link.substr(oss_->url().size() + 1)), png);

  // An empty suffix gives this token a key ending in ".png", yet the upload is refused: the
  // declared type counts, not the key.
  const httplib::MultipartFormDataItems text = {
      {"token", storage::UploadToken({kAk, kSk}, kBucket, oss_->url(), "", storage::UnixNow()),
       "", ""},
      {"file", "not an image", "notes.txt", "text/plain"},
  };
  const auto refused = client.Post("/", text);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
}

TEST_F(QiniuUploadTest, RegionAnswerIsCachedAndAskedAgainAfterAFailure) {
  FakeUc uc;
  uc.Answer(ClosedHost());
  Recorder rec;
  // The fake answer has a ttl of 86400 seconds, so it cannot expire during the test. A second
  // query can only come from the client dropping its answer after the failed upload.
  storage::Qiniu qiniu({kAk, kSk}, kBucket, uc.url(), rec.Hooks(), FastOptions());
  const std::string file = LocalFile("cached.txt", "cached");

  EXPECT_FALSE(qiniu.Pload_qiniu(file, "cache/1"));  // the upload host is down
  EXPECT_EQ(uc.queries(), 1);
  // From here on a new query leads to the real store, but the client gets there only by asking
  // again.
  uc.Answer(oss_->host());
  EXPECT_TRUE(qiniu.Pload_qiniu(file, "cache/2"));  // asks again, reaches the store
  EXPECT_EQ(uc.queries(), 2);
  EXPECT_TRUE(qiniu.Pload_qiniu(file, "cache/3"));
  EXPECT_TRUE(qiniu.Pload_qiniu(file, "cache/4"));
  EXPECT_EQ(uc.queries(), 2);  // answered from the cache
  EXPECT_EQ(Fetch("cache/4"), "cached");
}

TEST_F(QiniuUploadTest, ConcurrentUploadsShareOneClient) {
  Recorder rec;
  storage::Qiniu qiniu({kAk, kSk}, kBucket, oss_->url(), rec.Hooks());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = "parallel/" + std::to_string(i) + ".txt";
      // Each thread uses its own file and key. On a shared key the differing contents would be
      // refused as "file exists", and the count of 6 could not be reached.
      if (qiniu.Pload_qiniu(LocalFile(name, "content " + std::to_string(i)), name)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 6);
  EXPECT_TRUE(rec.failures.empty());
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(Fetch("parallel/" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
}

// Hosts that refuse or never answer make the upload fail within the client's limits instead of
// holding the calling thread; the bound below only guards against a hang.
TEST_F(QiniuUploadTest, UnreachableOrSilentHostsFailWithinTheLimits) {
  SilentHost silent;
  FakeUc uc;
  uc.Answer(silent.host());
  struct Case {
    const char* what;
    std::string uc_host;
    std::string error_part;
  };
  // The expected text tells at which stage the upload ended. The first two cases fail in the
  // region query; the third gets a valid answer from the fake host and then waits on the silent
  // one.
  const Case cases[] = {
      {"region host refuses connections", "http://" + ClosedHost(), "query region"},
      {"region host never answers", "http://" + silent.host(), "query region"},
      {"upload host never answers", uc.url(), "upload"},
  };
  const std::string file = LocalFile("slow.txt", "slow");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    // A new client for each case starts without a cached region answer, so the query is really
    // made.
    storage::Qiniu qiniu({kAk, kSk}, kBucket, c.uc_host, rec.Hooks(), FastOptions());
    // steady_clock is not moved by changes to the system time, which could otherwise falsify the
    // measured span.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(qiniu.Pload_qiniu(file, "never"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_EQ(rec.failures.size(), 1u);
    EXPECT_EQ(rec.failures[0].first, "上传文件失败" + file);
    EXPECT_NE(rec.failures[0].second.find(c.error_part), std::string::npos)
        << rec.failures[0].second;
  }
}

}  // namespace
