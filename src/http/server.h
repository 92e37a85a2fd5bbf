#pragma once
// HTTP server wiring: the route table (exact paths, every method), the CORS filter, the server
// name header, body limits and the logging net for handler exceptions.
#include <httplib.h>

#include "http/message.h"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace http {

using Handler = std::function<void(const Request&, Response&)>;

class Router {
 public:
  void Bind(const std::string& path, Handler h);
  const Handler* Find(const std::string& path) const;
  const std::vector<std::string>& paths() const { return order_; }

 private:
  std::unordered_map<std::string, Handler> routes_;
  std::vector<std::string> order_;
};

struct ServerOptions {
  std::string server_name;                     // AppName + HTTPPort
  size_t max_body_bytes = 32u * 1024 * 1024;   // larger bodies get HTTP 413
  int threads = 32;
};

// CORS answers: the headers added to every reply, and the preflight answer.
void AddCorsHeaders(httplib::Response& res);
// True when req is a preflight (OPTIONS with a requested method or headers); fills res.
bool AnswerPreflight(const httplib::Request& req, httplib::Response& res);

// Builds a server that dispatches to router (which must outlive it). Unknown paths answer 404.
std::unique_ptr<httplib::Server> MakeServer(const Router& router, const ServerOptions& opts);

}  // namespace http
