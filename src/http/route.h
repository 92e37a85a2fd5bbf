#pragma once
// The shape of a route handler that needs no caller (logins, operations, static files). A
// controller declares its handlers with it, e.g. `http::OpenRoute List, Add;`, and defines each as
// `void C::List(const http::Request& req, http::Response& res)`.
#include "http/message.h"

namespace http {

using OpenRoute = void(const Request& req, Response& res);

}  // namespace http
