#pragma once
// Routes /VerifyTemplate/*: verification templates and their field maps, addressed by their text
// ids. None asks for a login token and none writes an operation-log row.
#include "http/message.h"

#include "db/mysql.h"

namespace templates {

class VerifyTemplateController {
 public:
  explicit VerifyTemplateController(db::Pool& pool) : pool_(pool) {}

  void List(const http::Request& req, http::Response& res);
  void Add(const http::Request& req, http::Response& res);
  void Up(const http::Request& req, http::Response& res);
  void Del(const http::Request& req, http::Response& res);
  void Map_List(const http::Request& req, http::Response& res);
  void Map_Add(const http::Request& req, http::Response& res);
  void Map_Up(const http::Request& req, http::Response& res);
  void Map_Del(const http::Request& req, http::Response& res);

 private:
  db::Pool& pool_;
};

}  // namespace templates
