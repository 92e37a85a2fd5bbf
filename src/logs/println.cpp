#include "logs/println.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "util/time.h"

namespace logs {
namespace {

constexpr int kFlushIntervalMs = 500;
constexpr size_t kConsoleBufferBytes = 64 * 1024;

std::shared_ptr<spdlog::logger>& Logger() {
  static std::shared_ptr<spdlog::logger> logger;
  return logger;
}
std::once_flag g_init_once;

// The console output of the logger: the formatted line goes into the standard output's buffer;
// it reaches the terminal when the buffer fills or the flusher runs.
class BufferedStdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::fwrite(formatted.data(), 1, formatted.size(), stdout);
  }
  void flush_() override { std::fflush(stdout); }
};

// Written by the signal handler (only write(2), which is async-signal-safe), read by the flusher.
int g_wake_pipe[2] = {-1, -1};

extern "C" void OnStopSignal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  const int saved = errno;
  [[maybe_unused]] const ssize_t n = write(g_wake_pipe[1], &b, 1);
  errno = saved;
}

// Installs the stop handler for a signal that nobody handles yet. A serving layer that installs
// its own handler later replaces this one and flushes through the normal exit instead.
void CatchIfDefault(int sig) {
  struct sigaction old {};
  if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

// Flushes every kFlushIntervalMs. A stop signal caught by OnStopSignal flushes at once and then
// ends the process the way the signal would have (default action, same signal).
class Flusher {
 public:
  Flusher() {
    if (pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    thread_ = std::thread([this] { Run(); });
    CatchIfDefault(SIGTERM);
    CatchIfDefault(SIGINT);
  }
  ~Flusher() {
    if (!thread_.joinable()) return;
    stop_ = true;
    const unsigned char b = 0;
    [[maybe_unused]] const ssize_t n = write(g_wake_pipe[1], &b, 1);
    thread_.join();
    Flush();
  }

 private:
  void Run() {
    for (;;) {
      pollfd p{g_wake_pipe[0], POLLIN, 0};
      const int ready = poll(&p, 1, kFlushIntervalMs);
      int sig = 0;
      if (ready > 0) {
        unsigned char b = 0;
        while (read(g_wake_pipe[0], &b, 1) == 1)
          if (b != 0) sig = b;
      }
      if (stop_) return;
      Flush();
      if (sig != 0) {
        signal(sig, SIG_DFL);
        raise(sig);
      }
    }
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace

void BufferConsole() {
  std::setvbuf(stdout, nullptr, _IOFBF, kConsoleBufferBytes);
  std::setvbuf(stderr, nullptr, _IOFBF, kConsoleBufferBytes);
}

void Init(const std::string& file_path, const FileLimits& limits) {
  std::call_once(g_init_once, [&] {
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<BufferedStdoutSink>());
    try {
      const auto dir = std::filesystem::path(file_path).parent_path();
      if (!dir.empty()) std::filesystem::create_directories(dir);
      // spdlog counts the rotated copies beside the current file.
      const size_t copies = limits.max_files > 0 ? limits.max_files - 1 : 0;
      const size_t bytes = limits.max_file_bytes > 0 ? limits.max_file_bytes : FileLimits{}.max_file_bytes;
      sinks.push_back(
          std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file_path, bytes, copies, false));
    } catch (const std::exception& e) {
      Trace("log file " + std::string(file_path.c_str()) + ": " + e.what() + "\n");
    }
    auto logger = std::make_shared<spdlog::logger>("logx", sinks.begin(), sinks.end());
    logger->set_pattern("%Y/%m/%d %H:%M:%S.%e [I] %v");
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::off);
    Logger() = logger;
    // Constructed after the logger, so destroyed (joined, with a last flush) before it at exit.
    static Flusher flusher;
  });
}

void Flush() {
  if (auto& logger = Logger()) logger->flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

std::string EntryPrefix() { return util::Time::Now().Sql() + ">"; }

void Write(const std::string& entry) {
  if (auto& logger = Logger()) {
    logger->info(entry);
  } else {
    std::fprintf(stdout, "%s\n", entry.c_str());  // start-up only: no flusher runs yet
    std::fflush(stdout);
  }
}

void Echo(std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
}

void EchoNow(std::string_view text) {
  Echo(text);
  std::fflush(stdout);
}

void Trace(std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace logs
