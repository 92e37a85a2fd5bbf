#pragma once
// The request and reply as handlers see them. Controllers, params and the envelope only use these
// names, so the serving layer underneath can change without touching a handler.
#include <httplib.h>

namespace http {

using Request = httplib::Request;
using Response = httplib::Response;

}  // namespace http
