#include "net/rate_cap.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

TEST(RateCapTest, NoCapLetsEverythingThrough) {
  RateCap::Clock::time_point t0{};
  RateCap cap(0, t0);
  EXPECT_FALSE(cap.capped());
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(cap.take(1 << 30, t0));
  EXPECT_EQ(cap.msUntilOpen(t0), 0);
  EXPECT_EQ(cap.pieceKib(8, 256), 256);
}

TEST(RateCapTest, APieceOvershootsOnceAndTheDebtIsPaidAtTheRate) {
  RateCap::Clock::time_point t0{};
  RateCap cap(10000, t0);  // a bucket of a quarter of a second: 2,500 bytes
  EXPECT_TRUE(cap.take(2000, t0));
  EXPECT_TRUE(cap.take(4000, t0));  // 500 were left: taken, and 3,500 owed
  EXPECT_FALSE(cap.take(1, t0));
  // 3,500 owed and one more byte at 10 bytes per ms.
  EXPECT_EQ(cap.msUntilOpen(t0), 351);
  EXPECT_FALSE(cap.take(1, t0 + milliseconds(350)));
  EXPECT_TRUE(cap.take(1, t0 + milliseconds(351)));
}

TEST(RateCapTest, AnIdleBucketHoldsAQuarterOfASecondAtMost) {
  RateCap::Clock::time_point t0{};
  RateCap cap(4000, t0);
  EXPECT_TRUE(cap.take(1000, t0));  // the whole bucket
  // Ten idle seconds fill it again, but no fuller.
  RateCap::Clock::time_point later = t0 + std::chrono::seconds(10);
  EXPECT_TRUE(cap.take(1000, later));
  EXPECT_FALSE(cap.take(1, later));
  // A clock that seems to go back fills nothing.
  EXPECT_FALSE(cap.take(1, t0));
}

TEST(RateCapTest, PiecesShrinkWithTheCapAndTheTransfersThatShareIt) {
  RateCap::Clock::time_point t0{};
  struct Case {
    int64_t rate;
    long sharers;
    long kib;
  };
  const Case cases[] = {
      {100 << 20, 1, 256},  // fast enough for the whole piece
      {16 << 20, 8, 256},  {8 << 20, 8, 128}, {1 << 20, 1, 128},
      {1 << 20, 8, 16},    {10 * 1024, 1, 1}, {100, 64, 1},  // never below 1 KiB
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RateCap(c.rate, t0).pieceKib(c.sharers, 256), c.kib)
        << c.rate << " B/s shared by " << c.sharers;
  }
}

}  // namespace
