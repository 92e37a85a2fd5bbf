#pragma once
// Routes /VerifyTemplate/*: verification templates and their field maps, addressed by their text
// ids. None asks for a login token and none writes an operation-log row.
#include "http/route.h"

#include "db/mysql.h"

namespace templates {

class VerifyTemplateController {
 public:
  explicit VerifyTemplateController(db::Pool& pool) : pool_(pool) {}

  http::OpenRoute List, Add, Up, Del, Map_List, Map_Add, Map_Up, Map_Del;

 private:
  db::Pool& pool_;
};

}  // namespace templates
