#include "mirror/work_ahead.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(PlanWorkAhead, StaysBelowTheDescriptorLimit) {
  constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();
  struct Case {
    int transfers;
    unsigned cores;
    size_t limit;
    int wantTransfers;
    size_t wantWindow;
    size_t wantDepth;  // of fetches over shared connections
    unsigned wantThreads;
    int wantSpares;          // connections beside the list's, at 128 streams each
    size_t wantDescriptors;  // held at once, never past the limit
  } cases[] = {
      {8, 2, kNoLimit, 8, 64, 384, 2, 2, 594},  // the usual case: nothing is cut
      {64, 2, 1024, 64, 64, 384, 2, 2, 594},    // Linux's usual soft limit
      {8, 2, 400, 8, 64, 190, 2, 1, 400},       // 64 + what the window leaves: 400 - 18 - 64 * 4
      {64, 8, 256, 58, 58, 58, 8, 0, 256},      // macOS's usual limit, eight cores: nothing deeper
      {8, 8, 256, 8, 58, 58, 8, 0, 256},        // a window cut below 64 still holds the transfers
      {8, 64, kNoLimit, 8, 64, 384, 16, 2, 608},  // past 16 cores, no more threads
      {8, 0, kNoLimit, 8, 64, 384, 1, 2, 593},    // the count of cores is unknown
      {64, 2, 64, 11, 11, 11, 2, 0, 62},          // (64 - 16 - 2) / 4
      {64, 2, 26, 2, 2, 2, 2, 0, 26},             // the least that is still work ahead
      {64, 2, 25, 1, 1, 1, 1, 0, 0},              // too few: one thing at a time
      {64, 2, 10, 1, 1, 1, 1, 0, 0},              // below what the run itself holds
      {64, 3, 19, 1, 1, 1, 1, 0, 0},              // the digest threads alone take it
      {1, 2, kNoLimit, 1, 1, 1, 1, 0, 0},         // one at a time was asked for
  };
  for (const Case& c : cases) {
    WorkAhead plan = planWorkAhead(c.transfers, c.cores, c.limit);
    EXPECT_EQ(plan.transfers, c.wantTransfers) << c.transfers << " " << c.cores << " " << c.limit;
    EXPECT_EQ(plan.window, c.wantWindow) << c.transfers << " " << c.cores << " " << c.limit;
    EXPECT_EQ(plan.fetchDepth, c.wantDepth) << c.transfers << " " << c.cores << " " << c.limit;
    EXPECT_EQ(plan.digestThreads, c.wantThreads) << c.transfers << " " << c.cores << " " << c.limit;
    EXPECT_EQ(plan.spareConnections, c.wantSpares)
        << c.transfers << " " << c.cores << " " << c.limit;
    EXPECT_EQ(plan.descriptors, c.wantDescriptors)
        << c.transfers << " " << c.cores << " " << c.limit;
  }
}

}  // namespace
