#pragma once
// /UpFileToken: a short-lived upload token with which a browser stores one image or PDF file in
// the bucket directly. No login is asked for.
#include "http/route.h"

#include "core/config.h"

namespace upload {

class UpFileController {
 public:
  // The object-store credentials and bucket come from config.
  explicit UpFileController(const core::Config& config) : config_(config) {}
  http::OpenRoute ConfigUpFileToken;

 private:
  const core::Config& config_;
};

}  // namespace upload
