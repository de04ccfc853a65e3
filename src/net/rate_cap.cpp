#include "net/rate_cap.h"

#include <algorithm>
#include <cmath>

namespace {

// The bucket holds a quarter of a second: a burst after a pause stays short, and a
// stretch of a few seconds gets the cap to within a few per cent.
constexpr double kBucketSeconds = 0.25;

}  // namespace

RateCap::RateCap(int64_t bytesPerSecond, Clock::time_point now)
    : rate_(std::max<int64_t>(0, bytesPerSecond)),
      level_(static_cast<double>(rate_) * kBucketSeconds),
      refilled_(now) {}

void RateCap::refill(Clock::time_point now) {
  if (now <= refilled_) return;
  double seconds = std::chrono::duration<double>(now - refilled_).count();
  level_ = std::min(level_ + seconds * static_cast<double>(rate_),
                    static_cast<double>(rate_) * kBucketSeconds);
  refilled_ = now;
}

bool RateCap::take(size_t size, Clock::time_point now) {
  if (rate_ == 0) return true;
  refill(now);
  if (level_ <= 0) return false;
  level_ -= static_cast<double>(size);
  return true;
}

long RateCap::msUntilOpen(Clock::time_point now) {
  if (rate_ == 0) return 0;
  refill(now);
  if (level_ > 0) return 0;
  return std::max(
      1L, static_cast<long>(std::ceil((1.0 - level_) * 1000.0 / static_cast<double>(rate_))));
}

long RateCap::pieceKib(long sharers, long fallbackKib) const {
  if (rate_ == 0) return fallbackKib;
  // Each of the transfers may overshoot by one piece before it is held back.
  int64_t kib = rate_ / 1024 / 8 / std::max(1L, sharers);
  return static_cast<long>(std::clamp<int64_t>(kib, 1, fallbackKib));
}
