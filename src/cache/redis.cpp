/*
 * Runs commands on one Redis server over pooled blocking connections and, with sentinels set,
 * moves to a new primary after a failure. Command, Pipeline and SendArgv end in Send, which makes
 * one Exchange and a second if the first was lost and FollowPrimary reports a different primary.
 * Exchange borrows a connection with Take, writes the commands as one buffer, reads one reply for
 * each and returns the connection through Give. mu_ guards the idle list and is not held while
 * connecting or waiting for a reply; where ask_mu_ and mu_ are both held, ask_mu_ is taken first.
 */
#include "cache/redis.h"

#include <algorithm>
#include <charconv>

#include "logs/println.h"
#include "util/lock_briefly.h"

namespace cache {

// Idle connections kept for reuse: enough for every handler thread at once, so a busy server
// never reconnects (connect, AUTH, SELECT) per command.
constexpr size_t kMaxIdle = 256;
// Shortest time between two questions to the sentinels: while the primary is down and not yet
// replaced every command fails, and each failure would ask again.
constexpr std::chrono::milliseconds kAskInterval{100};
// Bound of one sentinel's connect and answer; a sentinel that does not answer is skipped.
constexpr std::chrono::milliseconds kSentinelTimeout{500};
namespace {

// Lets unique_ptr release hiredis replies on each return path; unique_ptr does not call it for
// null.
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

// tv_usec must stay below one million, hence the split: 2500 ms gives 2 s and 500000 us.
timeval ToTimeval(std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = t.count() / 1000;
  tv.tv_usec = (t.count() % 1000) * 1000;
  return tv;
}

// "host:port" split; a missing host is the loopback address and a missing or bad port fallback.
void SplitAddress(const std::string& address, std::string& host, int& port, int fallback) {
  // The last colon splits: "cache1:6380" gives cache1 and 6380, ":6380" gives the loopback host
  // and 6380.
  const auto colon = address.rfind(':');
  host = colon == std::string::npos ? address : address.substr(0, colon);
  if (host.empty()) host = "127.0.0.1";
  port = fallback;
  if (colon != std::string::npos) {
    int p = 0;
    const char* b = address.data() + colon + 1;
    const char* e = address.data() + address.size();
    // Text without a leading number, zero, a negative number or one too large for int leaves the
    // fallback in place.
    if (std::from_chars(b, e, p).ec == std::errc() && p > 0) port = p;
  }
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  // A text of blanks alone ends here, before the subtraction below could work on npos.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// rfind limited to position 0 is a prefix test that does not scan the rest of the text.
bool IsReadonly(const RedisReply& r) { return r.is_error() && r.str.rfind("READONLY", 0) == 0; }

}  // namespace

Sentinels ParseSentinels(const std::string& list, const std::string& master_name) {
  Sentinels s;
  s.master_name = Trim(master_name);
  size_t at = 0;
  // The bound is inclusive so that the item after the last comma is read. For "a:1, b:2" (8
  // characters) the first comma is at 3, the second pass takes " b:2" up to 8, and at becomes 9,
  // which ends the loop.
  while (at <= list.size()) {
    const auto comma = std::min(list.find(',', at), list.size());
    const std::string item = Trim(list.substr(at, comma - at));
    if (!item.empty()) s.addresses.push_back(item);
    at = comma + 1;
  }
  return s;
}

// Makes no connection; the first command does. follow_ is declared before sentinels_, so enabled()
// reads the argument before it is moved from; keep that order in the class.
Redis::Redis(std::string address, std::string password, int db, std::chrono::milliseconds timeout,
             Sentinels sentinels)
    : password_(std::move(password)),
      db_(db),
      timeout_(timeout),
      follow_(sentinels.enabled()),
      sentinels_(std::move(sentinels)) {
  // With a Sentinel set the primary stays unknown until the sentinels are first asked.
  if (!follow_) SplitAddress(address, primary_.host, primary_.port, 6379);
}

// Closes idle connections. One that is lent out is not in the list, so no call may be running when
// the object is destroyed.
Redis::~Redis() {
  for (redisContext* c : idle_) redisFree(c);
}

// Returns a connection that the caller must hand back through Give, or null with the cause in
// *error. A pooled one is returned at once; a new one must first pass AUTH, SELECT and, with
// sentinels set, the ROLE check.
redisContext* Redis::Take(std::string* error, Address* used) {
  {
    std::unique_lock lock(mu_, std::defer_lock);
    util::LockBriefly(lock);
    if (!idle_.empty()) {
      redisContext* c = idle_.back();
      idle_.pop_back();
      // Without sentinels *used stays empty here, which does no harm because Send reads it only
      // when follow_ is set.
      if (follow_) *used = Address{c->tcp.host ? c->tcp.host : "", c->tcp.port};
      return c;
    }
    *used = primary_;
  }
  // mu_ is released by now, as it must be: FollowPrimary locks it itself. Without sentinels the
  // host is not empty, since SplitAddress fills in the loopback address.
  if (used->host.empty()) {
    // Sentinels not asked yet, or none answered last time.
    if (!FollowPrimary(*used)) {
      // Also reported when another thread is asking at the moment or the last question is less
      // than kAskInterval old.
      if (error) *error = "no sentinel named the primary " + sentinels_.master_name;
      return nullptr;
    }
    std::lock_guard lock(mu_);
    *used = primary_;
  }
  const timeval tv = ToTimeval(timeout_);
  redisContext* c = redisConnectWithTimeout(used->host.c_str(), used->port, tv);
  // A failed connect still yields a context, with err set, which has to be freed; null means that
  // allocation failed. The error text lives in the context and is copied before redisFree.
  if (!c || c->err) {
    if (error) *error = c ? c->errstr : "cannot allocate redis context";
    if (c) redisFree(c);
    return nullptr;
  }
  // The connect timeout does not cover later reads and writes. Setting it before AUTH bounds the
  // setup commands too.
  redisSetTimeout(c, tv);
  // Sends one setup command. No reply means the connection failed and the cause is in the context;
  // an error reply carries its own text. Lengths are passed explicitly, so a password may contain
  // zero bytes.
  auto hello = [&](std::vector<const char*> argv, std::vector<size_t> lens) {
    std::unique_ptr<redisReply, ReplyFree> r(static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
    if (!r || r->type == REDIS_REPLY_ERROR) {
      if (error) *error = r ? std::string(r->str, r->len) : std::string(c->errstr);
      return false;
    }
    return true;
  };
  // AUTH goes first because a server that requires a password refuses SELECT and ROLE until then.
  if (!password_.empty() && !hello({"AUTH", password_.c_str()}, {4, password_.size()})) {
    redisFree(c);
    return nullptr;
  }
  // A new connection starts in database 0, so only another number needs a SELECT.
  if (db_ != 0) {
    const std::string n = std::to_string(db_);
    if (!hello({"SELECT", n.c_str()}, {6, n.size()})) {
      redisFree(c);
      return nullptr;
    }
  }
  if (follow_) {
    // The sentinels' answer may be stale for a moment around a fail-over: use only a primary.
    std::unique_ptr<redisReply, ReplyFree> role(static_cast<redisReply*>(redisCommand(c, "ROLE")));
    // ROLE answers with an array whose first element is the role's name. A missing or error reply
    // counts as not primary, and Exchange then reports the try as lost, so Send may ask the
    // sentinels.
    const bool primary = role && role->type == REDIS_REPLY_ARRAY && role->elements > 0 &&
                         role->element[0]->type == REDIS_REPLY_STRING &&
                         std::string(role->element[0]->str, role->element[0]->len) == "master";
    if (!primary) {
      if (error) {
        *error = used->host + ":" + std::to_string(used->port) + " is not the primary";
        if (role && role->type == REDIS_REPLY_ERROR) *error += " (" + std::string(role->str, role->len) + ")";
      }
      redisFree(c);
      return nullptr;
    }
  }
  return c;
}

// Takes ownership: the connection is pooled or freed, and the caller must not touch it afterwards.
void Redis::Give(redisContext* c, bool healthy) {
  if (!healthy) {
    redisFree(c);
    return;
  }
  std::unique_lock lock(mu_, std::defer_lock);
  util::LockBriefly(lock);
  // A connection to a primary that the sentinels have since replaced is not kept.
  const bool current = !follow_ ||
                       (c->tcp.host && c->tcp.port == primary_.port && primary_.host == c->tcp.host);
  // The cap limits idle connections, not those in use; a surplus one is closed on return.
  if (current && idle_.size() < kMaxIdle) {
    idle_.push_back(c);
  } else {
    redisFree(c);
  }
}

// An error answer from Redis is still a reply here, to be tested with is_error(). front() is valid
// because a successful send yields one reply for each command.
std::optional<RedisReply> Redis::Command(const std::vector<std::string>& args, std::string* error) {
  auto replies = SendVectors({&args}, error);
  if (!replies) return std::nullopt;
  return std::move(replies->front());
}

std::optional<std::vector<RedisReply>> Redis::Pipeline(const std::vector<std::vector<std::string>>& commands,
                                                       std::string* error) {
  std::vector<const std::vector<std::string>*> refs;
  refs.reserve(commands.size());
  for (const auto& c : commands) refs.push_back(&c);
  return SendVectors(refs, error);
}

std::optional<std::vector<RedisReply>> Redis::SendArgv(std::initializer_list<Argv> commands, std::string* error) {
  return Send(commands.begin(), commands.size(), error);
}

// Builds pointer and length arrays over the callers' strings without copying the text, so the
// strings must outlive the call.
std::optional<std::vector<RedisReply>> Redis::SendVectors(const std::vector<const std::vector<std::string>*>& commands,
                                                          std::string* error) {
  std::vector<std::vector<const char*>> argv(commands.size());
  std::vector<std::vector<size_t>> lens(commands.size());
  std::vector<Argv> forms;
  forms.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    for (const auto& a : *commands[i]) {
      argv[i].push_back(a.data());
      lens[i].push_back(a.size());
    }
    // The pointers are taken once the inner vectors are full, since a later push_back could move
    // their storage.
    forms.push_back({static_cast<int>(argv[i].size()), argv[i].data(), lens[i].data()});
  }
  return Send(forms.data(), forms.size(), error);
}

std::optional<std::vector<RedisReply>> Redis::Send(const Argv* commands, size_t count, std::string* error) {
  Address used;
  bool lost = false;
  auto replies = Exchange(commands, count, error, &used, &lost);
  // If no other primary is found, the first result stands, including replies that hold a READONLY
  // error.
  if (lost && follow_ && FollowPrimary(used)) {
    lost = false;
    replies = Exchange(commands, count, error, &used, &lost);
  }
  // Counted once even if both tries failed. After a successful second try *error may still hold
  // the first cause, so callers should test the result, not the text.
  if (!replies) failures_.fetch_add(1, std::memory_order_relaxed);
  return replies;
}

std::optional<std::vector<RedisReply>> Redis::Exchange(const Argv* commands, size_t count, std::string* error,
                                                       Address* used, bool* lost) {
  redisContext* c = Take(error, used);
  if (!c) {
    *lost = true;
    return std::nullopt;
  }
  auto failed = [&] {
    // Copied before Give, which frees the context that holds the text.
    if (error) *error = c->errstr;
    Give(c, false);  // replies may still be on their way: the connection is not reused
    *lost = true;
    return std::nullopt;
  };
  // The commands in Redis's wire form, written here in one piece: hiredis would format each one
  // through its own growing buffers.
  std::string wire;
  size_t size = 0;
  for (size_t i = 0; i < count; ++i) {
    // 16 spare bytes cover a count line, or an argument's length line and line ends. GET abc
    // reserves 16 + 19 + 19 = 54 bytes and needs 22.
    size += 16;
    for (int a = 0; a < commands[i].argc; ++a) size += commands[i].lens[a] + 16;
  }
  wire.reserve(size);
  // Room for the 20 digits of the largest 64-bit count, so to_chars cannot run out of space.
  char digits[24];
  const auto put_count = [&](char kind, size_t n) {
    wire += kind;
    wire.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
    wire += "\r\n";
  };
  for (size_t i = 0; i < count; ++i) {
    put_count('*', static_cast<size_t>(commands[i].argc));
    for (int a = 0; a < commands[i].argc; ++a) {
      put_count('$', commands[i].lens[a]);
      // Appended by length, so values may contain zero bytes or line ends.
      wire.append(commands[i].argv[a], commands[i].lens[a]);
      wire += "\r\n";
    }
  }
  // This only queues the bytes; the first redisGetReply sends them and then waits.
  if (redisAppendFormattedCommand(c, wire.data(), wire.size()) != REDIS_OK) return failed();
  std::vector<RedisReply> out(count);
  for (auto& reply : out) {
    void* raw = nullptr;
    // A failure part way discards the replies already read, although the server may have run some
    // of the commands.
    if (redisGetReply(c, &raw) != REDIS_OK || !raw) {
      if (raw) freeReplyObject(raw);
      return failed();
    }
    std::unique_ptr<redisReply, ReplyFree> r(static_cast<redisReply*>(raw));
    reply.type = r->type;
    reply.integer = r->integer;
    // str is null for integers, nil and arrays. Array elements are not copied, so an array reply
    // keeps just its type.
    if (r->str) reply.str.assign(r->str, r->len);
  }
  if (follow_ && std::any_of(out.begin(), out.end(), IsReadonly)) {
    // The server was demoted to a replica: this connection is of no further use.
    Give(c, false);
    *lost = true;
    // The replies go back together with *lost, so that Send has them if it does not retry.
    return out;
  }
  Give(c, true);
  return out;
}

bool Redis::FollowPrimary(const Address& failed) {
  // One caller asks; the others go on with what is known rather than queue behind a slow sentinel.
  std::unique_lock ask(ask_mu_, std::try_to_lock);
  if (!ask.owns_lock()) return false;
  {
    std::lock_guard lock(mu_);
    if (!(primary_ == failed)) return !primary_.host.empty();  // another caller has moved on
  }
  const auto now = std::chrono::steady_clock::now();
  // asked_ is needed because last_ask_ starts at the clock's epoch, which may be close to now.
  // After a question at 0 ms, a failure at 60 ms is turned away and one at 100 ms asks again.
  if (asked_ && now - last_ask_ < kAskInterval) return false;
  asked_ = true;
  last_ask_ = now;
  std::string why;
  const auto named = AskSentinels(&why);
  if (!named) {
    if (why != last_ask_error_) logs::Println("redis sentinels:", why);  // once per cause, not per command
    last_ask_error_ = why;
    return false;
  }
  // Cleared so that the same cause is logged again in a later outage.
  last_ask_error_.clear();
  std::vector<redisContext*> stale;
  {
    std::lock_guard lock(mu_);
    // The sentinels still name the failed server: a retry would gain nothing, and the pool is
    // kept.
    if (*named == primary_) return false;
    primary_ = *named;
    // Emptied under the same lock as the address change, so Take cannot hand out a connection to
    // the old server. Those lent out are closed by Give, whose address check fails.
    stale.swap(idle_);
  }
  for (redisContext* c : stale) redisFree(c);
  primary_changes_.fetch_add(1, std::memory_order_relaxed);
  logs::Println("redis primary", sentinels_.master_name, "is", named->host + ":" + std::to_string(named->port));
  return true;
}

// The caller must hold ask_mu_, because a success reorders the list.
std::optional<Redis::Address> Redis::AskSentinels(std::string* error) {
  const timeval tv = ToTimeval(std::min(timeout_, kSentinelTimeout));
  const char* argv[] = {"SENTINEL", "get-master-addr-by-name", sentinels_.master_name.c_str()};
  // Byte lengths of the two fixed words; change them together with the texts above.
  const size_t lens[] = {8, 23, sentinels_.master_name.size()};
  std::string causes;
  // A reference, so the new order lasts: when C of A, B, C answers, the list becomes C, A, B.
  auto& list = sentinels_.addresses;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string host;
    int port = 0;
    SplitAddress(list[i], host, port, 26379);
    std::unique_ptr<redisContext, decltype(&redisFree)> c(redisConnectWithTimeout(host.c_str(), port, tv), &redisFree);
    std::string cause;
    if (!c || c->err) {
      cause = c ? c->errstr : "cannot allocate redis context";
    } else {
      redisSetTimeout(c.get(), tv);
      std::unique_ptr<redisReply, ReplyFree> r(static_cast<redisReply*>(redisCommandArgv(c.get(), 3, argv, lens)));
      if (!r) {
        cause = c->errstr;
      } else if (r->type == REDIS_REPLY_ARRAY && r->elements == 2 && r->element[0]->type == REDIS_REPLY_STRING &&
                 r->element[1]->type == REDIS_REPLY_STRING) {
        Address a{std::string(r->element[0]->str, r->element[0]->len), 0};
        const std::string p(r->element[1]->str, r->element[1]->len);
        // The port arrives as text. An unusable address does not end the search; the next sentinel
        // is asked.
        if (std::from_chars(p.data(), p.data() + p.size(), a.port).ec == std::errc() && a.port > 0 && !a.host.empty()) {
          // Clients ask the sentinel that answered first next time.
          std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i), list.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          return a;
        }
        cause = "bad address " + a.host + ":" + p;
      } else if (r->type == REDIS_REPLY_ERROR) {
        cause = std::string(r->str, r->len);
      } else {
        cause = "does not know " + sentinels_.master_name;
      }
    }
    causes += (causes.empty() ? "" : "; ") + list[i] + ": " + cause;
  }
  if (error) *error = causes.empty() ? "no sentinels" : causes;
  return std::nullopt;
}

}  // namespace cache
