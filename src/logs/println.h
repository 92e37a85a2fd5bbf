#pragma once
// The program's logger: one informational entry per call, to the console and to
// "logs/Mqtt/Mqtt.log" under the working directory. Safe for concurrent use.
#include <sstream>
#include <string>
#include <type_traits>

namespace logs {

// Creates the logger (and the log directory when it is missing). Called once at start-up;
// entries written before that go to the console only.
void Init(const std::string& file_path = "logs/Mqtt/Mqtt.log");

// Writes the finished entry text.
void Write(const std::string& entry);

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
