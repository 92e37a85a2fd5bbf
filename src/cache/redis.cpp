#include "cache/redis.h"

#include <charconv>

namespace cache {

// Idle connections kept for reuse: enough for every handler thread at once, so a busy server
// never reconnects (connect, AUTH, SELECT) per command.
constexpr size_t kMaxIdle = 256;
namespace {

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

}  // namespace

Redis::Redis(std::string address, std::string password, int db, std::chrono::milliseconds timeout)
    : password_(std::move(password)), db_(db), timeout_(timeout) {
  const auto colon = address.rfind(':');
  host_ = colon == std::string::npos ? address : address.substr(0, colon);
  if (host_.empty()) host_ = "127.0.0.1";
  if (colon != std::string::npos) {
    int p = 0;
    const char* b = address.data() + colon + 1;
    const char* e = address.data() + address.size();
    if (std::from_chars(b, e, p).ec == std::errc() && p > 0) port_ = p;
  }
}

Redis::~Redis() {
  for (redisContext* c : idle_) redisFree(c);
}

redisContext* Redis::Take(std::string* error) {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      redisContext* c = idle_.back();
      idle_.pop_back();
      return c;
    }
  }
  timeval tv{};
  tv.tv_sec = timeout_.count() / 1000;
  tv.tv_usec = (timeout_.count() % 1000) * 1000;
  redisContext* c = redisConnectWithTimeout(host_.c_str(), port_, tv);
  if (!c || c->err) {
    if (error) *error = c ? c->errstr : "cannot allocate redis context";
    if (c) redisFree(c);
    return nullptr;
  }
  redisSetTimeout(c, tv);
  auto hello = [&](std::vector<const char*> argv, std::vector<size_t> lens) {
    std::unique_ptr<redisReply, ReplyFree> r(static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
    if (!r || r->type == REDIS_REPLY_ERROR) {
      if (error) *error = r ? std::string(r->str, r->len) : std::string(c->errstr);
      return false;
    }
    return true;
  };
  if (!password_.empty() && !hello({"AUTH", password_.c_str()}, {4, password_.size()})) {
    redisFree(c);
    return nullptr;
  }
  if (db_ != 0) {
    const std::string n = std::to_string(db_);
    if (!hello({"SELECT", n.c_str()}, {6, n.size()})) {
      redisFree(c);
      return nullptr;
    }
  }
  return c;
}

void Redis::Give(redisContext* c, bool healthy) {
  if (!healthy) {
    redisFree(c);
    return;
  }
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) {
    idle_.push_back(c);
  } else {
    redisFree(c);
  }
}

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
    forms.push_back({static_cast<int>(argv[i].size()), argv[i].data(), lens[i].data()});
  }
  return Send(forms.data(), forms.size(), error);
}

std::optional<std::vector<RedisReply>> Redis::Send(const Argv* commands, size_t count, std::string* error) {
  redisContext* c = Take(error);
  if (!c) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  auto failed = [&] {
    if (error) *error = c->errstr;
    Give(c, false);  // replies may still be on their way: the connection is not reused
    failures_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  };
  for (size_t i = 0; i < count; ++i) {
    // hiredis takes non-const pointers to the texts but does not change them.
    if (redisAppendCommandArgv(c, commands[i].argc, const_cast<const char**>(commands[i].argv), commands[i].lens) !=
        REDIS_OK)
      return failed();
  }
  std::vector<RedisReply> out(count);
  for (auto& reply : out) {
    void* raw = nullptr;
    if (redisGetReply(c, &raw) != REDIS_OK || !raw) {
      if (raw) freeReplyObject(raw);
      return failed();
    }
    std::unique_ptr<redisReply, ReplyFree> r(static_cast<redisReply*>(raw));
    reply.type = r->type;
    reply.integer = r->integer;
    if (r->str) reply.str.assign(r->str, r->len);
  }
  Give(c, true);
  return out;
}

}  // namespace cache
