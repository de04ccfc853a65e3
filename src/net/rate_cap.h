// A cap on the bytes received per second, shared by all the transfers of a session:
// a bucket that fills at the rate and lets a piece through while it is not empty.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

/// The bytes a session may still take in now; all on the session's thread.
class RateCap {
 public:
  using Clock = std::chrono::steady_clock;

  /// A cap of bytesPerSecond (0: none), its bucket full at start.
  RateCap(int64_t bytesPerSecond, Clock::time_point now);

  /// True when a cap is set.
  bool capped() const { return rate_ > 0; }

  /// Takes a piece of size bytes if the bucket holds any, leaving it short by what
  /// the piece took beyond; false, taking nothing, while it is empty.
  bool take(size_t size, Clock::time_point now);

  /// Milliseconds until the bucket holds a byte again: 0 when it does.
  long msUntilOpen(Clock::time_point now);

  /// The largest piece worth reading at a time among sharers transfers, in KiB:
  /// small enough that the pieces all of them may be holding stay a fraction of a
  /// second's allowance; at most fallbackKib.
  long pieceKib(long sharers, long fallbackKib) const;

 private:
  void refill(Clock::time_point now);

  int64_t rate_;
  double level_;  // bytes; below zero after a piece larger than what was left
  Clock::time_point refilled_;
};
