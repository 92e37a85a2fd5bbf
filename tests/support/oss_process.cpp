/*
 * Runs the store binary as a child and learns its address from the first line it prints. The
 * constructor checks the binary, spawns it with its stdout on a pipe and reads that line; a step
 * that fails leaves its reason in error_.
 */
#include "support/oss_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace testenv {

OssLocalProcess::OssLocalProcess(const std::filesystem::path& data_dir, const std::string& access_key,
                                 const std::string& secret_key, const std::string& bucket) {
  const std::string binary = KEM_BINARY_DIR "/oss_local";
  if (!std::filesystem::exists(binary)) {
    error_ = "oss_local is not built at " + binary;
    return;
  }
  int out[2];
  if (pipe(out) != 0) {
    error_ = "cannot make a pipe for oss_local";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {binary,       "--port",     "0",        "--data",
                                   data_dir.string(), "--access-key", access_key, "--secret-key",
                                   secret_key,   "--bucket",   bucket};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, a child that dies silently gives fgets an end of file
  // instead of an endless wait.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    pid_ = -1;
    error_ = "cannot start oss_local";
    return;
  }
  stdout_ = fdopen(out[0], "r");
  char line[256] = {0};
  // "oss_local listening on http://127.0.0.1:PORT"
  if (stdout_ && std::fgets(line, sizeof line, stdout_)) {
    const std::string text = line;
    const auto at = text.find("http://");
    if (at != std::string::npos) url_ = text.substr(at, text.find_last_not_of("\r\n") - at + 1);
  }
  if (url_.empty()) error_ = "oss_local did not report its address";
}

OssLocalProcess::~OssLocalProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Reaping the child leaves no zombie, and the pipe's read end stays open until it has exited.
    waitpid(pid_, nullptr, 0);
  }
  if (stdout_) std::fclose(stdout_);
}

}  // namespace testenv
