/*
 * Keeps exact and prefix routes in two maps and resolves a path through Match, which Find and
 * BoundPath share so that the handler and its bound path come from the same entry.
 */
#include "http/router.h"

namespace http {

void Router::Bind(const std::string& path, Handler h) {
  if (!routes_.count(path)) order_.push_back(path);
  // Binding a path again replaces its handler but keeps its place in order_.
  routes_[path] = std::move(h);
}

void Router::BindPrefix(const std::string& prefix, Handler h) {
  if (!prefixes_.count(prefix) && !routes_.count(prefix)) order_.push_back(prefix);
  prefixes_[prefix] = std::move(h);
}

const std::pair<const std::string, Handler>* Router::Match(const std::string& path) const {
  // An exact route beats any prefix.
  if (const auto it = routes_.find(path); it != routes_.end()) return &*it;
  // Longest prefix first: the map orders a prefix before the longer ones that extend it.
  for (auto it = prefixes_.rbegin(); it != prefixes_.rend(); ++it)
    if (path.compare(0, it->first.size(), it->first) == 0) return &*it;
  return nullptr;
}

const Handler* Router::Find(const std::string& path) const {
  const auto* m = Match(path);
  return m ? &m->second : nullptr;
}

const std::string* Router::BoundPath(const std::string& path) const {
  const auto* m = Match(path);
  return m ? &m->first : nullptr;
}

}  // namespace http
