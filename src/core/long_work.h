#pragma once
// Admission of long work (exports, extraction, continuity check, statistics, fill): each such
// request holds a unit of the long-work share of the MySQL pool while it runs, so that
// quick requests always find a connection.
#include "http/message.h"
#include "util/work_budget.h"

namespace core {

// Seconds a caller turned away is told to wait before trying again.
inline constexpr int kLongWorkRetryAfterSeconds = 5;

// A unit of the long-work share, waiting in arrival order for one. When the queue is full the
// request is answered HTTP 503 with Retry-After here and the ticket is empty: the caller returns
// at once, before anything was changed.
util::WorkBudget::Ticket EnterLongWork(util::WorkBudget& long_work, http::Response& res);

}  // namespace core
