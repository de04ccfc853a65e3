// What holds a session's transfers back or gives them up, besides their own
// answers: the rate cap, and silence past the idle limit. The session
// (session.cpp) asks each time round its loop.
#pragma once

#include <chrono>
#include <set>
#include <vector>

#include "net/http.h"
#include "net/rate_cap.h"
#include "net/transfer.h"

/// The cap and the silence clocks of one session; all on the session's thread.
class TransferHolds {
 public:
  using Clock = std::chrono::steady_clock;

  TransferHolds(TransferLimits limits, Clock::time_point now);

  /// The buffer size for a hop among sharers transfers, fallbackKib without a cap.
  long pieceKib(long sharers, long fallbackKib) const {
    return cap_.pieceKib(sharers, fallbackKib);
  }

  /// Gives t what it needs to be held back by the cap.
  void attach(Transfer* t);

  /// Starts the clock of t's hop, just added to the multi handle.
  void hopAdded(Transfer* t);

  /// Forgets t's hop, taken out of the multi handle.
  void hopRemoved(Transfer* t);

  /// Lets on the transfers that the cap held back, once it has room again; their
  /// wait is no silence of the server's (and, multiplexed, no silence of any
  /// transfer of active, whose streams it held up).
  void letOn(const std::set<Transfer*>& active, bool multiplexed);

  /// Milliseconds until letOn() has something to do, or -1.
  long msUntilLetOn();

  /// The hops of active whose request went out and that have heard nothing for
  /// the idle limit, each set up to end as a broken connection would. anyHeld:
  /// the writer holds transfers back. *nextMs: when to look again, or -1.
  std::vector<Transfer*> silentHops(const std::set<Transfer*>& active, bool anyHeld,
                                    bool multiplexed, long* nextMs);

 private:
  TransferLimits limits_;
  RateCap cap_;
  std::vector<Transfer*> throttled_;  // held back by the cap, let on as it fills
  Clock::time_point nextLook_;        // when a hop may next have been silent too long
};
