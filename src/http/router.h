#pragma once
// The route table: exact paths, and prefixes for static content below one directory. Every
// method reaches the same handler.
//
// Threads: bound while the server is set up, before it starts; then only read, from any I/O
// thread at once (Find and BoundPath do not change it).
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/message.h"

namespace http {

using Handler = std::function<void(const Request&, Response&)>;

class Router {
 public:
  void Bind(const std::string& path, Handler h);
  // Binds every path that starts with prefix (which ends in "/") and has no exact route of its
  // own; the longest matching prefix wins. For static content below one directory.
  void BindPrefix(const std::string& prefix, Handler h);
  const Handler* Find(const std::string& path) const;
  // The bound path or prefix that path is served by (the stored string, which lives as long as
  // the router), or null.
  const std::string* BoundPath(const std::string& path) const;
  // Paths and prefixes in the order bound.
  const std::vector<std::string>& paths() const { return order_; }

 private:
  const std::pair<const std::string, Handler>* Match(const std::string& path) const;

  std::unordered_map<std::string, Handler> routes_;
  std::map<std::string, Handler> prefixes_;
  std::vector<std::string> order_;
};

}  // namespace http
