// The program's logger and the console streams: the log file rotates by size, and buffered lines
// reach the console and the file on every way out of a healthy process. Each case runs in a child
// process, since the logger is made once per process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "logs/println.h"

namespace {

namespace fs = std::filesystem;

fs::path ScratchDir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("kem_logs_" + name + "_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(LogFile, RotatesBySizeAndKeepsTheNewestFiles) {
  const fs::path dir = ScratchDir("rotate");
  const fs::path file = dir / "Mqtt" / "Mqtt.log";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    logs::Init(file.string(), logs::FileLimits{2048, 3});
    for (int i = 0; i < 300; ++i) logs::Println("entry", i);
    logs::Flush();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_FALSE(fs::exists(dir / "Mqtt" / "Mqtt.3.log"));
  const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \[I\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d>\[entry (\d+)\])");
  int last = -1;
  // Oldest first: Mqtt.2.log, Mqtt.1.log, Mqtt.log; entries continue across the files.
  for (const char* name : {"Mqtt.2.log", "Mqtt.1.log", "Mqtt.log"}) {
    SCOPED_TRACE(name);
    const fs::path p = dir / "Mqtt" / name;
    ASSERT_TRUE(fs::exists(p));
    EXPECT_LE(fs::file_size(p), 2048u);
    std::istringstream text(ReadFile(p));
    int lines = 0;
    for (std::string l; std::getline(text, l); ++lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line)) << l;
      const int n = std::stoi(m[1]);
      if (last >= 0) {
        EXPECT_EQ(n, last + 1);
      }
      last = n;
    }
    EXPECT_GT(lines, 0);
  }
  EXPECT_EQ(last, 299);
  fs::remove_all(dir);
}

// A logger entry, a standard-output line and a standard-error line, all written while buffered,
// are out by the time the process is gone: after a normal exit and after SIGTERM or SIGINT (which
// still end the process as the signal does).
TEST(Console, BufferedLinesAreWrittenOnEveryWayOut) {
  enum class Way { Exit, Term, Int };
  for (const Way way : {Way::Exit, Way::Term, Way::Int}) {
    SCOPED_TRACE(static_cast<int>(way));
    const fs::path dir = ScratchDir("exit");
    const fs::path file = dir / "Mqtt.log";
    int out[2], err[2], ready[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      close(out[0]);
      close(err[0]);
      close(ready[0]);
      logs::BufferConsole();
      logs::Init(file.string());
      logs::Println("entry", 1, true);
      std::printf("plain line\n");
      std::fprintf(stderr, "trace line\n");
      const char go = 'g';
      if (write(ready[1], &go, 1) != 1) _exit(3);
      if (way == Way::Exit) std::exit(0);
      for (;;) pause();
    }
    close(out[1]);
    close(err[1]);
    close(ready[1]);
    char go = 0;
    ASSERT_EQ(read(ready[0], &go, 1), 1);
    if (way == Way::Term) kill(pid, SIGTERM);
    if (way == Way::Int) kill(pid, SIGINT);
    const std::string stdout_text = ReadAll(out[0]);
    const std::string stderr_text = ReadAll(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(out[0]);
    close(err[0]);
    close(ready[0]);
    if (way == Way::Exit) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), way == Way::Term ? SIGTERM : SIGINT);
    }
    const std::regex entry(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \[I\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d>\[entry 1 true\]\n)");
    EXPECT_TRUE(std::regex_search(stdout_text, entry)) << stdout_text;
    EXPECT_NE(stdout_text.find("plain line\n"), std::string::npos) << stdout_text;
    EXPECT_EQ(stderr_text, "trace line\n");
    EXPECT_TRUE(std::regex_match(ReadFile(file), entry)) << ReadFile(file);
    fs::remove_all(dir);
  }
}

// Echo and Trace write exactly the bytes given, in call order with the logger's entries, and
// nothing of theirs reaches the log file.
TEST(Console, EchoAndTraceWriteTheirBytesAsGiven) {
  const fs::path dir = ScratchDir("echo");
  const fs::path file = dir / "Mqtt.log";
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  const std::string with_nul("a\0b\n", 4);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    logs::BufferConsole();
    logs::Echo("before init\n");
    logs::Init(file.string());
    logs::Echo("申请 TOKEY 重复！重新生成。");  // no newline of its own
    logs::Println("entry");
    logs::Echo(with_nul);
    logs::Echo("");
    logs::Echo("last\n");
    logs::Trace("trace 1\n");
    logs::Trace("");
    logs::Trace("trace 2");
    std::exit(0);
  }
  close(out[1]);
  close(err[1]);
  const std::string stdout_text = ReadAll(out[0]);
  const std::string stderr_text = ReadAll(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(out[0]);
  close(err[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::string head = "before init\n申请 TOKEY 重复！重新生成。";
  const std::string tail = with_nul + "last\n";
  ASSERT_GT(stdout_text.size(), head.size() + tail.size()) << stdout_text;
  EXPECT_EQ(stdout_text.substr(0, head.size()), head);
  EXPECT_EQ(stdout_text.substr(stdout_text.size() - tail.size()), tail);
  const std::string entry = stdout_text.substr(head.size(), stdout_text.size() - head.size() - tail.size());
  const std::regex entry_line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \[I\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d>\[entry\]\n)");
  EXPECT_TRUE(std::regex_match(entry, entry_line)) << entry;
  EXPECT_EQ(stderr_text, "trace 1\ntrace 2");
  EXPECT_TRUE(std::regex_match(ReadFile(file), entry_line)) << ReadFile(file);
  fs::remove_all(dir);
}

// EchoNow writes the standard output out at once, even with no flusher running yet.
TEST(Console, EchoNowIsOutBeforeItReturns) {
  int out[2], ready[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(ready[0]);
    logs::BufferConsole();
    logs::Echo("buffered ");
    logs::EchoNow("now\n");
    const char go = 'g';
    if (write(ready[1], &go, 1) != 1) _exit(3);
    for (;;) pause();
  }
  close(out[1]);
  close(ready[1]);
  char go = 0;
  ASSERT_EQ(read(ready[0], &go, 1), 1);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string got(64, '\0');
  const ssize_t n = read(out[0], got.data(), got.size());
  got.resize(n > 0 ? static_cast<size_t>(n) : 0);
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(out[0]);
  close(ready[0]);
  EXPECT_EQ(got, "buffered now\n");
}

}  // namespace
