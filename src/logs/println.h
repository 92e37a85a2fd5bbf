#pragma once
// The program's logger: one informational entry per call, to the console and to
// "logs/Mqtt/Mqtt.log" under the working directory. Safe for concurrent use.
//
// Nothing here makes a system call per entry: the console lines go into the standard output's
// buffer and the file lines into the log file's buffer; a background thread flushes both, and the
// standard error stream, every half second, and again when the process exits normally or is
// stopped by SIGTERM or SIGINT.
#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace logs {

// Size bound of the log file: when an entry would take it past max_file_bytes it is renamed to
// Mqtt.1.log (older ones shift to .2, .3, ...) and a new file is started; at most max_files files
// exist, the current one included.
struct FileLimits {
  size_t max_file_bytes = size_t{100} * 1024 * 1024;
  size_t max_files = 5;
};

// Makes the standard output and error streams fully buffered, so that a line costs no system call;
// the background flusher of Init writes them out. Called first thing by the service's main, before
// anything is printed.
void BufferConsole();

// Creates the logger (and the log directory when it is missing) and starts the background flusher.
// Called once at start-up; entries written before that go to the console only, and later calls are
// ignored.
void Init(const std::string& file_path = "logs/Mqtt/Mqtt.log", const FileLimits& limits = {});

// Writes out whatever the console streams and the log file hold.
void Flush();

// Writes the finished entry text.
void Write(const std::string& entry);

// The console's plain lines, written exactly as given: no prefix, no newline added, nothing to the
// log file. They share the buffers and the flusher of the entries above, so lines of one thread
// come out in the order written, and each call's text stays in one piece.
// Echo: the standard output (statement echoes, record counts, start-up notes).
void Echo(std::string_view text);
// The same, then the standard output is written out at once (start-up steps that must show
// before a long wait); EchoNow("") only writes out what is buffered.
void EchoNow(std::string_view text);
// Trace: the standard error stream (request traces, refusals, failures).
void Trace(std::string_view text);

// "YYYY-MM-DD HH:MM:SS>" followed by the values in brackets, separated by single spaces:
// Println("set key:", k, err) -> "2021-06-01 08:05:09>[set key: k err]".
std::string EntryPrefix();

template <class T>
void AppendValue(std::ostringstream& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    out << (v ? "true" : "false");
  else
    out << v;
}

template <class... Args>
void Println(const Args&... args) {
  std::ostringstream out;
  out << EntryPrefix() << '[';
  bool first = true;
  ((out << (first ? "" : " "), AppendValue(out, args), first = false), ...);
  out << ']';
  Write(out.str());
}

}  // namespace logs
