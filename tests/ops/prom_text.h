#pragma once
// A strict reader of the Prometheus text exposition format (0.0.4), enough to check what /metrics
// serves: every sample line parses, every family has its HELP and TYPE before its samples, and
// samples can be looked up by their full series text (name{labels}).
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace promtext {

struct Page {
  std::map<std::string, std::string> types;   // family -> counter | gauge | histogram | ...
  std::map<std::string, double> samples;      // "name{a=\"x\",b=\"y\"}" -> value
  std::vector<std::string> errors;            // lines that do not follow the format

  double Value(const std::string& series, double missing = -1) const {
    const auto it = samples.find(series);
    return it == samples.end() ? missing : it->second;
  }
  // Every series of family name (its samples, _bucket/_sum/_count included).
  std::set<std::string> Series(const std::string& name) const {
    std::set<std::string> out;
    for (const auto& [k, v] : samples)
      if (k.rfind(name, 0) == 0 && (k.size() == name.size() || k[name.size()] == '{' || k[name.size()] == '_'))
        out.insert(k);
    return out;
  }
};

inline std::string FamilyOf(const std::string& sample_name, const std::map<std::string, std::string>& types) {
  if (types.count(sample_name)) return sample_name;
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string s = suffix;
    if (sample_name.size() > s.size() && sample_name.compare(sample_name.size() - s.size(), s.size(), s) == 0) {
      const std::string base = sample_name.substr(0, sample_name.size() - s.size());
      if (types.count(base)) return base;
    }
  }
  return "";
}

inline Page Parse(const std::string& text) {
  static const std::regex kSample(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*"(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*")*,?)?\})? ([-+]?([0-9.eE+-]+|Inf|NaN))( [0-9]+)?$)");
  static const std::regex kMeta(R"(^# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) ?(.*)$)");
  Page page;
  std::set<std::string> helped;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::smatch m;
    if (line[0] == '#') {
      if (!std::regex_match(line, m, kMeta)) {
        page.errors.push_back(line);
        continue;
      }
      if (m[1] == "HELP") helped.insert(m[2]);
      else page.types[m[2]] = m[3];
      continue;
    }
    if (!std::regex_match(line, m, kSample)) {
      page.errors.push_back(line);
      continue;
    }
    const std::string family = FamilyOf(m[1], page.types);
    if (family.empty() || !helped.count(family)) page.errors.push_back("no HELP/TYPE before: " + line);
    std::string series = m[1].str() + m[2].str();
    const std::string v = m[7];
    page.samples[series] = v == "+Inf" || v == "Inf" ? 1e308 : std::stod(v);
  }
  return page;
}

}  // namespace promtext
