#pragma once
// Local paths (and object keys: the exports upload under the same relative name) of exported
// files. Two exports started within the same second must never share a file, so every name
// carries a random suffix after the time stamp:
//   "ofile/" + yyyyMMddHHmmss (local time) + "-" + 6 characters of [0-9A-Za-z] + "." + extension
// e.g. "ofile/20240305081502-k3ZqP0.xlsx". 62^6 (about 5.7e10) suffixes per second make a clash
// between two exports of one second practically impossible; the suffix is drawn from the
// operating system's random source, so separate processes do not repeat each other either.
#include <ctime>
#include <string>
#include <string_view>

namespace report {

// Directory, relative to the working directory, that holds exported files (created by the operator).
inline constexpr std::string_view kExportDir = "ofile";

// 14-digit local time stamp of `t`: four-digit year, month, day, hour (00-23), minute, second,
// each zero-padded, no separators. 5 March 2024 08:15:02 -> "20240305081502".
std::string ExportStamp(std::time_t t);

// Random suffix of `length` characters from [0-9A-Za-z]. Thread-safe.
std::string RandomSuffix(int length = 6);

// "ofile/" + ExportStamp(now) + "-" + RandomSuffix() + "." + extension ("xlsx" or "pdf").
// The same text serves as local path and object key. Thread-safe.
std::string NewExportName(std::string_view extension);

}  // namespace report
