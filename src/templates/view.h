#pragma once
// Server-rendered HTML pages: mustache view files under the view directory, filled from a JSON
// object. Every {{value}} in a view is HTML-escaped by the engine.
#include "http/message.h"
#include <mstch/mstch.hpp>

#include <optional>
#include <string>

#include "util/json_fwd.h"

namespace templates {

// The view engine's form of a JSON value: objects become maps, arrays lists, integers ints when
// they fit in one (else their decimal text), other numbers doubles, null stays null.
mstch::node ViewNode(const util::Json& value);

// Renders view_dir/name with data. Absent (and logged) when the file cannot be read or the view
// does not parse.
std::optional<std::string> RenderView(const std::string& view_dir, const std::string& name,
                                      const util::Json& data);

// Serves the rendered page as text/html; charset=utf-8. A view that cannot be rendered answers
// HTTP 500 with a short plain text.
void SendView(http::Response& res, const std::string& view_dir, const std::string& name,
              const util::Json& data);

}  // namespace templates
