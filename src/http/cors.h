#pragma once
// The CORS policy: any origin, the service's methods and request headers. A preflight is answered
// before routing (without a worker); every other reply carries the same CORS headers.
//
// Threads: pure functions over constant tables; callable from any thread.
#include "http/message.h"

namespace http {

// CORS answers: the headers added to every reply, and the preflight answer.
void AddCorsHeaders(Response& res);
// True when req is a preflight (OPTIONS with a requested method or headers); fills res.
bool AnswerPreflight(const Request& req, Response& res);

}  // namespace http
