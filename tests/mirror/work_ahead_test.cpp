#include "mirror/work_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "os/pending_temps.h"

namespace {

constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// The streams nginx takes at a time on one connection (http2_max_concurrent_streams),
// as a server commonly does.
constexpr size_t kServerStreams = 128;

// Open-file limits from none at all to none to speak of: every one up to well past
// what a plan with everything ahead holds, then the usual ones and larger.
std::vector<size_t> limits() {
  std::vector<size_t> all;
  for (size_t limit = 0; limit <= 1200; ++limit) all.push_back(limit);
  for (size_t limit :
       {size_t{2048}, size_t{4096}, size_t{65536}, size_t{1} << 20, kNoLimit - 1, kNoLimit})
    all.push_back(limit);
  return all;
}

// The setting's whole range, and core counts from unknown (0) to more than any plan uses.
constexpr int kMostTransfers = 64;
const std::vector<unsigned> kCores = [] {
  std::vector<unsigned> all;
  for (unsigned cores = 0; cores <= 64; ++cores) all.push_back(cores);
  all.push_back(1024);
  return all;
}();

// The inputs of a plan, shown with a failure (and only then made into text).
struct Inputs {
  int transfers;
  unsigned cores;
  size_t limit;
};

std::ostream& operator<<(std::ostream& os, const Inputs& in) {
  return os << "transfers " << in.transfers << ", cores " << in.cores << ", limit " << in.limit;
}

// The temporary files an interrupt can clean up at once, whatever their paths' length:
// the slots a long path may take, counted by taking them all and giving them back.
size_t cleanableTemps() {
  const std::string longPath(1000, 'p');
  std::vector<int> slots;
  while (slots.size() < 100000) {
    if (!beginFileStep()) break;
    int slot = notePendingTemp(longPath);
    finishFileStep();
    if (slot < 0) break;
    slots.push_back(slot);
  }
  for (int& slot : slots) forgetPendingTemp(&slot);
  return slots.size();
}

bool sequential(const WorkAhead& plan) {
  return plan.window == 1;
}

// Every plan over the sweep keeps each bound it promises; the first plan that breaks
// one is reported, with the inputs it came from.
TEST(PlanWorkAhead, EveryPlanKeepsItsBounds) {
  const size_t temps = cleanableTemps();
  ASSERT_GT(temps, 0u);
  const std::vector<size_t> sweep = limits();
  for (int transfers = 1; transfers <= kMostTransfers; ++transfers) {
    for (unsigned cores : kCores) {
      for (size_t limit : sweep) {
        const WorkAhead plan = planWorkAhead(transfers, cores, limit);
        const Inputs at{transfers, cores, limit};
        if (sequential(plan)) {
          // One thing at a time holds a handful, and nothing is ahead.
          ASSERT_EQ(plan.transfers, 1) << at;
          ASSERT_EQ(plan.fetchDepth, 1u) << at;
          ASSERT_EQ(plan.digestThreads, 1u) << at;
          ASSERT_EQ(plan.spareConnections, 0) << at;
          ASSERT_EQ(plan.descriptors, 0u) << at;
          continue;
        }
        ASSERT_GE(plan.window, 2u) << at;
        // The setting is an upper bound, cut only by the window.
        ASSERT_GE(plan.transfers, 2) << at;
        ASSERT_LE(plan.transfers, transfers) << at;
        ASSERT_LE(static_cast<size_t>(plan.transfers), plan.window) << at;
        if (static_cast<size_t>(transfers) <= plan.window) {
          ASSERT_EQ(plan.transfers, transfers) << at;
        }
        // Fetches run as deep as the window at least, each line with a temporary file
        // in the making, all of which an interrupt must be able to clean up.
        ASSERT_GE(plan.fetchDepth, plan.window) << at;
        ASSERT_LE(plan.fetchDepth, temps) << at;
        // What it holds stays within the limit, and counts at least a file for each
        // line in flight and a connection for each transfer and each spare one.
        ASSERT_LE(plan.descriptors, limit) << at;
        ASSERT_GE(plan.descriptors, plan.fetchDepth + static_cast<size_t>(plan.transfers) +
                                        static_cast<size_t>(plan.spareConnections))
            << at;
        ASSERT_GE(plan.digestThreads, 1u) << at;
        ASSERT_LE(plan.digestThreads, std::max(cores, 1u)) << at;
        // Connections enough that the fetches as deep as fetchDepth go out at once at
        // a server's usual streams a connection, and none more.
        const size_t connections = static_cast<size_t>(plan.spareConnections) + 1;
        ASSERT_GE(plan.spareConnections, 0) << at;
        ASSERT_GE(connections * kServerStreams, plan.fetchDepth) << at;
        ASSERT_LT((connections - 1) * kServerStreams, plan.fetchDepth) << at;
      }
    }
  }
}

// One thing at a time is what the setting 1 asks for, whatever else there is room for.
TEST(PlanWorkAhead, OneTransferAskedIsOneThingAtATime) {
  for (unsigned cores : kCores) {
    for (size_t limit : limits()) {
      EXPECT_TRUE(sequential(planWorkAhead(1, cores, limit))) << Inputs{1, cores, limit};
    }
  }
}

// A higher limit never makes a smaller plan: with a low one the work ahead shrinks
// step by step down to one thing at a time, and it does reach that.
TEST(PlanWorkAhead, MoreDescriptorsNeverMakeASmallerPlan) {
  const std::vector<size_t> sweep = limits();
  for (int transfers = 2; transfers <= kMostTransfers; ++transfers) {
    for (unsigned cores : kCores) {
      WorkAhead before = planWorkAhead(transfers, cores, sweep.front());
      ASSERT_TRUE(sequential(before)) << Inputs{transfers, cores, sweep.front()};
      for (size_t limit : sweep) {
        const WorkAhead plan = planWorkAhead(transfers, cores, limit);
        const Inputs at{transfers, cores, limit};
        ASSERT_GE(plan.window, before.window) << at;
        ASSERT_GE(plan.fetchDepth, before.fetchDepth) << at;
        ASSERT_GE(plan.transfers, before.transfers) << at;
        ASSERT_GE(plan.digestThreads, before.digestThreads) << at;
        ASSERT_GE(plan.spareConnections, before.spareConnections) << at;
        ASSERT_GE(plan.descriptors, before.descriptors) << at;
        before = plan;
      }
      ASSERT_FALSE(sequential(before)) << Inputs{transfers, cores, kNoLimit};
    }
  }
}

// The limit cuts a plan only where the plan would not fit: a limit that holds what
// the plan with no limit holds gives that very plan.
TEST(PlanWorkAhead, ALimitThatHoldsThePlanCutsNothing) {
  for (int transfers = 1; transfers <= kMostTransfers; ++transfers) {
    for (unsigned cores : kCores) {
      const WorkAhead whole = planWorkAhead(transfers, cores, kNoLimit);
      if (sequential(whole)) continue;
      for (size_t limit : {whole.descriptors, whole.descriptors + 1, 2 * whole.descriptors}) {
        const WorkAhead plan = planWorkAhead(transfers, cores, limit);
        const Inputs at{transfers, cores, limit};
        EXPECT_EQ(plan.transfers, whole.transfers) << at;
        EXPECT_EQ(plan.window, whole.window) << at;
        EXPECT_EQ(plan.fetchDepth, whole.fetchDepth) << at;
        EXPECT_EQ(plan.digestThreads, whole.digestThreads) << at;
        EXPECT_EQ(plan.spareConnections, whole.spareConnections) << at;
        EXPECT_EQ(plan.descriptors, whole.descriptors) << at;
      }
    }
  }
}

// More transfers asked for never make fewer at once, whatever the limit; more cores
// never make fewer digest threads where the limit leaves room for them.
TEST(PlanWorkAhead, MoreTransfersOrCoresNeverMakeLess) {
  for (size_t limit : limits()) {
    for (unsigned cores : kCores) {
      for (int transfers = 2; transfers <= kMostTransfers; ++transfers) {
        const WorkAhead fewer = planWorkAhead(transfers - 1, cores, limit);
        const WorkAhead plan = planWorkAhead(transfers, cores, limit);
        ASSERT_GE(plan.transfers, fewer.transfers) << Inputs{transfers, cores, limit};
      }
    }
  }
  for (int transfers = 2; transfers <= kMostTransfers; ++transfers) {
    for (size_t i = 1; i < kCores.size(); ++i) {
      const WorkAhead fewer = planWorkAhead(transfers, kCores[i - 1], kNoLimit);
      const WorkAhead plan = planWorkAhead(transfers, kCores[i], kNoLimit);
      ASSERT_GE(plan.digestThreads, fewer.digestThreads) << Inputs{transfers, kCores[i], kNoLimit};
    }
  }
}

// The usual limits leave the work ahead whole: Linux's soft limit of 1024 cuts nothing,
// and macOS's 256 still runs the default eight transfers at once on many cores.
TEST(PlanWorkAhead, TheUsualLimitsLeaveTheTransfersWhole) {
  for (unsigned cores : kCores) {
    for (int transfers : {8, kMostTransfers}) {
      const WorkAhead whole = planWorkAhead(transfers, cores, kNoLimit);
      const WorkAhead atLinux = planWorkAhead(transfers, cores, 1024);
      EXPECT_EQ(atLinux.window, whole.window) << Inputs{transfers, cores, 1024};
      EXPECT_EQ(atLinux.fetchDepth, whole.fetchDepth) << Inputs{transfers, cores, 1024};
      EXPECT_EQ(atLinux.transfers, transfers) << Inputs{transfers, cores, 1024};
    }
    EXPECT_EQ(planWorkAhead(8, cores, 256).transfers, 8) << Inputs{8, cores, 256};
  }
}

}  // namespace
