#include "logs/println.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "util/time.h"

namespace logs {
namespace {

std::shared_ptr<spdlog::logger>& Logger() {
  static std::shared_ptr<spdlog::logger> logger;
  return logger;
}
std::once_flag g_init_once;

}  // namespace

void Init(const std::string& file_path) {
  std::call_once(g_init_once, [&] {
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    try {
      const auto dir = std::filesystem::path(file_path).parent_path();
      if (!dir.empty()) std::filesystem::create_directories(dir);
      sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file_path));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "log file %s: %s\n", file_path.c_str(), e.what());
    }
    auto logger = std::make_shared<spdlog::logger>("logx", sinks.begin(), sinks.end());
    logger->set_pattern("%Y/%m/%d %H:%M:%S.%e [I] %v");
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    Logger() = logger;
  });
}

std::string EntryPrefix() { return util::Time::Now().Sql() + ">"; }

void Write(const std::string& entry) {
  if (auto& logger = Logger()) {
    logger->info(entry);
  } else {
    std::fprintf(stdout, "%s\n", entry.c_str());
    std::fflush(stdout);
  }
}

}  // namespace logs
