/*
 * Answers a request with an object-store upload token made from the configured keys and bucket,
 * the suffix the client sent and the current Unix time.
 */
#include "upload/upfile_controller.h"

#include "http/params.h"
#include "http/reply.h"
#include "storage/qiniu.h"

namespace upload {

void UpFileController::ConfigUpFileToken(const http::Request& req, http::Response& res) {
  const http::Params p(req);
  const auto& c = config_;
  const std::string token =
      storage::UploadToken(storage::Credentials{c.Qiniu_AccessKey, c.Qiniu_SecretKey}, c.Qiniu_BUCKET,
                           core::OssQiniu, p.Text("T_suffix"), storage::UnixNow());
  http::Send(res, http::Ok(token));
}

}  // namespace upload
