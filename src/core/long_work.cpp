/*
 * Admits a long request by handing back the budget's ticket, or answers it 503 and returns the
 * empty one.
 */
#include "core/long_work.h"

#include <atomic>

#include "http/reply.h"
#include "logs/println.h"
#include "util/time.h"

namespace core {

util::WorkBudget::Ticket EnterLongWork(util::WorkBudget& long_work, http::Response& res) {
  auto ticket = long_work.Enter();
  if (ticket) return ticket;
  // At most one line a second, with the number turned away so far.
  static std::atomic<int64_t> last_logged_second{0};
  const int64_t now = util::Time::Now().UnixSeconds();
  int64_t last = last_logged_second.load();
  // Handler threads share the stored second, so the exchange lets one of several refused together
  // write the line; the others skip it and still send their 503.
  if (now != last && last_logged_second.compare_exchange_strong(last, now))
    logs::Println("long request answered 503, long-work queue full; refused so far",
                  long_work.Snapshot().refused);
  http::SendBusy(res, kLongWorkRetryAfterSeconds, "503 too much long work at once, retry later");
  return ticket;
}

}  // namespace core
