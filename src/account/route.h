#pragma once
// The shapes of the route handlers that run for a verified caller: the route table checks the
// request's token first and hands the handler the administrator or the user behind it. A
// controller declares its handlers with them, e.g. `account::AdminRoute List, Add;`.
#include "account/account_model.h"
#include "http/message.h"

namespace account {

using AdminRoute = void(const http::Request& req, http::Response& res, const Admin& admin);
using UserRoute = void(const http::Request& req, http::Response& res, const User& user);

}  // namespace account
