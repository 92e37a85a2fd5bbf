#include "http/server.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "logs/println.h"

namespace http {
namespace {

const std::vector<std::string> kAllowMethods = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};
const std::vector<std::string> kAllowHeaders = {"Origin", "Authorization", "Access-Control-Allow-Origin",
                                                "Access-Control-Allow-Headers", "Content-Type"};
const std::vector<std::string> kExposeHeaders = {"Content-Length", "Access-Control-Allow-Origin",
                                                 "Access-Control-Allow-Headers", "Content-Type"};

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

void Router::Bind(const std::string& path, Handler h) {
  if (!routes_.count(path)) order_.push_back(path);
  routes_[path] = std::move(h);
}

const Handler* Router::Find(const std::string& path) const {
  const auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

void AddCorsHeaders(httplib::Response& res) {
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Access-Control-Allow-Methods", Join(kAllowMethods));
  res.set_header("Access-Control-Allow-Headers", Join(kAllowHeaders));
  res.set_header("Access-Control-Expose-Headers", Join(kExposeHeaders));
}

bool AnswerPreflight(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "OPTIONS") return false;
  const std::string method = req.get_header_value("Access-Control-Request-Method");
  const std::string headers = req.get_header_value("Access-Control-Request-Headers");
  if (method.empty() && headers.empty()) return false;

  if (std::find(kAllowMethods.begin(), kAllowMethods.end(), method) != kAllowMethods.end())
    res.set_header("Access-Control-Allow-Methods", Join(kAllowMethods));
  std::vector<std::string> granted;
  size_t pos = 0;
  while (pos <= headers.size() && !headers.empty()) {
    size_t end = headers.find(',', pos);
    if (end == std::string::npos) end = headers.size();
    const std::string h = Trim(headers.substr(pos, end - pos));
    for (const auto& allowed : kAllowHeaders)
      if (EqualNoCase(h, allowed)) {
        granted.push_back(h);
        break;
      }
    pos = end + 1;
  }
  res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Access-Control-Allow-Origin", "*");
  if (!granted.empty()) res.set_header("Access-Control-Allow-Headers", Join(granted));
  res.status = 200;
  return true;
}

std::unique_ptr<httplib::Server> MakeServer(const Router& router, const ServerOptions& opts) {
  auto svr = std::make_unique<httplib::Server>();
  const int threads = std::max(2, opts.threads);
  svr->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  svr->set_payload_max_length(opts.max_body_bytes);
  svr->set_keep_alive_max_count(1000);
  svr->set_read_timeout(30, 0);
  svr->set_write_timeout(30, 0);

  auto dispatch = [&router](const httplib::Request& req, httplib::Response& res) {
    const Handler* h = router.Find(req.path);
    if (!h) {
      res.status = 404;
      res.set_content("404 page not found", "text/plain; charset=utf-8");
      return;
    }
    (*h)(req, res);
  };

  const std::string server_name = opts.server_name;
  svr->set_pre_routing_handler([server_name, dispatch](const httplib::Request& req, httplib::Response& res) {
    if (!server_name.empty()) res.set_header("Server", server_name);
    if (AnswerPreflight(req, res)) return httplib::Server::HandlerResponse::Handled;
    AddCorsHeaders(res);
    // Methods the server has no handler list for (TRACE, CONNECT) reach the routes here.
    if (req.method == "TRACE" || req.method == "CONNECT") {
      dispatch(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr->Get(".*", dispatch);
  svr->Post(".*", dispatch);
  svr->Put(".*", dispatch);
  svr->Patch(".*", dispatch);
  svr->Delete(".*", dispatch);
  svr->Options(".*", dispatch);

  svr->set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown exception";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logs::Println("handler exception", req.path, what);
    res.status = 500;
    res.set_content("500 internal server error", "text/plain; charset=utf-8");
  });
  svr->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      if (res.status == 413) res.set_content("413 request body too large", "text/plain; charset=utf-8");
      else if (res.status == 404) res.set_content("404 page not found", "text/plain; charset=utf-8");
    }
  });
  return svr;
}

}  // namespace http
