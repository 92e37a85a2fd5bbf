// oss_local: a local stand-in for the cloud object store, for development and tests.
//
//   oss_local --port 9400 --data DIR --access-key AK --secret-key SK --bucket B
//             [--host 127.0.0.1] [--advertise HOST:PORT]
//
// The secret key may come from the environment variable OSS_LOCAL_SECRET_KEY instead of the
// command line (which other local users can read). With --port 0 a free port is chosen. Once
// listening, one line "oss_local listening on http://HOST:PORT" goes to the standard output; every
// request then gets one log line on the standard error stream. The secret key and upload tokens
// are never logged.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "storage/local_store.h"

namespace {

constexpr std::size_t kMaxUploadBytes = std::size_t(1) << 30;

void Usage() {
  std::cerr << "usage: oss_local --port PORT --data DIR --access-key AK --secret-key SK "
               "--bucket BUCKET [--host 127.0.0.1] [--advertise HOST:PORT]\n"
               "       (the secret key may be given in OSS_LOCAL_SECRET_KEY instead)\n";
}

void SendJson(httplib::Response& res, const storage::StoreReply& reply) {
  res.status = reply.status;
  res.set_content(reply.body, "application/json");
}

std::string LocalTime() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      Usage();
      return 0;
    }
    if (name.rfind("--", 0) != 0 || i + 1 >= argc) {
      Usage();
      return 2;
    }
    args[name.substr(2)] = argv[++i];
  }
  if (!args.count("secret-key"))
    if (const char* env = std::getenv("OSS_LOCAL_SECRET_KEY")) args["secret-key"] = env;
  for (const char* required : {"port", "data", "access-key", "secret-key", "bucket"}) {
    if (!args.count(required) || args[required].empty()) {
      std::cerr << "oss_local: missing --" << required << "\n";
      Usage();
      return 2;
    }
  }
  int port = 0;
  try {
    port = std::stoi(args["port"]);
  } catch (...) {
    port = -1;
  }
  if (port < 0 || port > 65535) {
    std::cerr << "oss_local: bad --port\n";
    return 2;
  }
  const std::string host = args.count("host") ? args["host"] : "127.0.0.1";

  httplib::Server server;
  if (port == 0) {
    port = server.bind_to_any_port(host);
  } else if (!server.bind_to_port(host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "oss_local: cannot listen on " << host << ":" << args["port"] << "\n";
    return 1;
  }
  std::string advertised = args.count("advertise") ? args["advertise"] : std::string();
  if (advertised.empty())
    advertised = (host == "0.0.0.0" ? std::string("127.0.0.1") : host) + ":" + std::to_string(port);

  std::unique_ptr<storage::LocalStore> store;
  try {
    store = std::make_unique<storage::LocalStore>(storage::LocalStore::Config{
        args["data"], args["access-key"], args["secret-key"], args["bucket"], advertised, {}});
  } catch (const std::exception& e) {
    std::cerr << "oss_local: cannot use data directory " << args["data"] << ": " << e.what() << "\n";
    return 1;
  }

  server.set_payload_max_length(kMaxUploadBytes);

  // Region query: same paths and answer shapes as the store's region-query host.
  for (const int version : {2, 3, 4}) {
    server.Get("/v" + std::to_string(version) + "/query",
               [&store, version](const httplib::Request& req, httplib::Response& res) {
                 SendJson(res, store->Query(version, req.get_param_value("ak"),
                                            req.get_param_value("bucket")));
               });
  }

  // Form upload.
  server.Post("/", [&store](const httplib::Request& req, httplib::Response& res) {
    if (!req.is_multipart_form_data()) {
      SendJson(res, {400, R"({"error":"invalid multipart format"})"});
      return;
    }
    storage::FormUpload form;
    for (const auto& [name, item] : req.files) {
      if (name == "token") {
        if (!form.token) form.token = item.content;
      } else if (name == "key") {
        if (!form.key) form.key = item.content;
      } else if (name == "file") {
        if (!form.has_file) {
          form.has_file = true;
          form.file_name = item.filename;
          form.file_content_type = item.content_type;
          form.content = item.content;
        }
      } else if (name.rfind("x:", 0) == 0) {
        form.custom.emplace(name, item.content);
      }
    }
    SendJson(res, store->Upload(form));
  });

  // Stored objects, streamed from their files.
  server.Get(R"(/(.+))", [&store](const httplib::Request& req, httplib::Response& res) {
    const auto path = store->ObjectPath(req.matches[1].str());
    if (!path) {
      SendJson(res, {404, R"({"error":"Document not found"})"});
      return;
    }
    auto file = std::make_shared<std::ifstream>(*path, std::ios::binary);
    std::error_code ec;
    const auto size = std::filesystem::file_size(*path, ec);
    if (!*file || ec) {
      SendJson(res, {599, R"({"error":"cannot read the object"})"});
      return;
    }
    char head[64] = {0};
    file->read(head, sizeof head);
    const std::string type =
        storage::DetectMime(std::string_view(head, static_cast<std::size_t>(file->gcount())),
                            req.matches[1].str());
    file->clear();
    file->seekg(0);
    res.set_content_provider(
        size, type,
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::string buf(std::min<std::size_t>(length, 64 * 1024), '\0');
          file->seekg(static_cast<std::streamoff>(offset));
          file->read(buf.data(), static_cast<std::streamsize>(buf.size()));
          const auto got = static_cast<std::size_t>(file->gcount());
          if (got == 0) return false;
          return sink.write(buf.data(), got);
        });
  });

  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        SendJson(res, {599, R"({"error":"server error"})"});
      });

  // One line per request; the path only (query strings and bodies may carry tokens).
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    // Streamed objects have no body here; their length is in the header.
    const std::string length = res.body.empty() && res.has_header("Content-Length")
                                   ? res.get_header_value("Content-Length")
                                   : std::to_string(res.body.size());
    std::fprintf(stderr, "%s oss_local %s %s %s %d %s\n", LocalTime().c_str(),
                 req.remote_addr.c_str(), req.method.c_str(), req.path.c_str(), res.status,
                 length.c_str());
    std::fflush(stderr);
  });

  std::printf("oss_local listening on http://%s:%d\n", host.c_str(), port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
