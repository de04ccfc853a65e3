#include "net/holds.h"

#include <algorithm>
#include <string>

namespace {

using Clock = TransferHolds::Clock;

long msUntil(Clock::time_point when, Clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
  return std::max(1L, static_cast<long>(ms) + 1);
}

}  // namespace

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

TransferHolds::TransferHolds(TransferLimits limits, Clock::time_point now)
    : limits_(limits), cap_(limits.bytesPerSecond, now), nextLook_(now) {}

void TransferHolds::attach(Transfer* t) {
  if (cap_.capped()) t->cap = &cap_;
  t->throttledBy = &throttled_;
}

void TransferHolds::hopAdded(Transfer* t) {
  t->added = Clock::now();
  t->heard = t->added;
  nextLook_ = t->added;
}

void TransferHolds::hopRemoved(Transfer* t) {
  if (t->throttled) std::erase(throttled_, t);
  t->throttled = false;
}

void TransferHolds::letOn(const std::set<Transfer*>& active, bool multiplexed) {
  if (throttled_.empty() || cap_.msUntilOpen(Clock::now()) > 0) return;
  std::vector<Transfer*> waited;
  waited.swap(throttled_);
  Clock::time_point now = Clock::now();
  if (multiplexed) {
    for (Transfer* t : active) t->heard = now;
  }
  // Letting one on may deliver its piece at once and hold it back again.
  for (Transfer* t : waited) {
    t->throttled = false;
    t->heard = now;
    curl_easy_pause(t->curl, CURLPAUSE_CONT);
  }
}

long TransferHolds::msUntilLetOn() {
  return throttled_.empty() ? -1 : cap_.msUntilOpen(Clock::now());
}

std::vector<Transfer*> TransferHolds::silentHops(const std::set<Transfer*>& active, bool anyHeld,
                                                 bool multiplexed, long* nextMs) {
  *nextMs = -1;
  std::vector<Transfer*> silent;
  if (limits_.idleSeconds <= 0 || active.empty()) return silent;
  // A stream held back stops the connection it shares once its buffer is full
  // (libcurl then reads nothing more for any of them): while the writer holds
  // transfers back, or the cap holds back streams, no clock runs, and each starts
  // again when they are let on. Over HTTP/1.1 only the one held back waits.
  if (anyHeld || (multiplexed && !throttled_.empty())) return silent;
  Clock::time_point now = Clock::now();
  if (now < nextLook_) {
    *nextMs = msUntil(nextLook_, now);
    return silent;
  }
  const auto limit = std::chrono::seconds(limits_.idleSeconds);
  // A request about to go out is looked for at least once a second.
  Clock::time_point next = now + std::chrono::seconds(1);
  for (Transfer* t : active) {
    if (!t->inMulti || t->held || t->throttled) continue;
    if (!t->sent) {
      // Until then the hop waits for a connection or a stream, which the connect
      // timeout and the other transfers bound.
      curl_off_t pretransfer = 0;  // microseconds from the hop's start
      curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      if (pretransfer <= 0) continue;
      t->sent = true;
      t->heard = std::max(t->heard, t->added + std::chrono::microseconds(pretransfer));
    }
    if (now - t->heard >= limit) {
      silent.push_back(t);
    } else {
      next = std::min(next, t->heard + limit);
    }
  }
  const long n = limits_.idleSeconds;
  for (Transfer* t : silent) {
    // The connection may be dead for good: not kept once no transfer uses it,
    // and not taken again by the next try.
    curl_easy_setopt(t->curl, CURLOPT_FORBID_REUSE, 1L);
    t->freshConnection = true;
    t->failure = "nothing arrived for " + std::to_string(n) + (n == 1 ? " second" : " seconds");
  }
  nextLook_ = next;
  *nextMs = msUntil(next, now);
  return silent;
}
