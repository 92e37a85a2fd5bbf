#pragma once
// /UpFileToken: a short-lived upload token with which a browser stores one image or PDF file in
// the bucket directly. No login is asked for.
#include "http/message.h"

#include "core/context.h"

namespace upload {

class UpFileController {
 public:
  explicit UpFileController(core::Context& ctx) : ctx_(ctx) {}
  void ConfigUpFileToken(const http::Request& req, http::Response& res);

 private:
  core::Context& ctx_;
};

}  // namespace upload
