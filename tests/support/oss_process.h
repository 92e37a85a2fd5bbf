#pragma once
// The local object store (build/oss_local) as a child process of a test: started on a free port
// with the given keys, bucket and data directory, stopped when the object goes away.
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace testenv {

class OssLocalProcess {
 public:
  OssLocalProcess(const std::filesystem::path& data_dir, const std::string& access_key,
                  const std::string& secret_key, const std::string& bucket);
  ~OssLocalProcess();
  OssLocalProcess(const OssLocalProcess&) = delete;
  OssLocalProcess& operator=(const OssLocalProcess&) = delete;

  const std::string& url() const { return url_; }      // http://127.0.0.1:PORT
  std::string host() const { return url_.substr(7); }  // 127.0.0.1:PORT
  // Empty when the store is up; otherwise why it is not.
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  FILE* stdout_ = nullptr;
  std::string url_, error_;
};

}  // namespace testenv
