/*
 * Fills a mustache view file from JSON and sends the page. SendView asks RenderView for the text;
 * RenderView reads the file anew on each call and converts the data with ViewNode before
 * rendering. An unreadable file or a std::exception while rendering comes back as an absent value,
 * which SendView turns into the 500 reply.
 */
#include "templates/view.h"

#include <exception>
#include <fstream>
#include <limits>
#include <sstream>

#include "logs/println.h"
#include "util/json.h"

namespace templates {

mstch::node ViewNode(const util::Json& value) {
  switch (value.type()) {
    case util::Json::value_t::object: {
      mstch::map m;
      for (const auto& [k, v] : value.items()) m.emplace(k, ViewNode(v));
      return m;
    }
    case util::Json::value_t::array: {
      mstch::array a;
      a.reserve(value.size());
      for (const auto& v : value) a.push_back(ViewNode(v));
      return a;
    }
    case util::Json::value_t::string:
      return value.get<std::string>();
    case util::Json::value_t::boolean:
      return value.get<bool>();
    // The engine's node has an int but no 64-bit integer, so wider values travel as text:
    // 2147483647 stays an int, 2147483648 becomes "2147483648".
    case util::Json::value_t::number_integer: {
      const int64_t v = value.get<int64_t>();
      if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
        return static_cast<int>(v);
      return std::to_string(v);
    }
    // The JSON parser gives non-negative integers this type, so parsed counts and ids arrive here;
    // only the upper bound needs a test.
    case util::Json::value_t::number_unsigned: {
      const uint64_t v = value.get<uint64_t>();
      if (v <= static_cast<uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(v);
      return std::to_string(v);
    }
    case util::Json::value_t::number_float:
      return value.get<double>();
    default:
      return nullptr;
  }
}

std::optional<std::string> RenderView(const std::string& view_dir, const std::string& name,
                                      const util::Json& data) {
  const std::string path = view_dir + "/" + name;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (!in) {
    logs::Println("view not readable:", path);
    return std::nullopt;
  }
  text << in.rdbuf();  // an empty file leaves text empty (and only marks text failed)
  // The conversion by ViewNode also runs inside the try, so an exception from it is logged like
  // one from the engine.
  try {
    return mstch::render(text.str(), ViewNode(data));
  } catch (const std::exception& e) {
    logs::Println("view not rendered:", path, e.what());
    return std::nullopt;
  }
}

void SendView(http::Response& res, const std::string& view_dir, const std::string& name,
              const util::Json& data) {
  auto page = RenderView(view_dir, name, data);
  if (!page) {
    res.status = 500;
    res.set_content("500 view not available", "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  res.set_content(std::move(*page), "text/html; charset=utf-8");
}

}  // namespace templates
