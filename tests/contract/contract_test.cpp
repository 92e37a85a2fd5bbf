// The service against its description docs/openapi.yaml: every route of the route table is driven
// through real requests (GET with a query string, POST with a query string, a URL-encoded or a
// multipart body; the token as cookie, query parameter or form field), successes and refusals, and
// every reply is checked against the reply the description gives for its route, method and status
// by the packaged JSON-Schema validator (tests/contract/check_replies.py, python3-jsonschema,
// draft 2020-12). Also: the description names exactly the bound routes, it is well formed, its
// outcomes are the service's catalogue (http::outcome::All()), and the served text is the file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "account/account_model.h"
#include "app/startup.h"
#include "db/mapper.h"
#include "db/mysql.h"
#include "device/device_data_model.h"
#include "http/outcomes.h"
#include "logs/println.h"
#include "oplog/oplog_model.h"
#include "ops/ops_controller.h"
#include "report/pdf_font.h"
#include "storage/qiniu.h"
#include "support/oss_process.h"
#include "support/test_env.h"
#include "util/json.h"
#include "util/random.h"

// POSIX leaves this declaration to the program. PrismProxy hands it to posix_spawnp, so the proxy
// process starts with this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// SetUpTestSuite changes the working directory before these paths are used, so KEM_SOURCE_DIR has
// to be an absolute path; a relative one would stop resolving for the checker and for Prism.
const std::string kDoc = std::string(KEM_SOURCE_DIR) + "/docs/openapi.yaml";
const std::string kChecker = std::string(KEM_SOURCE_DIR) + "/tests/contract/check_replies.py";

// Debian's interpreter with its python3-jsonschema and python3-yaml when present.
std::string Python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Wraps a text as one word for the shell. Nothing is special inside single quotes except the quote
// itself, which is written by closing the quoted part, adding an escaped quote and opening it
// again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// stdout of a command; status -1 when it could not run.
std::pair<int, std::string> Shell(const std::string& cmd) {
  // popen runs the command through sh and captures stdout only; what the command writes to stderr
  // appears among the test's own output.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // Output is read to its end before pclose waits, so a child with more output than the pipe holds
  // can still finish. The first member is a wait status, not an exit code: a command that exits
  // with 1 gives 256. Callers compare it with 0 only.
  return {pclose(p), out};
}

// The description as JSON (python3-yaml reads it).
util::Json LoadDoc() {
  // The Python program sits inside single quotes for the shell, so it may use double quotes but no
  // single one. With -c, sys.argv[1] is the first argument after the program, here the quoted
  // path. A value that JSON cannot hold, such as an unquoted YAML date, makes json.dump fail and
  // the status nonzero.
  const auto [status, out] =
      Shell(Python() + " -c 'import sys, json, yaml; json.dump(yaml.safe_load(open(sys.argv[1], encoding=\"utf-8\")), sys.stdout)' " +
          Quote(kDoc));
  // A failed command and unparsable output end the same way, as a discarded value for which
  // is_object() is false. The parse call has exceptions turned off to get that result instead of a
  // throw.
  if (status != 0) return util::Json::value_t::discarded;
  return util::Json::parse(out, nullptr, false);
}

// The file is converted once, at the first call, and the result is shared by the tests in this
// process. A failed load is kept too, so a test asserts is_object() before it indexes the
// document.
const util::Json& Doc() {
  static const util::Json doc = LoadDoc();
  return doc;
}

// A local reference "#/a/b"; null when it leads nowhere.
const util::Json* Resolve(const util::Json& doc, const std::string& ref) {
  // Follows the reference one object key at a time: "#/components/schemas/X" goes through
  // doc["components"], then ["schemas"], then ["X"]. A reference to another file lacks the "#/"
  // prefix and gives null. The result points into doc and is valid only as long as doc is.
  if (ref.rfind("#/", 0) != 0) return nullptr;
  const util::Json* at = &doc;
  std::stringstream parts(ref.substr(2));
  std::string part;
  while (std::getline(parts, part, '/')) {
    // The key must be tested first, because operator[] on a const JSON object may not be used with
    // a key that is absent. A path that runs into a list or a plain value also ends here.
    if (!at->is_object() || !at->contains(part)) return nullptr;
    at = &(*at)[part];
  }
  return at;
}

// Walks the whole tree depth first and appends the text of each reference, repeats included. out
// is added to, not cleared.
void CollectRefs(const util::Json& j, std::vector<std::string>& out) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      // Only a text under "$ref" is a reference. If the key holds something else, for example a
      // schema property that happens to have this name, the walk goes on into it.
      if (it.key() == "$ref" && it->is_string()) out.push_back(it->get<std::string>());
      else CollectRefs(*it, out);
    }
  } else if (j.is_array()) {
    for (const auto& e : j) CollectRefs(e, out);
  }
}

// Binds the service's real route table to a throwaway router and reads back the paths; no request
// is handled, so a default context is enough. The set gives a sorted order without repeats, which
// keeps the token-check loop of the contract test the same from run to run.
std::set<std::string> BoundRoutes() {
  app::Context ctx;
  http::Router router;
  app::BindRoutes(router, ctx);
  return {router.paths().begin(), router.paths().end()};
}

// A free loopback port (bound and released again).
int FreePort() {
  // The address is zeroed, so sin_port is 0 and the kernel picks an unused port at bind;
  // getsockname then tells which one. If either call fails the result is 0.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// For a developer's run only (CI has no Node tools): with KEM_PRISM naming a Stoplight Prism 5
// executable, every request of the contract run goes through a Prism validating proxy
// (`prism proxy docs/openapi.yaml <server> --errors`) in front of the test server, and every
// request or reply Prism flags fails the test.
class PrismProxy {
 public:
  // Starts Prism between the tests and target_port, then polls until it answers. The constructor
  // reports failure only through ready(), which the caller has to check.
  PrismProxy(const std::string& prism, int target_port, const fs::path& log) {
    port_ = FreePort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out these actions in the order they were added: stdout is opened on the
    // log first, and stderr is then made a copy of it. In the other order stderr would still go to
    // the test's own output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> args = {prism, "proxy", kDoc, "http://127.0.0.1:" + std::to_string(target_port), "--errors",
                                     "-h", "127.0.0.1", "-p", std::to_string(port_)};
    std::vector<char*> argv;
    // argv holds pointers into the strings of args, so args must not change or go out of scope
    // before the spawn. The closing null marks the end of the list. No shell is involved, so the
    // arguments need no quoting.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp returns an error number instead of setting errno, and pid_ has no defined value
    // after a failure. Setting it to -1 skips the wait loop and keeps the destructor from
    // signalling a process that is not ours.
    if (posix_spawnp(&pid_, prism.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Prism reads the description before it listens; wait for its port (at most two minutes).
    for (int i = 0; i < 240 && pid_ > 0 && !ready_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      httplib::Client c("127.0.0.1", port_);
      // Any reply counts as ready, whatever its status. The probe is forwarded to the test server,
      // which therefore has to be running before this object is made.
      ready_ = static_cast<bool>(c.Get("/healthz"));
    }
  }
  ~PrismProxy() {
    // The guard matters because kill() with -1 would signal every process this user may signal.
    // waitpid then blocks until Prism has ended, which reaps the child and makes sure it no longer
    // writes its log when the directory is removed.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

// How a request carries its parameters.
enum class Via { Get, PostQuery, PostForm, PostMultipart };

// The text ends up in each exchange's label, so that a failure says how the parameters travelled.
const char* ViaName(Via v) {
  switch (v) {
    case Via::Get: return "GET query";
    case Via::PostQuery: return "POST query";
    case Via::PostForm: return "POST urlencoded";
    case Via::PostMultipart: return "POST multipart";
  }
  return "";
}

std::string UrlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned on purpose: with a signed char, bytes above 127 would be
  // negative, which std::isalnum does not accept and which would index before the start of hex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Each byte outside the unreserved set becomes % and two hex digits. The character 冷 is the
      // three UTF-8 bytes E5 86 B7 and so gives %E5%86%B7; for E5 the high half 14 picks 'E' and
      // the low half 5 picks '5'. A space gives %20.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// httplib::Params is a multimap, so pairs come out sorted by name and a repeated name is kept.
// {page: 1, T_sn: KC2024001} gives "T_sn=KC2024001&page=1", since capitals sort before small
// letters. No parameters give an empty text, without a question mark.
std::string QueryOf(const httplib::Params& params) {
  std::string q;
  for (const auto& [k, v] : params) q += (q.empty() ? "" : "&") + UrlEncode(k) + "=" + UrlEncode(v);
  return q;
}

// One request and its reply, as the checker reads them.
struct Exchange {
  std::string label;
  // path is stored without its query, so that it can be looked up among the described paths and
  // compared with the route table.
  std::string method, path;
  // Names only: the checker is told which parameters were sent, not their values. A name sent both
  // in the query and in the body is listed twice.
  std::vector<std::string> names;
  // 0 stands for no reply at all; Call and CallStatic turn it into a test failure.
  int status = 0;
  std::string content_type, body, retry_after;
  util::Json headers = util::Json::object();  // the reply's headers, by name
  util::Json json;  // the body parsed (discarded when not JSON)
  bool prism_refused = false;  // a deliberately malformed request that the Prism front refused
};

// Keys and bucket of the test configuration; oss_local is started with them.
constexpr const char* kAk = "test-ak";
constexpr const char* kSk = "test-sk";
constexpr const char* kBucket = "kem";

// Drives a real server and keeps each exchange for the checker. SetUpTestSuite starts the object
// store, the server and, on request, the proxy, and inserts two accounts. Call and CallStatic send
// one request and append it to exchanges_; Expect adds the check of the envelope. CheckRecorded
// finally gives the collected list to CheckExchanges. googletest makes a new fixture object per
// test, so shared state is static.
class Contract : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A working directory like the service's: the report fonts under static/fonts.
    old_cwd_ = fs::current_path();
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/kem_contract_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "static/fonts");
    // Link errors are collected in ec and not looked at, so a machine without these font packages
    // still gets through the setup at this point.
    std::error_code ec;
    fs::create_symlink("/usr/share/fonts/truetype/arphic-gkai00mp/gkai00mp.ttf", dir_ / report::kTitleFontFile, ec);
    fs::create_symlink("/usr/share/fonts/truetype/arphic-gbsn00lp/gbsn00lp.ttf", dir_ / report::kTableFontFile, ec);
    fs::current_path(dir_);

    // The store comes first because the storage client below needs its URL. The server comes next
    // because its context, its port and its database are used by all that follows.
    oss_ = std::make_unique<testenv::OssLocalProcess>(dir_ / "store", kAk, kSk, kBucket);
    ASSERT_TRUE(oss_->error().empty()) << oss_->error();
    srv_ = std::make_unique<testenv::TestServer>("kt_contract", 12);
    app::Context& ctx = srv_->ctx();
    // on_failure holds a reference to the server's context, so this client must not report
    // failures once srv_ is gone.
    storage::Qiniu::Hooks hooks;
    hooks.log = [](const std::string& line) { logs::Println(line); };
    hooks.on_failure = [&ctx](const std::string& title, const std::string& text) {
      oplog::Add_Logs(ctx.db(), "七牛云", title, text);
    };
    // Replaces the context's storage client by one that talks to the local store, with the same
    // keys and bucket the store was started with.
    ctx.qiniu = std::make_shared<storage::Qiniu>(storage::Credentials{kAk, kSk}, kBucket, oss_->url(), std::move(hooks));
    // With KEM_PRISM unset or empty prism_ stays null, and Call talks to the server directly. The
    // proxy is started after the server since it needs the server's port as its target.
    if (const char* prism = std::getenv("KEM_PRISM"); prism && *prism) {
      prism_ = std::make_unique<PrismProxy>(prism, srv_->port(), dir_ / "prism.log");
      ASSERT_TRUE(prism_->ready()) << "Prism did not start; see " << (dir_ / "prism.log");
    }

    // The accounts are inserted straight into their tables: the user routes want an
    // administrator's token, and there is none before the first login. The test logs in with the
    // same T_user and T_pass values.
    account::Admin a;
    a.T_uuid = util::NewUuid();
    a.T_name = "管理员";
    a.T_user = "contract_admin";
    a.T_pass = "admin-pass";
    a.T_State = 1;
    ASSERT_TRUE(db::Insert(ctx.db(), account::AdminTable(), a));
    account::User u;
    u.T_uuid = util::NewUuid();
    u.T_name = "用户";
    u.T_user = "contract_user";
    u.T_pass = "user-pass";
    u.T_State = 1;
    ASSERT_TRUE(db::Insert(ctx.db(), account::UserTable(), u));
    // Tasks created with this T_uuid belong to the user, which is what lets the /UserTask routes
    // reach them while other tasks are refused.
    user_uuid_ = u.T_uuid;
  }

  static void TearDownTestSuite() {
    if (prism_)
      std::printf("prism: %d requests through the proxy; %d well-formed ones flagged, %d deliberately malformed ones refused\n",
                  prism_sent_, prism_flagged_, prism_malformed_);
    // Taken down in the reverse order of the start: the proxy forwards to the server, and the
    // server's storage client talks to the store. The working directory is left before the
    // temporary tree under it is removed. Errors of these last steps go to ec and do not fail the
    // suite.
    prism_.reset();
    srv_.reset();
    oss_.reset();
    std::error_code ec;
    fs::current_path(old_cwd_, ec);
    fs::remove_all(dir_, ec);
  }

  // Sends one request; the token, when given, goes as the cookie (cookie = true) or as the
  // parameter User_tokey carried like the others.
  const Exchange& Call(const std::string& label, Via via, const std::string& path, httplib::Params params,
                       const std::string& token = "", bool cookie = false) {
    httplib::Headers headers;
    if (!token.empty()) {
      // A cookie token travels in the headers only and so does not appear in names. A token
      // parameter joins params, which is why params is taken by value, and is then sent and
      // recorded like the others.
      if (cookie) headers.emplace("Cookie", "User_tokey=" + token);
      else params.emplace("User_tokey", token);
    }
    Exchange ex;
    // For example "logger added (POST urlencoded, cookie token)"; without a token only the way the
    // parameters were carried is named.
    ex.label = label + " (" + ViaName(via) + (token.empty() ? "" : cookie ? ", cookie token" : ", token parameter") + ")";
    // A path may carry a query of its own beside parameters sent in the body.
    const size_t q = path.find('?');
    ex.path = path.substr(0, q);
    if (q != std::string::npos) {
      // Names from the path's own query come first, then those of params.
      // "/Task/Get?T_task_id=nope" with T_task_id in the body and a token parameter is recorded
      // under /Task/Get with the names T_task_id, T_task_id, User_tokey.
      std::stringstream pairs(path.substr(q + 1));
      std::string pair;
      while (std::getline(pairs, pair, '&')) ex.names.push_back(pair.substr(0, pair.find('=')));
    }
    for (const auto& [k, v] : params) ex.names.push_back(k);
    auto c = std::make_unique<httplib::Client>("127.0.0.1", prism_ ? prism_->port() : srv_->port());
    c->set_read_timeout(120, 0);
    const auto send = [&]() -> httplib::Result {
      // Only the GET and PostQuery cases use this text. A path that already has a query is
      // extended with & instead of a second question mark, and empty params leave the path as it
      // is.
      const std::string with_query = path + (params.empty() ? "" : (q == std::string::npos ? "?" : "&") + QueryOf(params));
      switch (via) {
        case Via::Get:
          return c->Get(with_query.c_str(), headers);
        case Via::PostQuery:
          return c->Post(with_query.c_str(), headers, "", "");
        case Via::PostForm:
          // The two body forms send path untouched, so a query in it stays beside the body. That
          // is how one name can arrive in both places with different values.
          return c->Post(path.c_str(), headers, params);
        case Via::PostMultipart: {
          httplib::MultipartFormDataItems items;
          // The four members are name, content, file name and content type; the last two are left
          // blank, so the parts are plain fields and not files.
          for (const auto& [k, v] : params) items.push_back({k, v, "", ""});
          return c->Post(path.c_str(), headers, items);
        }
      }
      // No value of Via gets here; it gives the lambda a result after the switch.
      return c->Get(path.c_str(), headers);
    };
    ex.method = via == Via::Get ? "GET" : "POST";
    const httplib::Result res = send();
    // Without a reply the fields keep their defaults. The exchange is still recorded, and the
    // check at the end of this method fails on status 0.
    if (res) {
      ex.status = res->status;
      ex.content_type = res->get_header_value("Content-Type");
      ex.retry_after = res->get_header_value("Retry-After");
      // A header that occurs more than once keeps only its last value, as the JSON object holds
      // one entry per name.
      for (const auto& [k, v] : res->headers) ex.headers[k] = v;
      ex.body = res->body;
      ex.json = util::Json::parse(ex.body, nullptr, false);
      if (prism_) {
        ++prism_sent_;
        // Prism reports a violation in one of two ways: a header added to the forwarded reply, or
        // an error document of its own in place of the reply. Both have to be looked for.
        if (res->has_header("sl-violations") || ex.body.find("stoplight.io/prism/errors") != std::string::npos) {
          if (malformed_) {
            // Rightly refused: a number that is not one. The service's own answer is checked
            // without the proxy.
            ++prism_malformed_;
            ex.prism_refused = true;
            // A refused request is left out of exchanges_, since the reply is Prism's and not the
            // service's. The result must outlive this call, so it is kept in a static member,
            // which the next refused request overwrites.
            refused_ = std::move(ex);
            return refused_;
          }
          ++prism_flagged_;
          // Unlike a refused malformed request, a flagged well-formed one goes on to be recorded
          // and checked as well.
          ADD_FAILURE() << "Prism flagged " << ex.label << " " << path << ": " << res->get_header_value("sl-violations")
                        << " " << ex.body.substr(0, 600);
        }
      }
    }
    // The vector may move its elements when it grows, so the returned reference is good only until
    // the next request is recorded. Callers finish with it before that or take a copy.
    exchanges_.push_back(std::move(ex));
    const Exchange& back = exchanges_.back();
    EXPECT_NE(back.status, 0) << back.label << ": no reply";
    return back;
  }

  // The same for a JSON route whose envelope must carry `code`; the envelope.
  util::Json Expect(int code, const std::string& label, Via via, const std::string& path, httplib::Params params,
                    const std::string& token = "", bool cookie = false) {
    const Exchange& ex = Call(label, via, path, std::move(params), token, cookie);
    // With an empty object, the callers' lookups of Data, List or Msg fall back to their defaults
    // instead of judging a reply the service never gave.
    if (ex.prism_refused) return util::Json::object();
    // The JSON routes answer HTTP 200 for refusals too; the outcome is the Code inside the
    // envelope, so both numbers are compared. A missing Code counts as 0 and cannot match.
    EXPECT_EQ(ex.status, 200) << ex.label;
    EXPECT_TRUE(ex.json.is_object()) << ex.label << ": " << ex.body.substr(0, 200);
    if (!ex.json.is_object()) return util::Json::object();
    EXPECT_EQ(ex.json.value("Code", 0), code) << ex.label << ": " << ex.body.substr(0, 400);
    // The envelope is returned by value, so it stays usable after later requests have moved the
    // recorded exchanges.
    return ex.json;
  }

  // The same for a request with a deliberately malformed number, which a validating proxy refuses.
  util::Json ExpectMalformed(int code, const std::string& label, Via via, const std::string& path,
                             httplib::Params params, const std::string& token = "") {
    // Call reads this flag to tell an expected refusal by Prism from a real violation, so it is
    // set for this one request only. Without the proxy the method does the same as Expect.
    malformed_ = true;
    auto r = Expect(code, label, via, path, std::move(params), token);
    malformed_ = false;
    return r;
  }

  // A request for a static file, sent to the service itself: the validating proxy knows no
  // prefix routes. The reply is recorded under the path, as the others are.
  const Exchange& CallStatic(const std::string& label, const std::string& method, const std::string& path,
                             const httplib::Headers& headers = {}) {
    auto c = srv_->Client();
    // Any method other than "GET" is sent as a POST with an empty body.
    const httplib::Result res = method == "GET" ? c->Get(path.c_str(), headers) : c->Post(path.c_str(), headers, "", "");
    Exchange ex;
    ex.label = label;
    ex.method = method;
    // The body is not parsed here, so json stays null and the count of successful routes goes by
    // the status alone.
    ex.path = path;
    if (res) {
      ex.status = res->status;
      ex.content_type = res->get_header_value("Content-Type");
      for (const auto& [k, v] : res->headers) ex.headers[k] = v;
      ex.body = res->body;
    }
    exchanges_.push_back(std::move(ex));
    const Exchange& back = exchanges_.back();
    EXPECT_NE(back.status, 0) << back.label << ": no reply";
    return back;
  }

  // Runs every recorded exchange through the checker; one failure per mismatch.
  static void CheckRecorded() {
    // Exchanges go into the list in their recorded order, because the checker refers to each by
    // its position. Bodies have to be valid UTF-8, as the JSON library refuses to write anything
    // else.
    util::Json list = util::Json::array();
    for (const auto& ex : exchanges_) {
      list.push_back({{"method", ex.method}, {"path", ex.path}, {"params", ex.names}, {"status", ex.status},
                      {"content_type", ex.content_type}, {"headers", ex.headers}, {"body", ex.body}});
    }
    const auto failures = CheckExchanges(list);
    // CheckExchanges gives a discarded value when the checker could not run. Without this
    // assertion that would look like a run without mismatches.
    ASSERT_TRUE(failures.is_array()) << "the checker did not run";
    std::printf("contract: %zu exchanges checked, %zu mismatches\n", exchanges_.size(), failures.size());
    for (const auto& f : failures) {
      const size_t i = f.value("index", size_t{0});
      // The index leads back to the exchange, so the failure can show its label and the start of
      // the reply. at() throws on an index outside the list instead of reading past it.
      const Exchange& ex = exchanges_.at(i);
      ADD_FAILURE() << ex.method << " " << ex.path << " [" << ex.label << "] status " << ex.status << ": "
                    << f.value("error", std::string()) << "\n  reply: " << ex.body.substr(0, 300);
    }
  }

 public:
  // The checker's failures for a list of exchanges; discarded when it could not run.
  static util::Json CheckExchanges(const util::Json& list) {
    // The list travels in a file, because hundreds of bodies do not fit on a command line. mkstemp
    // creates the file under a name not yet in use; its descriptor is closed at once, and the file
    // is written by name.
    char tmpl[] = "/tmp/kem_exchanges_XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return util::Json::value_t::discarded;
    close(fd);
    // The stream is a temporary that ends with this statement, which flushes and closes the file
    // before the checker is started.
    std::ofstream(tmpl, std::ios::binary) << list.dump();
    const auto [status, out] = Shell(Python() + " " + Quote(kChecker) + " " + Quote(kDoc) + " " + Quote(tmpl));
    std::remove(tmpl);
    // A nonzero status means the checker did not run to its end. It must therefore exit with 0
    // even when it finds mismatches and report them in its output.
    if (status != 0) return util::Json::value_t::discarded;
    const auto parsed = util::Json::parse(out, nullptr, false);
    // Only an object with a "failures" entry is accepted. An empty list means all exchanges
    // matched; other output gives a discarded value, which callers recognise by is_array() being
    // false.
    return parsed.is_object() && parsed.contains("failures") ? parsed["failures"] : util::Json(util::Json::value_t::discarded);
  }

 protected:
  static inline fs::path old_cwd_, dir_;
  static inline std::unique_ptr<testenv::OssLocalProcess> oss_;
  static inline std::unique_ptr<testenv::TestServer> srv_;
  static inline std::unique_ptr<PrismProxy> prism_;
  static inline int prism_sent_ = 0, prism_flagged_ = 0, prism_malformed_ = 0;
  static inline bool malformed_ = false;
  static inline Exchange refused_;
  static inline std::string user_uuid_;
  // Positions in this vector are the indices the checker reports, so entries are only appended and
  // not removed or reordered.
  static inline std::vector<Exchange> exchanges_;
};

// Data of an envelope as an integer or a text (0 or "" when it is not one).
int64_t DataInt(const util::Json& e) {
  // Text such as "7" is not taken for a number and gives 0. The result is mostly used as the Id of
  // later requests, so a wrong reply also shows up there.
  return e.is_object() && e.contains("Data") && e["Data"].is_number_integer() ? e["Data"].get<int64_t>() : 0;
}
std::string DataText(const util::Json& e) {
  return e.is_object() && e.contains("Data") && e["Data"].is_string() ? e["Data"].get<std::string>() : "";
}

// The first record of a list reply (Data a list, or a page whose List is one); {} when none.
util::Json FirstListed(const util::Json& envelope) {
  // The envelope has to be an object, since value() throws on anything else; Expect sees to that.
  // Both {"Data":[{"Id":7}]} and {"Data":{"List":[{"Id":7}]}} give {"Id":7}.
  const util::Json data = envelope.value("Data", util::Json());
  const util::Json list = data.is_object() ? data.value("List", util::Json()) : data;
  return list.is_array() && !list.empty() && list[0].is_object() ? list[0] : util::Json::object();
}

// One long sequence, because later requests use ids, tokens and rows that earlier ones produced: a
// task needs the user, an extraction needs a class with a member, a member needs its logger. A
// request moved or removed here can change the Code expected further down.
TEST_F(Contract, EveryRouteAnswersAsDescribed) {
  // Accounts
  const auto admin_login = Expect(200, "administrator login", Via::PostForm, "/Login_Admin_verification",
                                  {{"kem_username", "contract_admin"}, {"kem_password", "admin-pass"}});
  // The login's Data is the token. A is used for the administrator's requests and U for the
  // user's.
  const std::string A = DataText(admin_login);
  Expect(202, "user login, wrong password", Via::Get, "/Login_verification",
         {{"kem_username", "contract_user"}, {"kem_password", "wrong"}});
  const std::string U = DataText(Expect(200, "user login", Via::PostMultipart, "/Login_verification",
                                      {{"kem_username", "contract_user"}, {"kem_password", "user-pass"}}));
  // Without both tokens nearly all that follows would fail for the same reason, so the test stops
  // here.
  ASSERT_FALSE(A.empty());
  ASSERT_FALSE(U.empty());

  // Loggers and their readings
  const std::string sn = "KC2024001";
  Expect(200, "logger added", Via::PostForm, "/Device/Add", {{"T_sn", sn}, {"T_MSISDN", "13800000000"}}, A, true);
  // The same T_sn a second time answers 201. The field T_MSISDN is left out, so the refusal rests
  // on the number alone.
  Expect(201, "logger added twice", Via::PostMultipart, "/Device/Add", {{"T_sn", sn}}, A);
  // The Id is looked up by listing with the logger's number, since the steps that change and
  // delete the logger need it.
  const int64_t device_id =
      FirstListed(Expect(200, "loggers", Via::Get, "/Device/List", {{"page", "1"}, {"page_z", "10"}, {"T_sn", sn}}, A))
          .value("Id", int64_t{0});
  Expect(200, "loggers, empty page numbers", Via::PostForm, "/Device/List", {{"page", ""}, {"page_z", ""}}, A);
  Expect(200, "logger changed", Via::PostForm, "/Device/Up", {{"Id", std::to_string(device_id)}, {"T_sn", sn}, {"T_MSISDN", "139"}},
         A, true);
  ExpectMalformed(201, "logger change, malformed Id", Via::PostQuery, "/Device/Up", {{"Id", "x1"}}, A);
  {
    app::Context& ctx = srv_->ctx();
    // The readings are put into the logger's own table directly, with no route in between. A table
    // name cannot be a bound parameter, so sn is joined into the statement and only the values are
    // bound.
    ASSERT_TRUE(device::CREATE_DeviceData(ctx.db(), sn));
    for (int i = 0; i < 6; ++i) {
      char time[32];
      // Readings are five minutes apart except for i = 4, which moves from 08:20 to 08:27. The
      // times are 08:00, :05, :10, :15, :27 and :25, so in order of time there is a gap of ten
      // minutes after 08:15 for the continuity check and the gap filling. Temperatures run from
      // 2.5 to 7.5 and humidities from 50 to 55.
      std::snprintf(time, sizeof time, "2024-03-05 08:%02d:00", i * 5 + (i == 4 ? 7 : 0));
      ASSERT_TRUE(db::Exec(ctx.db(), "INSERT INTO `Z_DeviceData_" + sn + "` (t_id, t_t, t_rh, t_time) VALUES (1, ?, ?, ?)",
                           {2.5 + i, 50.0 + i, std::string(time)}));
    }
  }
  Expect(200, "readings of a logger", Via::PostMultipart, "/Device/Data",
         {{"T_sn", sn}, {"Time_start", "2024-03-05 00:00:00"}, {"Time_end", "2024-03-06 00:00:00"}}, A, true);

  // Calibration certificates of the loggers
  const std::string points = R"([{"Quantity":"T","Reference":0.1,"Indicated":0},{"Quantity":"RH","Reference":"51","Indicated":"50"}])";
  // The points give the temperature's figures as numbers and the humidity's as texts, so this
  // request shows that both forms are accepted. The returned Id is kept for the deletion at the
  // end.
  const int64_t cert = DataInt(Expect(200, "certificate added", Via::PostForm, "/DeviceCalibration/Add",
                                      {{"T_sn", sn}, {"Cert_no", "JZ-001"}, {"Lab", "计量院"}, {"Cal_date", "2024-01-01"},
                                       {"Due_date", "2025-01-01"}, {"Points", points}},
                                      A, true));
  // The two dates come in different forms here, one with a space and one with a T and a zone
  // offset.
  Expect(200, "certificate added, date-times", Via::PostMultipart, "/DeviceCalibration/Add",
         {{"T_sn", sn}, {"Cert_no", "JZ-002"}, {"Cal_date", "2024-03-05 08:12:00"}, {"Due_date", "2024-03-05T09:00:00+08:00"},
          {"Points", points}},
         A);
  Expect(202, "certificate of an unknown logger", Via::PostForm, "/DeviceCalibration/Add",
         {{"T_sn", "SN-NONE"}, {"Cert_no", "x"}, {"Cal_date", "2024-01-01"}, {"Due_date", "2025-01-01"}, {"Points", points}}, A);
  // Due_date lies one day before Cal_date, and the rest of the request is valid, so the dates
  // alone cause the refusal.
  Expect(202, "certificate, dates out of order", Via::Get, "/DeviceCalibration/Add",
         {{"T_sn", sn}, {"Cert_no", "x"}, {"Cal_date", "2024-01-02"}, {"Due_date", "2024-01-01"}, {"Points", points}}, A);
  Expect(202, "certificate, no points", Via::PostQuery, "/DeviceCalibration/Add",
         {{"T_sn", sn}, {"Cert_no", "x"}, {"Cal_date", "2024-01-01"}, {"Due_date", "2025-01-01"}, {"Points", "[]"}}, A);
  Expect(200, "certificates of a logger", Via::Get, "/DeviceCalibration/List", {{"T_sn", sn}, {"page", "1"}, {"page_z", "10"}}, A, true);
  Expect(200, "certificates, none", Via::PostForm, "/DeviceCalibration/List", {{"T_sn", "SN-NONE"}}, A);
  ExpectMalformed(201, "certificate deleted, malformed Id", Via::PostForm, "/DeviceCalibration/Del", {{"Id", "x"}}, A);

  // Classes of loggers
  const int64_t cls = DataInt(Expect(200, "class added", Via::PostMultipart, "/DeviceClass/Add", {{"T_name", "冷库 A"}}, A));
  Expect(200, "classes", Via::Get, "/DeviceClass/List", {{"T_name", "冷库"}}, A, true);
  Expect(200, "one class", Via::PostForm, "/DeviceClass/Get", {{"Id", std::to_string(cls)}}, A);
  ExpectMalformed(201, "one class, malformed Id", Via::Get, "/DeviceClass/Get", {{"Id", "abc"}}, A);
  Expect(202, "one class, unknown Id", Via::PostForm, "/DeviceClass/Get", {{"Id", "99999999"}}, A);
  Expect(200, "class renamed", Via::PostQuery, "/DeviceClass/Up", {{"Id", std::to_string(cls)}, {"T_name", "冷库 B"}}, A);
  // The member gets number 1 in the class. The rows added to the tasks below use the same T_id.
  Expect(200, "member added", Via::PostForm, "/DeviceClassList/Add", {{"T_class", std::to_string(cls)}, {"T_id", "1"}, {"T_sn", sn}}, A);
  // An unknown logger is answered with 201 here but with 202 when a certificate is added, so the
  // expected codes cannot be copied from one route to the other.
  Expect(201, "member added, unknown logger", Via::PostForm, "/DeviceClassList/Add",
         {{"T_class", std::to_string(cls)}, {"T_id", "2"}, {"T_sn", "SN-NONE"}}, A);
  const int64_t member_id =
      FirstListed(Expect(200, "members", Via::Get, "/DeviceClassList/List", {{"T_class", std::to_string(cls)}}, A))
          .value("Id", int64_t{0});
  Expect(200, "member renumbered", Via::PostMultipart, "/DeviceClassList/Up", {{"Id", std::to_string(member_id)}, {"T_id", "1"}}, A);
  Expect(200, "loggers of a class", Via::PostForm, "/Device/Class", {{"T_class", std::to_string(cls)}}, A);
  Expect(202, "loggers of an unknown class", Via::Get, "/Device/Class", {{"T_class", "99999999"}}, A);

  // Tasks and their data
  const std::string task = DataText(
      Expect(200, "task added", Via::PostForm, "/Task/Add", {{"T_name", "冷库验证"}, {"T_uuid", user_uuid_}}, A));
  ASSERT_FALSE(task.empty());
  // Created without T_uuid, so it does not belong to the user. It serves below as "another's
  // task", which the user's routes answer with 201.
  const std::string other_task =
      DataText(Expect(200, "task of nobody", Via::PostForm, "/Task/Add", {{"T_name", "other"}}, A));
  Expect(200, "tasks", Via::Get, "/Task/List", {{"T_name", "冷库"}, {"page_z", "5"}}, A);
  Expect(200, "tasks of every owner", Via::PostForm, "/Task/List", {{"T_uuid_any", "1"}, {"page_z", "5"}}, A);
  Expect(200, "tasks of every owner, narrowed to one", Via::Get, "/Task/List",
         {{"T_uuid_any", "1"}, {"T_uuid", user_uuid_}, {"T_name", "冷库"}}, A, true);
  Expect(200, "tasks of every owner, a page past the end", Via::PostMultipart, "/Task/List",
         {{"T_uuid_any", "1"}, {"page", "40"}}, A);
  Expect(200, "one task", Via::PostForm, "/Task/Get", {{"T_task_id", task}}, A);
  Expect(201, "one task, unknown", Via::PostForm, "/Task/Get", {{"T_task_id", "nope"}}, A);
  // This request and the next form a pair: first the query names no task and the body a real one,
  // then the reverse. 200 followed by 201 shows that the body field decides in both cases.
  Expect(200, "one task, the body field over the query parameter", Via::PostMultipart, "/Task/Get?T_task_id=nope",
         {{"T_task_id", task}}, A);
  Expect(201, "one task, the body field over the query parameter", Via::PostForm, "/Task/Get?T_task_id=" + task,
         {{"T_task_id", "nope"}}, A, true);
  Expect(200, "task changed", Via::PostMultipart, "/Task/Up", {{"T_task_id", task}, {"T_State", "1"}, {"T_doc1", "d.docx"}}, A);
  // Uses the class member and the six readings set up above; the window covers the whole of their
  // day.
  Expect(200, "readings extracted", Via::PostForm, "/TaskData/Extract_TaskData",
         {{"T_task_id", task}, {"T_Class_id", std::to_string(cls)}, {"Time_start", "2024-03-05 00:00:00"},
          {"Time_end", "2024-03-06 00:00:00"}},
         A, true);
  Expect(201, "extraction from an unknown class", Via::PostForm, "/TaskData/Extract_TaskData",
         {{"T_task_id", task}, {"T_Class_id", "99999999"}}, A);
  Expect(200, "series of the task", Via::Get, "/TaskData/TaskDataClass_List", {{"T_task_id", task}}, A);
  Expect(200, "row added", Via::PostForm, "/TaskData/Add",
         {{"T_task_id", task}, {"T_sn", sn}, {"T_id", "1"}, {"T_t", "3.25"}, {"T_rh", "55"}, {"T_time", "2024-03-05 09:00:00"}}, A);
  // T_Data separates rows by a question mark and the fields of a row by a vertical bar, in the
  // order logger, member number, temperature, humidity, time. This text holds two rows, at 09:05
  // and 09:10.
  Expect(200, "rows added", Via::PostMultipart, "/TaskData/AddS",
         {{"T_task_id", task}, {"T_Data", sn + "|1|4.5|56|2024-03-05 09:05:00?" + sn + "|1|4.75|57|2024-03-05 09:10:00"}}, A);
  Expect(201, "rows added, malformed", Via::PostForm, "/TaskData/AddS", {{"T_task_id", task}, {"T_Data", "x"}}, A);
  const auto rows = Expect(200, "rows", Via::Get, "/TaskData/List", {{"T_task_id", task}, {"T_sn", sn}, {"page_z", "50"}}, A);
  // Records of this list call their key "ID", while loggers, classes and members use "Id". The
  // wrong spelling would silently give 0.
  const int64_t row_id = FirstListed(rows).value("ID", int64_t{0});
  Expect(200, "rows of one member", Via::PostForm, "/TaskData/List",
         {{"T_task_id", task}, {"T_sn", sn}, {"T_id", "1"}, {"Time_start", "2024-03-05 08:00:00"}, {"Time_end", ""}}, A);
  Expect(200, "row changed", Via::PostForm, "/TaskData/Up",
         {{"T_task_id", task}, {"Id", std::to_string(row_id)}, {"T_t", "3.5"}, {"T_rh", "50"}, {"T_time", "2024-03-05 09:00:00"}}, A);
  ExpectMalformed(201, "row changed, malformed temperature", Via::PostForm, "/TaskData/Up",
         {{"T_task_id", task}, {"Id", std::to_string(row_id)}, {"T_t", "warm"}, {"T_rh", "50"}}, A);
  Expect(200, "continuity check", Via::PostForm, "/TaskData/Check", {{"T_task_id", task}}, A);
  Expect(201, "continuity check, unknown task", Via::Get, "/TaskData/Check", {{"T_task_id", "nope"}}, A);
  Expect(200, "statistics", Via::PostForm, "/TaskData/Stats",
         {{"T_task_id", task}, {"T_sn_list", sn}, {"Time_start", "2024-03-05 00:00:00"}, {"Time_end", "2024-03-06 00:00:00"}}, A);
  Expect(200, "statistics with limits and verification figures", Via::PostMultipart, "/TaskData/Stats",
         {{"T_task_id", task}, {"T_min", "2"}, {"T_max", "6"}, {"RH_min", "40"}, {"RH_max", "54"}, {"Interval", "300"},
          {"T_set", "4"}, {"RH_set", "50"}, {"Event_type", "door"}, {"Event_start", "2024-03-05 08:10:00"},
          {"Event_end", "2024-03-05 08:15:00"}},
         A);
  // A window without rows is still a success, not a refusal.
  Expect(200, "statistics of an empty window", Via::Get, "/TaskData/Stats",
         {{"T_task_id", task}, {"Time_start", "2030-01-01 00:00:00"}, {"T_min", "1"}}, A);
  // A malformed number is answered with 202 here, whereas a malformed Id on the device routes
  // above gives 201.
  ExpectMalformed(202, "statistics, malformed limit", Via::PostForm, "/TaskData/Stats", {{"T_task_id", task}, {"T_min", "cold"}}, A);
  Expect(200, "statistics of the user's task", Via::PostForm, "/UserTaskData/Stats", {{"T_task_id", task}}, U, true);
  Expect(201, "statistics of another's task", Via::PostForm, "/UserTaskData/Stats", {{"T_task_id", other_task}}, U);
  Expect(200, "series for a chart", Via::PostForm, "/TaskData/Series",
         {{"T_task_id", task}, {"T_sn_list", sn}, {"Time_start", "2024-03-05 00:00:00"}, {"Time_end", "2024-03-06 00:00:00"}}, A);
  // Far fewer points than there are rows, so the series really has to be thinned.
  Expect(200, "series thinned to a width", Via::PostMultipart, "/TaskData/Series", {{"T_task_id", task}, {"Width", "2"}}, A, true);
  Expect(200, "series of an empty window, empty width", Via::Get, "/TaskData/Series",
         {{"T_task_id", task}, {"Time_start", "2030-01-01 00:00:00"}, {"Width", ""}}, A);
  Expect(201, "series of an unknown task", Via::PostQuery, "/TaskData/Series", {{"T_task_id", "nope"}}, A);
  // Well-formed numbers outside the accepted range, on both sides of it; 20001 is refused while 2
  // and 800 are accepted nearby. They differ from "wide" below, which is no number at all.
  for (const char* width : {"0", "20001", "-3"})
    Expect(202, std::string("series, width ") + width, Via::PostForm, "/TaskData/Series", {{"T_task_id", task}, {"Width", width}}, A);
  ExpectMalformed(202, "series, malformed width", Via::Get, "/TaskData/Series", {{"T_task_id", task}, {"Width", "wide"}}, A);
  Expect(200, "series of the user's task", Via::PostForm, "/UserTaskData/Series", {{"T_task_id", task}, {"Width", "800"}}, U, true);
  Expect(201, "series of another's task", Via::Get, "/UserTaskData/Series", {{"T_task_id", other_task}}, U);
  Expect(202, "series of the user's task, width out of range", Via::PostMultipart, "/UserTaskData/Series",
         {{"T_task_id", task}, {"Width", "20001"}}, U);
  Expect(200, "statistics of corrected readings", Via::PostForm, "/TaskData/Stats",
         {{"T_task_id", task}, {"Corrected", "1"}, {"T_min", "2"}}, A);
  Expect(202, "statistics, Corrected neither 0 nor 1", Via::Get, "/TaskData/Stats", {{"T_task_id", task}, {"Corrected", "2"}}, A);
  Expect(200, "series of corrected readings", Via::PostMultipart, "/TaskData/Series", {{"T_task_id", task}, {"Corrected", "1"}}, A);
  Expect(202, "series, Corrected neither 0 nor 1", Via::PostForm, "/UserTaskData/Series",
         {{"T_task_id", task}, {"Corrected", "on"}}, U);
  Expect(200, "calibration of the series", Via::PostForm, "/TaskData/Calibration",
         {{"T_task_id", task}, {"T_sn_list", sn}, {"Time_start", "2024-03-05 00:00:00"}, {"Time_end", "2024-03-06 00:00:00"}}, A, true);
  Expect(201, "calibration of an unknown task", Via::Get, "/TaskData/Calibration", {{"T_task_id", "nope"}}, A);
  Expect(200, "calibration of the user's task", Via::PostMultipart, "/UserTaskData/Calibration", {{"T_task_id", task}}, U);
  Expect(201, "calibration of another's task", Via::PostForm, "/UserTaskData/Calibration", {{"T_task_id", other_task}}, U);
  // Nothing has been saved for this task, so the reply has to come from default values.
  Expect(200, "protocol of a task, the default", Via::Get, "/TaskProtocol/Get", {{"T_task_id", other_task}}, A);
  // Event_end is written without leading zeros and seconds, next to an Event_start in the full
  // form; both are accepted in one request.
  Expect(200, "protocol changed", Via::PostForm, "/TaskProtocol/Up",
         {{"T_task_id", task}, {"Study_type", "满载"}, {"T_set", "4"}, {"RH_set", "50"}, {"T_min", "2"}, {"T_max", "8"},
          {"RH_min", "35"}, {"RH_max", "75"}, {"Interval", "300"}, {"T_uniformity_max", "1.5"}, {"T_fluct_max", "0.5"},
          {"T_dev_max", "2"}, {"Probes_min", "1"}, {"Duration_min_s", "600"}, {"Event_type", "door"},
          {"Event_start", "2024-03-05 08:10:00"}, {"Event_end", "2024-3-5 8:15"}, {"Hold_min_s", "0"},
          {"Recover_max_s", "900"}, {"Corrected", "1"}},
         A);
  // A field sent empty is cleared, which differs from a field left out. The event's type and times
  // are not sent here and stay as saved, and a step below relies on that.
  Expect(200, "protocol change clearing fields", Via::PostMultipart, "/TaskProtocol/Up",
         {{"T_task_id", task}, {"Study_type", ""}, {"Hold_min_s", ""}, {"Interval", ""}}, A, true);
  Expect(200, "protocol of a task", Via::PostForm, "/TaskProtocol/Get", {{"T_task_id", task}}, A, true);
  Expect(201, "protocol of an unknown task", Via::PostQuery, "/TaskProtocol/Get", {{"T_task_id", "nope"}}, A);
  Expect(201, "protocol change of an unknown task", Via::PostForm, "/TaskProtocol/Up", {{"T_task_id", "nope"}, {"T_min", "1"}}, A);
  Expect(202, "protocol change, limits crossed", Via::PostMultipart, "/TaskProtocol/Up",
         {{"T_task_id", task}, {"T_min", "9"}, {"T_max", "1"}}, A);
  // Only Event_start is sent, and empty. The refusal comes from combining it with the event's type
  // and end saved earlier, so that earlier change must stay in front of this one.
  Expect(202, "protocol change, event without its start", Via::Get, "/TaskProtocol/Up",
         {{"T_task_id", task}, {"Event_start", ""}}, A);
  Expect(202, "protocol change, Interval out of range", Via::PostForm, "/TaskProtocol/Up",
         {{"T_task_id", task}, {"Interval", "3601"}}, A);
  ExpectMalformed(202, "protocol change, malformed limit", Via::PostForm, "/TaskProtocol/Up",
                  {{"T_task_id", task}, {"T_max", "warm"}}, A);
  Expect(200, "protocol of the user's task", Via::PostForm, "/UserTaskProtocol/Get", {{"T_task_id", task}}, U, true);
  Expect(201, "protocol of another's task", Via::Get, "/UserTaskProtocol/Get", {{"T_task_id", other_task}}, U);
  Expect(200, "gaps filled", Via::PostForm, "/TaskData/Fill", {{"T_task_id", task}, {"T_sn", ""}}, A);
  Expect(201, "gaps filled, unknown task", Via::PostForm, "/TaskData/Fill", {{"T_task_id", "nope"}}, A);
  Expect(200, "the user's tasks", Via::Get, "/UserTask/List", {{"T_name", ""}}, U);
  Expect(200, "one of the user's tasks", Via::PostForm, "/UserTask/Get", {{"T_task_id", task}}, U, true);
  Expect(201, "another's task for the user", Via::Get, "/UserTask/Get", {{"T_task_id", other_task}}, U);
  Expect(200, "rows of the user's task", Via::PostMultipart, "/UserTaskData/List", {{"T_task_id", task}, {"T_sn", sn}}, U);
  Expect(201, "rows of another's task", Via::PostForm, "/UserTaskData/List", {{"T_task_id", other_task}}, U, true);

  // Exports
  Expect(200, "Excel export", Via::PostForm, "/TaskData/Export_Data_Excel",
         {{"T_task_id", task}, {"T_sn_list", sn}, {"Time_start", ""}, {"Time_end", ""}}, A);
  Expect(200, "Excel export with its summary", Via::PostMultipart, "/TaskData/Export_Data_Excel",
         {{"T_task_id", task}, {"T_summary", "1"}, {"T_min", "2"}, {"T_max", "8"}, {"Interval", "60"}}, A, true);
  Expect(201, "Excel export, unknown task", Via::Get, "/TaskData/Export_Data_Excel", {{"T_task_id", "nope"}}, A);
  Expect(200, "PDF export with its summary", Via::PostForm, "/TaskData/Export_Data_PDF",
         {{"T_task_id", task}, {"T_summary", "1"}, {"RH_min", "40"}, {"RH_max", "60"}}, U);
  Expect(201, "PDF export of another's task", Via::PostForm, "/TaskData/Export_Data_PDF", {{"T_task_id", other_task}}, U);
  // The administrator's route accepts the task that the user's route refused just before. No rows
  // were ever added to this task, so the export also has to manage with an empty one.
  Expect(200, "PDF export by an administrator", Via::PostMultipart, "/TaskData/Export_Data_PDF_Admin",
         {{"T_task_id", other_task}}, A, true);
  Expect(200, "PDF export by an administrator with its summary", Via::PostForm, "/TaskData/Export_Data_PDF_Admin",
         {{"T_task_id", task}, {"T_summary", "1"}, {"T_min", "2"}, {"T_max", "8"}}, A);
  Expect(201, "PDF export by an administrator, unknown task", Via::Get, "/TaskData/Export_Data_PDF_Admin",
         {{"T_task_id", "nope"}}, A);
  Expect(200, "zone of the service", Via::Get, "/Service/TimeZone", {});
  Expect(200, "zone of the service", Via::PostForm, "/Service/TimeZone", {});
  Expect(200, "upload token", Via::Get, "/UpFileToken", {{"T_suffix", "png"}});

  // Deletions come after the exports and statistics, which need the rows.
  Expect(200, "row deleted", Via::PostForm, "/TaskData/Del", {{"T_task_id", task}, {"Id", std::to_string(row_id)}}, A);
  Expect(201, "row deleted, malformed Id", Via::PostForm, "/TaskData/Del", {{"T_task_id", task}, {"Id", ""}}, A);
  Expect(200, "rows of a member deleted", Via::PostMultipart, "/TaskData/DelTid", {{"T_task_id", task}, {"Id", "1"}}, A);

  // Sign-off: signatures, the frozen record, reopening, the audit trail
  {
    // Many refusals of the sign-off share the code 202, so the message is compared as well to tell
    // which rule refused. A request that Prism refused gives an empty object without Msg, and the
    // comparison is then skipped.
    auto expect_msg = [&](int code, const std::string& msg, const std::string& label, Via via, const std::string& path,
                          httplib::Params params, const std::string& token) {
      const auto r = Expect(code, label, via, path, std::move(params), token);
      if (r.contains("Msg")) {
        EXPECT_EQ(r["Msg"], msg) << label;
      }
      return r;
    };
    // A second administrator is needed because one account may not sign a task twice: the one who
    // reviews cannot also approve.
    account::Admin approver;
    approver.T_uuid = util::NewUuid();
    approver.T_name = "批准人";
    approver.T_user = "contract_approver";
    approver.T_pass = "approver-pass";
    approver.T_State = 1;
    ASSERT_TRUE(db::Insert(srv_->ctx().db(), account::AdminTable(), approver));
    // Sent through the server helper and not through Expect, so this login is not among the
    // recorded exchanges.
    const std::string B = DataText(srv_->Post("/Login_Admin_verification",
                                              {{"kem_username", "contract_approver"}, {"kem_password", "approver-pass"}}));
    ASSERT_FALSE(B.empty());
    // The sign-off has a task of its own. Approval locks a task, and the others must stay open for
    // the steps that follow.
    const std::string st =
        DataText(Expect(200, "task to sign", Via::PostForm, "/Task/Add", {{"T_name", "签署"}, {"T_uuid", user_uuid_}}, A));
    Expect(200, "row of the task to sign", Via::PostForm, "/TaskData/Add",
           {{"T_task_id", st}, {"T_sn", sn}, {"T_id", "1"}, {"T_t", "4"}, {"T_rh", "50"}, {"T_time", "2024-03-05 08:00:00"}}, A);
    // Only the meaning and the password vary, so a refusal can be put down to one of these two or
    // to the state of the task. The meanings used are 编制 (prepared), 审核 (reviewed) and 批准
    // (approved).
    auto sign = [&](const std::string& meaning, const std::string& pass) -> httplib::Params {
      return {{"T_task_id", st}, {"Password", pass}, {"Meaning", meaning}, {"Comment", "合同 7 号"}};
    };
    // The refusals up to the first signature leave the task unsigned, and each breaks one rule: an
    // unknown meaning, the wrong kind of account, a wrong password, a wrong order, a task that is
    // unknown or belongs to someone else.
    expect_msg(202, "Meaning 错误!", "signature of no meaning", Via::PostForm, "/TaskSign/Sign", sign("同意", "admin-pass"), A);
    expect_msg(202, "编制须由任务所有者签署!", "preparation by an administrator of an owned task", Via::PostMultipart,
               "/TaskSign/Sign", sign("编制", "admin-pass"), A);
    expect_msg(202, "审核与批准须由管理员签署!", "review by a user", Via::PostForm, "/UserTaskSign/Sign",
               sign("审核", "user-pass"), U);
    expect_msg(202, "密码错误!", "preparation, wrong password", Via::PostForm, "/UserTaskSign/Sign", sign("编制", "nope"), U);
    expect_msg(202, "需先编制!", "review before preparation", Via::Get, "/TaskSign/Sign", sign("审核", "admin-pass"), A);
    expect_msg(201, "T_task_id 错误!", "signature of an unknown task", Via::PostForm, "/TaskSign/Sign",
               {{"T_task_id", "nope"}, {"Password", "admin-pass"}, {"Meaning", "审核"}}, A);
    expect_msg(201, "T_task_id 错误!", "signature of another's task", Via::PostForm, "/UserTaskSign/Sign",
               {{"T_task_id", other_task}, {"Password", "user-pass"}, {"Meaning", "编制"}}, U);
    // From here on the task is signed, so changing its data needs a Reason.
    Expect(200, "prepared by the owner", Via::PostForm, "/UserTaskSign/Sign", sign("编制", "user-pass"), U, true);
    expect_msg(202, "同一账户不能重复签署!", "prepared twice", Via::PostQuery, "/UserTaskSign/Sign", sign("编制", "user-pass"), U);
    expect_msg(202, "请填写修改原因!", "change of a signed task without a reason", Via::PostForm, "/TaskData/Add",
               {{"T_task_id", st}, {"T_sn", sn}, {"T_id", "1"}, {"T_t", "5"}, {"T_rh", "50"}, {"T_time", "2024-03-05 08:05:00"}}, A);
    // The same row as in the refused request, now with a Reason, so the missing Reason was the
    // only obstacle.
    Expect(200, "change of a signed task with its reason", Via::PostForm, "/TaskData/Add",
           {{"T_task_id", st}, {"T_sn", sn}, {"T_id", "1"}, {"T_t", "5"}, {"T_rh", "50"}, {"T_time", "2024-03-05 08:05:00"},
            {"Reason", "补录"}},
           A);
    expect_msg(202, "需先审核!", "approval before review", Via::PostForm, "/TaskSign/Sign", sign("批准", "admin-pass"), A);
    Expect(200, "reviewed", Via::PostForm, "/TaskSign/Sign", sign("审核", "admin-pass"), A);
    // Approval is the next signature due, and the password is right; the refusal is only because
    // this account has already reviewed.
    expect_msg(202, "同一账户不能重复签署!", "approved by the reviewer", Via::PostForm, "/TaskSign/Sign",
               sign("批准", "admin-pass"), A);
    // The other administrator approves, which locks the task. The changes tried below must be
    // refused until it is reopened.
    Expect(200, "approved", Via::PostMultipart, "/TaskSign/Sign", sign("批准", "approver-pass"), B);
    expect_msg(202, "任务已批准,数据已锁定!", "signature of an approved task", Via::PostForm, "/TaskSign/Sign",
               sign("审核", "approver-pass"), B);
    // One attempted change of the approved task. params leaves out T_task_id and Reason, which the
    // loop adds to each.
    struct Frozen {
      const char* label;
      const char* path;
      httplib::Params params;
    };
    const std::vector<Frozen> frozen = {
        {"extraction of an approved task", "/TaskData/Extract_TaskData",
         {{"T_Class_id", std::to_string(cls)}, {"Time_start", "2024-03-05 00:00:00"}, {"Time_end", "2024-03-06 00:00:00"}}},
        {"row added to an approved task", "/TaskData/Add", {{"T_sn", sn}, {"T_id", "1"}, {"T_t", "1"}, {"T_rh", "1"}}},
        {"rows added to an approved task", "/TaskData/AddS", {{"T_Data", "A1|1|4.5|60.1|2022-03-05 08:00:00"}}},
        {"row of an approved task changed", "/TaskData/Up", {{"Id", "5"}, {"T_t", "1"}, {"T_rh", "1"}}},
        {"row of an approved task deleted", "/TaskData/Del", {{"Id", "5"}}},
        {"member of an approved task deleted", "/TaskData/DelTid", {{"Id", "1"}}},
        {"gaps of an approved task filled", "/TaskData/Fill", {}},
        {"protocol of an approved task changed", "/TaskProtocol/Up", {{"T_min", "1"}}},
        {"approved task changed", "/Task/Up", {{"T_name", "x"}}},
        {"approved task deleted", "/Task/Del", {}},
    };
    for (const auto& f : frozen) {
      httplib::Params params = f.params;
      params.emplace("T_task_id", st);
      // A Reason is sent along so that the refusal can only come from the lock and not from a
      // missing reason.
      params.emplace("Reason", "试图修改");
      expect_msg(202, "任务已批准,数据已锁定!", f.label, Via::PostForm, f.path, params, A);
    }
    Expect(200, "signatures", Via::PostForm, "/TaskSign/List", {{"T_task_id", st}}, A);
    Expect(201, "signatures of an unknown task", Via::Get, "/TaskSign/List", {{"T_task_id", "nope"}}, A);
    Expect(200, "signatures of the user's task", Via::PostMultipart, "/UserTaskSign/List", {{"T_task_id", st}}, U, true);
    Expect(201, "signatures of another's task", Via::PostForm, "/UserTaskSign/List", {{"T_task_id", other_task}}, U);
    Expect(200, "record verified", Via::PostForm, "/TaskSign/Verify", {{"T_task_id", st}}, A);
    // A task without any signature can be verified too and answers a success.
    Expect(200, "record of an unsigned task verified", Via::Get, "/TaskSign/Verify", {{"T_task_id", other_task}}, A);
    Expect(201, "record of an unknown task verified", Via::PostQuery, "/TaskSign/Verify", {{"T_task_id", "nope"}}, A);
    Expect(200, "record of the user's task verified", Via::PostForm, "/UserTaskSign/Verify", {{"T_task_id", st}}, U);
    Expect(201, "record of another's task verified", Via::PostForm, "/UserTaskSign/Verify", {{"T_task_id", other_task}}, U);
    Expect(200, "audit trail", Via::PostForm, "/TaskAudit/List", {{"T_task_id", st}, {"page", "1"}, {"page_z", "3"}}, A, true);
    Expect(201, "audit trail of an unknown task", Via::Get, "/TaskAudit/List", {{"T_task_id", "nope"}}, A);
    Expect(200, "audit trail of the user's task", Via::PostMultipart, "/UserTaskAudit/List", {{"T_task_id", st}}, U);
    Expect(201, "audit trail of another's task", Via::PostForm, "/UserTaskAudit/List", {{"T_task_id", other_task}}, U);
    Expect(200, "audit trail verified", Via::PostForm, "/TaskAudit/Verify", {{"T_task_id", st}}, A);
    Expect(201, "audit trail of an unknown task verified", Via::Get, "/TaskAudit/Verify", {{"T_task_id", "nope"}}, A);
    expect_msg(202, "请填写修改原因!", "reopened without a reason", Via::PostForm, "/TaskSign/Reopen",
               {{"T_task_id", st}, {"Password", "admin-pass"}}, A);
    expect_msg(202, "密码错误!", "reopened, wrong password", Via::PostForm, "/TaskSign/Reopen",
               {{"T_task_id", st}, {"Password", "x"}, {"Reason", "数据有误"}}, A);
    expect_msg(201, "T_task_id 错误!", "unknown task reopened", Via::PostForm, "/TaskSign/Reopen",
               {{"T_task_id", "nope"}, {"Password", "admin-pass"}, {"Reason", "数据有误"}}, A);
    // The reopening succeeds only with the password, a reason and an approved task; the three
    // requests before it each lacked one valid value.
    Expect(200, "reopened", Via::PostMultipart, "/TaskSign/Reopen",
           {{"T_task_id", st}, {"Password", "admin-pass"}, {"Reason", "数据有误"}}, A, true);
    // The reopening took the approval away, so a second one finds nothing to reopen.
    expect_msg(202, "任务未批准!", "reopened twice", Via::PostForm, "/TaskSign/Reopen",
               {{"T_task_id", st}, {"Password", "admin-pass"}, {"Reason", "数据有误"}}, A);
    // The same route refused this task while it was approved. Now it works, with a Reason.
    Expect(200, "reopened task deleted", Via::PostForm, "/Task/Del", {{"T_task_id", st}, {"Reason", "重做"}}, A);
  }

  // Users
  Expect(200, "user added", Via::PostForm, "/User/Add",
         {{"T_name", "张三"}, {"T_user", "zhangsan"}, {"T_pass", "pw"}, {"T_passstr", "pw"}}, A);
  std::string new_user;
  const auto users = Expect(200, "users", Via::Get, "/User/List", {{"T_name", "张"}}, A);
  // The list is filtered by a part of the name, which could match others as well, so the new
  // account is picked by its login name. An empty result would make the following change and
  // deletion miss the account.
  if (users.contains("Data") && users["Data"].is_object() && users["Data"]["List"].is_array())
    for (const auto& r : users["Data"]["List"])
      if (r.value("T_user", "") == "zhangsan") new_user = r.value("T_uuid", "");
  EXPECT_FALSE(new_user.empty());
  Expect(200, "user changed", Via::PostMultipart, "/User/Up", {{"T_uuid", new_user}, {"T_name", "李四"}, {"T_State", "1"}}, A);
  Expect(201, "unknown user changed", Via::PostForm, "/User/Up", {{"T_uuid", "nope"}}, A);
  Expect(200, "user deleted", Via::PostForm, "/User/Del", {{"T_uuid", new_user}}, A, true);

  // Document templates (no token)
  const int64_t tpl =
      DataInt(Expect(200, "template added", Via::PostForm, "/Template/Add", {{"T_name", "报告"}, {"T_class", "1"}}));
  Expect(200, "templates", Via::Get, "/Template/List", {{"T_name", ""}, {"T_class", ""}});
  Expect(200, "one template", Via::PostMultipart, "/Template/Get", {{"Id", std::to_string(tpl)}});
  Expect(200, "template changed", Via::PostForm, "/Template/Up", {{"Id", std::to_string(tpl)}, {"T_name", "报告 2"}, {"T_class", "2"}});
  // The page is HTML without an envelope, so Call is used and only the status is compared. The
  // reference is read before the next request, which may move the recorded exchanges.
  const auto& page = Call("template list page", Via::Get, "/Template/List_html", {{"page", "1"}, {"T_class", "2"}});
  EXPECT_EQ(page.status, 200);
  const auto& one = Call("template page", Via::PostForm, "/Template/List_", {{"Id", std::to_string(tpl)}});
  EXPECT_EQ(one.status, 200);
  Expect(200, "template deleted", Via::PostQuery, "/Template/Del", {{"Id", std::to_string(tpl)}});

  // Verification templates and their maps (no token)
  Expect(200, "verification template added", Via::PostForm, "/VerifyTemplate/Add", {{"T_name", "冷库"}, {"T_sort", "1"}});
  // The id of a verification template is a text and is found through the list, as a new entry is
  // needed by the map routes below.
  const std::string vt = FirstListed(Expect(200, "verification templates", Via::Get, "/VerifyTemplate/List", {{"T_name", "冷库"}}))
                             .value("T_VerifyTemplate_id", "");
  EXPECT_FALSE(vt.empty());
  Expect(200, "verification templates, none matching", Via::PostForm, "/VerifyTemplate/List", {{"T_name", "无此名"}});
  Expect(200, "verification template changed", Via::PostMultipart, "/VerifyTemplate/Up",
         {{"T_VerifyTemplate_id", vt}, {"T_name", "冷库 2"}, {"T_sort", "2"}});
  Expect(200, "map added", Via::PostForm, "/VerifyTemplate/Map_Add",
         {{"T_VerifyTemplate_id", vt}, {"T_name", "温度"}, {"T_field", "t"}, {"T_text", "x"}, {"T_label", "1"}});
  const std::string map_id =
      FirstListed(Expect(200, "maps", Via::Get, "/VerifyTemplate/Map_List", {{"T_VerifyTemplate_id", vt}})).value("T_id", "");
  EXPECT_FALSE(map_id.empty());
  // An unknown template gives a success here, while other routes refuse unknown ids.
  Expect(200, "maps of an unknown template", Via::PostForm, "/VerifyTemplate/Map_List", {{"T_VerifyTemplate_id", "nope"}});
  Expect(200, "map changed", Via::PostForm, "/VerifyTemplate/Map_Up",
         {{"T_id", map_id}, {"T_name", "湿度"}, {"T_field", "rh"}, {"T_text", "y"}, {"T_label", "2"}});
  Expect(200, "map deleted", Via::PostMultipart, "/VerifyTemplate/Map_Del", {{"T_id", map_id}});
  Expect(200, "verification template deleted", Via::PostForm, "/VerifyTemplate/Del", {{"T_VerifyTemplate_id", vt}});

  // What was set up is removed again
  Expect(200, "member removed", Via::PostForm, "/DeviceClassList/Del", {{"Id", std::to_string(member_id)}}, A);
  // The lambda runs before the request is sent: it inserts another administrator, logs in and
  // returns that token. The class belongs to the first administrator, so 203 is due, and this step
  // has to come before the class is really deleted.
  Expect(203, "another administrator's class", Via::PostForm, "/DeviceClass/Del", {{"Id", std::to_string(cls)}},
         [&] {
           account::Admin b;
           b.T_uuid = util::NewUuid();
           b.T_name = "其他";
           b.T_user = "contract_other";
           b.T_pass = "other-pass";
           b.T_State = 1;
           EXPECT_TRUE(db::Insert(srv_->ctx().db(), account::AdminTable(), b));
           return DataText(srv_->Post("/Login_Admin_verification",
                                    {{"kem_username", "contract_other"}, {"kem_password", "other-pass"}}));
         }());
  Expect(200, "class deleted", Via::PostForm, "/DeviceClass/Del", {{"Id", std::to_string(cls)}}, A);
  Expect(200, "certificate deleted", Via::PostMultipart, "/DeviceCalibration/Del", {{"Id", std::to_string(cert)}}, A, true);
  // Deleting a certificate that does not exist is a success, unlike a malformed Id, which gives
  // 201.
  Expect(200, "certificate deleted, none with that Id", Via::Get, "/DeviceCalibration/Del", {{"Id", "99999999"}}, A);
  Expect(200, "logger deleted", Via::PostMultipart, "/Device/Del", {{"Id", std::to_string(device_id)}}, A);
  Expect(200, "task deleted", Via::PostForm, "/Task/Del", {{"T_task_id", other_task}}, A);

  // Operations routes
  for (const char* path : {"/healthz", "/readyz", "/metrics", "/openapi.yaml"}) {
    EXPECT_EQ(Call("operations", Via::Get, path, {}).status, 200) << path;
    EXPECT_EQ(Call("operations", Via::PostQuery, path, {}).status, 200) << path;
  }

  // The operator console: its address without the slash, its files, a revalidation, refusals
  EXPECT_EQ(CallStatic("console address", "GET", "/console").status, 301);
  EXPECT_EQ(CallStatic("console address", "POST", "/console").status, 301);
  // A copy and not a reference, since its headers are still needed after further requests have
  // been recorded.
  const Exchange console_page = CallStatic("console page", "GET", "/console/");
  EXPECT_EQ(console_page.status, 200);
  // Compares only the start of the value, so a charset after the media type is allowed.
  EXPECT_EQ(console_page.content_type.rfind("text/html", 0), 0u) << console_page.content_type;
  for (const char* file : {"/console/app.js", "/console/console.css", "/console/views/login.js", "/console/lib/dygraph.min.js"}) {
    if (std::string_view(file).find("/lib/") != std::string_view::npos && !fs::exists(srv_->ctx().config.Console_LibDir))
      continue;  // the charting library is not installed here
    EXPECT_EQ(CallStatic("console file", "GET", file).status, 200) << file;
  }
  // The JSON object compares names exactly, so the header has to be spelled ETag. HTTP itself does
  // not mind the case.
  const std::string etag = console_page.headers.value("ETag", "");
  EXPECT_FALSE(etag.empty());
  // Sending back the tag of an unchanged page must give 304.
  EXPECT_EQ(CallStatic("console page, unchanged", "GET", "/console/", {{"If-None-Match", etag}}).status, 304);
  for (const char* file : {"/console/missing.html", "/console/../CMakeLists.txt", "/console/.hidden", "/console/lib/"})
    EXPECT_EQ(CallStatic("console file refused", "GET", file).status, 404) << file;
  EXPECT_EQ(CallStatic("console page posted", "POST", "/console/index.html").status, 405);

  // A failed token check on every route that checks one, the token sent each way in turn.
  int turn = 0;
  // The four ways of sending and the cookie on each third request have no common divisor, so all
  // 12 combinations come up within 12 checked routes. Turn 0 is a GET with a cookie, turn 1 a POST
  // query with a token parameter, turn 3 a multipart POST with a cookie.
  for (const auto& route : BoundRoutes()) {
    // The route must be in the description for this lookup to be valid.
    const util::Json& item = Doc()["paths"][route];
    if (!item.contains("post") || item["post"].value("x-token-check", "none") == "none") continue;
    const Via via[] = {Via::Get, Via::PostQuery, Via::PostForm, Via::PostMultipart};
    // No parameters are sent, so 302 also shows that the token is checked before missing
    // parameters are reported.
    Expect(302, "token check failed", via[turn % 4], route, {}, "not-a-token", turn % 3 == 0);
    ++turn;
  }

  // A body the service cannot read is refused by the transport, as described.
  {
    // The header announces the boundary zz, but the body opens with another one and breaks off.
    // The client's multipart helper cannot produce this, so the body is sent raw, straight to the
    // server, and the exchange is put together by hand.
    auto c = srv_->Client();
    const auto res = c->Post("/Device/List", "--x\r\nbroken", "multipart/form-data; boundary=zz");
    ASSERT_TRUE(res);
    Exchange ex;
    ex.label = "malformed multipart body";
    ex.method = "POST";
    ex.path = "/Device/List";
    ex.status = res->status;
    ex.content_type = res->get_header_value("Content-Type");
    ex.body = res->body;
    EXPECT_EQ(ex.status, 400);
    exchanges_.push_back(ex);
  }

  // Every route of the table was driven and answered a success (for a JSON route, Code 200; the
  // console's address answers its redirect).
  std::set<std::string> driven, succeeded;
  for (const auto& ex : exchanges_) {
    driven.insert(ex.path);
    const bool answered = ex.status == 200 || ex.status == 301;
    // A reply without a JSON object, such as a page or a plain text, counts by its status alone.
    // One with an envelope must carry Code 200, because refusals also arrive with status 200.
    if (answered && (!ex.json.is_object() || ex.json.value("Code", 0) == 200)) succeeded.insert(ex.path);
  }
  // Both checks go by the bound routes, so a route newly added to the table fails here until this
  // test sends it a successful request.
  for (const auto& route : BoundRoutes()) {
    EXPECT_TRUE(driven.count(route)) << "route not driven: " << route;
    EXPECT_TRUE(succeeded.count(route)) << "route without a success: " << route;
  }

  // Runs last, when all exchanges have been recorded, including the one built by hand.
  CheckRecorded();
}

// The checker is not lenient: a reply off its schema, an outcome the route does not list, a
// status or media type not described and an undescribed parameter are each reported.
TEST(Checker, ReportsRepliesThatDoNotMatch) {
  // The position of each case is its index in the checks below, so a new one belongs at the end.
  // The first six each hold a mismatch and the seventh is valid.
  const util::Json cases = util::Json::array({
      {{"method", "POST"}, {"path", "/DeviceClass/Get"}, {"params", util::Json::array({"Id"})}, {"status", 200},
       {"content_type", "application/json; charset=utf-8"}, {"headers", util::Json::object()},
       {"body", R"({"Code":200,"Msg":"ok!","Data":{"Id":"7"}})"}},
      {{"method", "GET"}, {"path", "/DeviceClass/Get"}, {"params", util::Json::array({"Id"})}, {"status", 200},
       {"content_type", "application/json"}, {"headers", util::Json::object()},
       {"body", R"({"Code":200,"Msg":"Id 错误!","Data":null})"}},
      {{"method", "POST"}, {"path", "/Task/Del"}, {"params", util::Json::array()}, {"status", 418},
       {"content_type", "text/plain"}, {"headers", util::Json::object()}, {"body", "teapot"}},
      {{"method", "POST"}, {"path", "/healthz"}, {"params", util::Json::array()}, {"status", 200},
       {"content_type", "text/html"}, {"headers", util::Json::object()}, {"body", "ok"}},
      {{"method", "POST"}, {"path", "/Task/Get"}, {"params", util::Json::array({"T_task_id", "T_colour"})}, {"status", 200},
       {"content_type", "application/json"}, {"headers", util::Json::object()},
       {"body", R"({"Code":201,"Msg":"Id 错误!","Data":null})"}},
      {{"method", "POST"}, {"path", "/Login_verification"}, {"params", util::Json::array()}, {"status", 503},
       {"content_type", "text/plain"}, {"headers", util::Json::object()}, {"body", "busy"}},
      {{"method", "POST"}, {"path", "/Task/Get"}, {"params", util::Json::array({"T_task_id", "User_tokey"})}, {"status", 200},
       {"content_type", "application/json"}, {"headers", util::Json::object()},
       {"body", R"({"Code":201,"Msg":"Id 错误!","Data":null})"}},
  });
  // CheckExchanges is static and public, so this test needs neither the fixture nor a server.
  const util::Json failures = Contract::CheckExchanges(cases);
  ASSERT_TRUE(failures.is_array()) << "the checker did not run";
  std::map<size_t, std::string> by_case;
  // One exchange can have several failures, and their texts are joined. A failure without an index
  // is filed under 99, so it is not taken for one of the cases 0 to 6.
  for (const auto& f : failures) by_case[f.value("index", size_t{99})] += f.value("error", std::string()) + "; ";
  // Each expectation looks for a word naming the reason, since a report for the wrong reason would
  // prove little. Case 4 differs from the valid case 6 only in sending T_colour instead of
  // User_tokey, and case 5 is a 503 without its Retry-After header.
  EXPECT_NE(by_case[0].find("Data"), std::string::npos) << by_case[0];
  EXPECT_NE(by_case[1].find("x-outcomes"), std::string::npos) << by_case[1];
  EXPECT_NE(by_case[2].find("status 418"), std::string::npos) << by_case[2];
  EXPECT_NE(by_case[3].find("media type"), std::string::npos) << by_case[3];
  EXPECT_NE(by_case[4].find("T_colour"), std::string::npos) << by_case[4];
  EXPECT_NE(by_case[5].find("Retry-After"), std::string::npos) << by_case[5];
  EXPECT_EQ(by_case.count(6), 0u) << by_case[6];  // a valid exchange passes
}

TEST(Description, NamesTheSameRoutesAsTheServer) {
  const util::Json& doc = Doc();
  ASSERT_TRUE(doc.is_object()) << "docs/openapi.yaml does not parse as YAML";
  const std::set<std::string> bound = BoundRoutes();
  std::set<std::string> described;
  for (auto p = doc["paths"].begin(); p != doc["paths"].end(); ++p) described.insert(p.key());
  // The sets are compared in both directions, one path at a time, so a failure names the path that
  // is missing and the side it is missing from.
  for (const auto& r : bound) EXPECT_TRUE(described.count(r)) << "bound but not described: " << r;
  for (const auto& r : described) EXPECT_TRUE(bound.count(r)) << "described but not bound: " << r;
}

// Each route has GET and POST with the same outcomes; each operation states its security; every
// reference resolves; operation ids are unique.
TEST(Description, DocumentStructure) {
  const util::Json& doc = Doc();
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.value("openapi", ""), "3.1.0");
  ASSERT_TRUE(doc["info"].is_object());
  EXPECT_TRUE(doc["info"]["license"].is_object());
  ASSERT_TRUE(doc["paths"].is_object());
  // Accepts a three-digit status from 100 to 599, a class such as 4XX, or "default". 600 and a
  // lower-case 4xx do not match.
  const std::regex status_key(R"([1-5]([0-9][0-9]|XX)|default)");
  std::set<std::string> op_ids;
  for (auto p = doc["paths"].begin(); p != doc["paths"].end(); ++p) {
    SCOPED_TRACE(p.key());
    // Has to be an assertion: the lines below index both methods, which requires that they exist.
    ASSERT_TRUE(p->contains("get") && p->contains("post"));
    // Routes without an envelope have no x-outcomes; the default null on both sides then compares
    // equal.
    EXPECT_EQ((*p)["get"].value("x-outcomes", util::Json()), (*p)["post"].value("x-outcomes", util::Json()));
    EXPECT_EQ((*p)["get"]["responses"], (*p)["post"]["responses"]);
    for (const char* m : {"get", "post"}) {
      const util::Json& op = (*p)[m];
      // The set spans both methods of all paths, so the GET and the POST of one route need
      // different ids too.
      EXPECT_TRUE(op_ids.insert(op.value("operationId", "")).second) << "operationId missing or used twice";
      ASSERT_TRUE(op["security"].is_array()) << m << ": no security stated";
      const std::string check = op.value("x-token-check", "none");
      // In OpenAPI an empty security list states that an operation needs no credentials. It has to
      // be empty exactly when the route declares no token check.
      EXPECT_EQ(op["security"].empty(), check == "none") << m;
      // A token check that cannot reach the token store answers the transport's 503.
      if (check != "none") {
        EXPECT_TRUE(op["responses"].contains("503")) << m << ": token check without its 503";
      }
      for (auto r = op["responses"].begin(); r != op["responses"].end(); ++r)
        EXPECT_TRUE(std::regex_match(r.key(), status_key)) << r.key();
    }
  }
  std::vector<std::string> refs;
  CollectRefs(doc, refs);
  // Resolve knows references within the document only, so one into another file is reported as
  // dangling as well.
  for (const auto& r : refs) EXPECT_NE(Resolve(doc, r), nullptr) << "dangling $ref " << r;
}

// Whether a catalogue entry stands for (code, msg): the same pair, or for a pattern the code in
// its range and msg with an ASCII identifier in place of "<name>".
bool Covers(const http::outcome::Entry& e, int code, const std::string& msg) {
  if (code < e.first_code || code > e.last_code) return false;
  if (!e.pattern) return msg == e.msg;
  // For a pattern "<name> 错误!" the prefix is empty and the suffix is " 错误!". The message "T_min
  // 错误!" then leaves "T_min" as the part to test as an identifier.
  const std::string text = e.msg;
  const size_t at = text.find("<name>");
  if (at == std::string::npos) return false;
  const std::string prefix = text.substr(0, at), suffix = text.substr(at + 6);
  // The message has to be longer than prefix and suffix together, so that at least one character
  // is left for the name. The same test keeps the length subtractions here and in the last line
  // from wrapping below zero.
  if (msg.size() <= prefix.size() + suffix.size() || msg.compare(0, prefix.size(), prefix) != 0 ||
      msg.compare(msg.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  // Only ASCII letters, digits and underscores pass, and not a digit first, so "温度 错误!" is not
  // covered.
  static const std::regex identifier("[A-Za-z_][A-Za-z0-9_]*");
  return std::regex_match(msg.substr(prefix.size(), msg.size() - prefix.size() - suffix.size()), identifier);
}

// The catalogue and the description agree: every outcome a JSON route lists is an entry of
// http::outcome::All() (a parameterised one by its pattern), every entry is listed by at least one
// route, and a route with a token check lists the failed check.
TEST(Description, OutcomesAreTheCatalogue) {
  const util::Json& doc = Doc();
  ASSERT_TRUE(doc.is_object());
  const auto& all = http::outcome::All();
  std::vector<int> listed(all.size(), 0);
  // The total is compared with a fixed number at the end, which has to be adjusted whenever a
  // route with an envelope is added or removed.
  int json_routes = 0;
  for (auto p = doc["paths"].begin(); p != doc["paths"].end(); ++p) {
    SCOPED_TRACE(p.key());
    // Reading POST alone is enough, because DocumentStructure requires GET to list the same
    // outcomes.
    const util::Json& op = (*p)["post"];
    if (!op.contains("x-outcomes")) continue;
    ++json_routes;
    bool has_302 = false, has_200 = false;
    for (const auto& o : op["x-outcomes"]) {
      const int code = o.value("Code", -1);
      const std::string msg = o.value("Msg", "");
      bool known = false;
      // The search does not stop at the first match: an outcome covered by both a fixed entry and
      // a pattern counts as a listing of each.
      for (size_t i = 0; i < all.size(); ++i) {
        if (!Covers(all[i], code, msg)) continue;
        known = true;
        ++listed[i];
      }
      EXPECT_TRUE(known) << code << " " << msg << ": not in the catalogue";
      has_302 |= code == 302;
      has_200 |= code == 200;
    }
    EXPECT_TRUE(has_200);
    // Holds in both directions: a route with a token check must list 302, and one without must
    // not.
    EXPECT_EQ(has_302, op.value("x-token-check", "none") != "none");
  }
  for (size_t i = 0; i < all.size(); ++i) EXPECT_GT(listed[i], 0) << all[i].name << ": listed by no route";
  // Every route of the table but the two HTML pages, the console and the plain operations routes.
  EXPECT_EQ(json_routes, 79);
}

// The catalogue names each (Code, Msg) once, and its builders answer the texts it lists.
TEST(Description, CatalogueEntriesAreDistinct) {
  std::set<std::pair<int, std::string>> pairs;
  std::set<std::string> names;
  for (const auto& e : http::outcome::All()) {
    // An entry with a range of codes adds one pair for each code. Patterns are compared by their
    // raw text, with "<name>" in it.
    for (int code = e.first_code; code <= e.last_code; ++code)
      EXPECT_TRUE(pairs.insert({code, e.msg}).second) << code << " " << e.msg;
    // Names must be unique because the lookup below returns the first entry with a given name.
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
  }
  const auto& all = http::outcome::All();
  const auto entry = [&](const char* name) {
    for (const auto& e : all)
      if (std::string(e.name) == name) return e;
    // An unknown name is reported as a failure, and the first entry stands in for it so that the
    // remaining checks still run.
    ADD_FAILURE() << name;
    return all.front();
  };
  const http::Reply wrong = http::outcome::Wrong("T_min");
  EXPECT_TRUE(Covers(entry("Wrong"), wrong.Code, wrong.Msg)) << wrong.Msg;
  EXPECT_EQ(wrong.Msg, "T_min 错误!");
  // The message is just the suffix with no name before it; the next one has a name outside ASCII.
  // A pattern must accept neither.
  EXPECT_FALSE(Covers(entry("Wrong"), 202, " 错误!"));
  EXPECT_FALSE(Covers(entry("Wrong"), 202, "温度 错误!"));
  // Goes through the whole range, so both ends of it are covered by the entry. The cause given to
  // the builder has to come back in Data, not in Msg.
  for (int code = http::outcome::kPdfFailedFirst; code <= http::outcome::kPdfFailedLast; ++code) {
    const http::Reply pdf = http::outcome::PdfFailed(code, "cause");
    EXPECT_TRUE(Covers(entry("PdfFailed"), pdf.Code, pdf.Msg));
    EXPECT_EQ(pdf.Data, util::Json("cause"));
  }
}

TEST(Description, ServedTextIsTheFile) {
  // Read in binary mode for a comparison byte by byte. The other tests examine the file on disk,
  // and this one carries their results over to the text the service hands out.
  std::ifstream f(kDoc, std::ios::binary);
  std::ostringstream text;
  text << f.rdbuf();
  EXPECT_EQ(ops::OpenApiYaml(), text.str());
}

}  // namespace
