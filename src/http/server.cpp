#include "http/server.h"

#include "http/listener.h"

namespace http {

Server::Server(const Router& router, ServerOptions opts) : impl_(std::make_unique<Listener>(router, std::move(opts))) {}

Server::~Server() {
  // Handlers still running after the grace period keep using the server: leave it to them.
  if (!impl_->Stop(std::chrono::seconds(5))) (void)impl_.release();
}

bool Server::Listen(const std::string& host, int port, std::string* error) {
  return impl_->Listen(host, port, error, &port_);
}

void Server::Start() { impl_->Start(); }
void Server::WaitForStopRequest() { impl_->WaitForStopRequest(); }
void Server::RequestStop() { impl_->RequestStop(); }
bool Server::Stop(std::chrono::milliseconds grace) { return impl_->Stop(grace); }
const ServerStats& Server::stats() const { return impl_->stats(); }

}  // namespace http
