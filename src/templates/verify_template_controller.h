#pragma once
// Routes /VerifyTemplate/*: verification templates and their field maps, addressed by their text
// ids. None asks for a login token and none writes an operation-log row.
#include <httplib.h>

#include "app/context.h"

namespace templates {

class VerifyTemplateController {
 public:
  explicit VerifyTemplateController(app::Context& ctx) : ctx_(ctx) {}

  void List(const httplib::Request& req, httplib::Response& res);
  void Add(const httplib::Request& req, httplib::Response& res);
  void Up(const httplib::Request& req, httplib::Response& res);
  void Del(const httplib::Request& req, httplib::Response& res);
  void Map_List(const httplib::Request& req, httplib::Response& res);
  void Map_Add(const httplib::Request& req, httplib::Response& res);
  void Map_Up(const httplib::Request& req, httplib::Response& res);
  void Map_Del(const httplib::Request& req, httplib::Response& res);

 private:
  app::Context& ctx_;
};

}  // namespace templates
