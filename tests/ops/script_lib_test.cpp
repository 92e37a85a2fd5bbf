// scripts/lib.sh, the helpers of the set-up and test scripts: each case runs a small bash script
// (under set -euo pipefail, as the scripts run) that sources it from a temporary directory.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing output looks the same as an
// empty one.
std::string ReadFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

class ScriptLib : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; the removal below clears
    // what an earlier process with the same id left.
    dir_ = fs::temp_directory_path() / ("kem_script_lib_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes body as dir_/name after the lines every script starts with, runs it with bash from
  // the file system root (so that nothing depends on the working directory) and collects its
  // exit status and both outputs. A script still running after 30 s is stopped (status 124).
  Outcome Bash(const std::string& body, const std::string& name = "probe.sh") {
    const fs::path script = dir_ / name;
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before bash starts.
    std::ofstream(script) << "set -euo pipefail\n. '" << KEM_SOURCE_DIR << "/scripts/lib.sh'\n" << body << "\n";
    const std::string cmd = "cd / && timeout 30 bash '" + script.string() + "' >'" + (dir_ / "out").string() + "' 2>'" +
                            (dir_ / "err").string() + "'";
    Outcome r;
    const int st = std::system(cmd.c_str());
    // A shell ended by a signal has no exit status and is reported as -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = ReadFile(dir_ / "out");
    r.err = ReadFile(dir_ / "err");
    return r;
  }

  fs::path dir_;
};

TEST_F(ScriptLib, MessagesCarryTheScriptsNameAndDieEndsIt) {
  // The doubled space checks that say keeps its argument as it is. The prefix is the file name
  // without ".sh", say writes to standard output, warn and die to standard error, and die ends the
  // script with status 1 before the last command.
  Outcome r = Bash("say hello \"two  words\"\nwarn careful\ndie \"no way\"\nsay unreachable", "write-conf.sh");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "write-conf: hello two  words\n");
  EXPECT_EQ(r.err, "write-conf: careful\nwrite-conf: error: no way\n");

  // ROOT is the repository whatever the working directory; scripts without ".sh" keep their name.
  r = Bash("echo \"$ROOT\"; say ok", "run");
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string root, said;
  std::getline(lines, root);
  std::getline(lines, said);
  ASSERT_TRUE(fs::path(root).is_absolute()) << root;
  // Both sides are resolved, since either path may go through a symbolic link.
  EXPECT_EQ(fs::canonical(root), fs::canonical(KEM_SOURCE_DIR));
  EXPECT_EQ(said, "run: ok");
}

TEST_F(ScriptLib, SecretsAreStableHexFilesOnlyRootReads) {
  // wc -c counts each byte, so 32 and 40 also show that random_hex ends without a newline: two
  // digits per byte, for 16 bytes by default and for the 20 asked for.
  Outcome r = Bash(
      "random_hex | wc -c; random_hex 20 | wc -c\n"
      "f=" + (dir_ / "pass").string() + "\n"
      "a=$(secret \"$f\"); b=$(secret \"$f\")\n"
      "echo \"$a\"; echo \"$b\"; stat -c %a \"$f\"\n"
      // A secret written by hand is kept, and made private.
      "echo handmade >\"$f\"; chmod 644 \"$f\"; echo \"[$(secret \"$f\")]\"; stat -c %a \"$f\"");
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string len16, len20, a, b, mode, handmade, mode2;
  std::getline(lines, len16);
  std::getline(lines, len20);
  std::getline(lines, a);
  std::getline(lines, b);
  std::getline(lines, mode);
  std::getline(lines, handmade);
  std::getline(lines, mode2);
  EXPECT_EQ(len16, "32");
  EXPECT_EQ(len20, "40");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_EQ(a, b) << "a second call must reuse the stored secret";
  EXPECT_EQ(mode, "600");
  EXPECT_EQ(handmade, "[handmade]");
  EXPECT_EQ(mode2, "600");
}

TEST_F(ScriptLib, ConfValueReadsTheFirstExactKey) {
  // The first two lines must not match HTTPPort: a comment and a longer key. The third has blanks,
  // a tab and a carriage return to trim, the fourth is a repeat that loses, and the last has a
  // second "=" that belongs to the value.
  std::ofstream(dir_ / "app.conf") << "# HTTPPort = 1\n"
                                      "HTTPPortTLS = 2\n"
                                      "  HTTPPort\t=  8120  \r\n"
                                      "HTTPPort = 9999\n"
                                      "Qiniu_SecretKey=a = b\n";
  // The brackets in the output make leftover blanks or a carriage return visible.
  Outcome r = Bash("f=" + (dir_ / "app.conf").string() +
               "\nfor k in HTTPPort Qiniu_SecretKey HTTPPortTLS Missing; do echo \"[$(conf_value \"$f\" $k)]\"; done\n"
               // A plain assignment keeps going under set -e when the key is missing.
               "v=$(conf_value \"$f\" Missing); echo \"after [$v]\"");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[8120]\n[a = b]\n[2]\n[]\nafter []\n");
}

TEST_F(ScriptLib, PidAliveNamesOnlyTheLiveProcessItExpects) {
  // pid_alive takes a pid file or a number, and optionally a text the process must match. "||
  // true" keeps set -e from ending the script on the status of a killed process, and wait reaps it
  // so that the pid is really gone.
  Outcome r = Bash(
      "sleep 30 & p=$!\n"
      "f=" + (dir_ / "x.pid").string() + "\n"
      "echo \"$p\" >\"$f\"\n"
      "[ \"$(pid_alive \"$f\")\" = \"$p\" ] && echo file\n"
      "[ \"$(pid_alive \"$f\" 'sleep 30')\" = \"$p\" ] && echo text\n"
      "[ \"$(pid_alive \"$p\" sleep)\" = \"$p\" ] && echo number\n"
      "pid_alive \"$f\" mariadbd || echo other-program\n"
      ": >\"$f\"; pid_alive \"$f\" || echo empty-file\n"
      "pid_alive \"$f.missing\" || echo missing-file\n"
      "pid_gone \"$p\" || echo not-gone\n"
      "kill \"$p\"; wait \"$p\" || true\n"
      "echo \"$p\" >\"$f\"; pid_alive \"$f\" || echo dead\n"
      "pid_gone \"$p\" && echo gone");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "file\ntext\nnumber\nother-program\nempty-file\nmissing-file\nnot-gone\ndead\ngone\n");
}

// Elapsed times are printed in milliseconds; the bounds leave room for a loaded machine.
TEST_F(ScriptLib, WaitUntilIsBoundedAndStopsAtTheFirstSuccess) {
  // ms drops the decimal point of EPOCHREALTIME, which leaves microseconds, and divides: 12.345678
  // becomes 12345678 and then 12345. die inside gives_up ends the whole script rather than
  // counting as one more failed try.
  Outcome r = Bash(
      "ms() { local t=${EPOCHREALTIME//[!0-9]/}; echo $((t / 1000)); }\n"
      "n=0; third() { n=$((n + 1)); [ \"$n\" -ge 3 ]; }\n"
      "wait_until 10 0.05 third && echo \"tries $n\"\n"
      "t=$(ms); wait_until 0.6 0.1 false || echo \"timeout $(($(ms) - t))\"\n"
      "n=0; once() { n=$((n + 1)); false; }; wait_until 0 1 once || echo \"zero $n\"\n"
      "gives_up() { die \"it exited\"; }\n"
      "wait_until 10 0.1 gives_up; echo unreachable");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "probe: error: it exited\n");
  std::istringstream lines(r.out);
  std::string tries, timeout, zero, rest;
  std::getline(lines, tries);
  std::getline(lines, timeout);
  std::getline(lines, zero);
  EXPECT_EQ(tries, "tries 3");
  ASSERT_EQ(timeout.rfind("timeout ", 0), 0u) << r.out;
  const int ms = std::stoi(timeout.substr(8));
  EXPECT_GE(ms, 600);
  EXPECT_LT(ms, 3000);
  EXPECT_EQ(zero, "zero 1") << "the command runs once even without time to wait";
  // No further line may follow, "unreachable" least of all, which shows that die stopped the
  // script.
  EXPECT_FALSE(std::getline(lines, rest)) << rest;
}

TEST_F(ScriptLib, StopPidEscalatesToKill) {
  // The 0.2 s pause lets the second process set its trap; a TERM that came earlier would end it
  // and the forced kill would not be tested.
  Outcome r = Bash(
      "ms() { local t=${EPOCHREALTIME//[!0-9]/}; echo $((t / 1000)); }\n"
      "sleep 30 & p=$!\n"
      "t=$(ms); stop_pid \"$p\" 5 && echo \"term $(($(ms) - t))\"\n"
      // A process that ignores TERM is killed once the first wait is over.
      "bash -c 'trap \"\" TERM; while :; do sleep 0.05; done' & q=$!\n"
      "sleep 0.2; t=$(ms); stop_pid \"$q\" 0.5 2 && echo \"kill $(($(ms) - t))\"\n"
      "pid_gone \"$q\" && echo gone\n"
      "stop_pid \"$p\" 1 && echo already-gone");
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string term, kill, gone, already;
  std::getline(lines, term);
  std::getline(lines, kill);
  std::getline(lines, gone);
  std::getline(lines, already);
  ASSERT_EQ(term.rfind("term ", 0), 0u) << r.out;
  EXPECT_LT(std::stoi(term.substr(5)), 2000) << "sleep ends on TERM: no wait for the full 5 s";
  ASSERT_EQ(kill.rfind("kill ", 0), 0u) << r.out;
  // The process cannot end before the first wait of 0.5 s is over.
  EXPECT_GE(std::stoi(kill.substr(5)), 500);
  EXPECT_LT(std::stoi(kill.substr(5)), 3000);
  EXPECT_EQ(gone, "gone");
  EXPECT_EQ(already, "already-gone");
}

TEST_F(ScriptLib, PortOpenSeesAListener) {
  // Binding port 0 lets the kernel choose a free port, and that first socket is closed when Python
  // exits, so "open-before" must not appear. The listener needs time to start, hence wait_until,
  // and its end is awaited before the port is tried again.
  Outcome r = Bash(
      "port=$(python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])')\n"
      "port_open \"$port\" && echo open-before\n"
      "python3 -c 'import socket,sys,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); "
      "s.bind((\"127.0.0.1\", int(sys.argv[1]))); s.listen(); time.sleep(30)' \"$port\" & l=$!\n"
      "wait_until 10 0.05 port_open \"$port\" && echo open\n"
      "kill \"$l\"; wait \"$l\" || true\n"
      "port_open \"$port\" || echo closed");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "open\nclosed\n");
}

}  // namespace
