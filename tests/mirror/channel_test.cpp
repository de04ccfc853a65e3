#include "mirror/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

std::vector<int> numbers(int from, int count) {
  std::vector<int> items;
  for (int i = 0; i < count; ++i) items.push_back(from + i);
  return items;
}

// With a limit of holders, a taker past it takes nothing, waiting or not, until a
// holder lets go by waiting; a look that finds more holders than a lowered limit
// lets go; raising the limit wakes a taker held back. Takers that give no holding
// are never held back.
TEST(ChannelTest, TakersPastTheLimitOfHoldersTakeNothing) {
  Channel<int> channel;
  channel.limitHolders(1);
  std::vector<int> items = numbers(0, 4);
  channel.pushShared(items, 1);

  bool first = false, second = false;
  std::vector<int> got;
  ASSERT_TRUE(channel.popSome(&got, 1, false, 1, &first));
  EXPECT_TRUE(first);
  EXPECT_FALSE(channel.popSome(&got, 1, false, 1, &second));
  EXPECT_FALSE(second);
  ASSERT_TRUE(channel.popSome(&got, 1, false));  // one that does not count
  EXPECT_EQ(got, numbers(0, 2));

  // The second waits while the first holds; when the first goes to wait itself, it
  // lets go and takes what is there, and the second still waits.
  std::atomic<bool> secondTook{false};
  std::vector<int> secondGot;
  std::thread waiter([&] { secondTook = channel.popSome(&secondGot, 1, true, 1, &second); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(secondTook);
  got.clear();
  ASSERT_TRUE(channel.popSome(&got, 2, true, 1, &first));
  EXPECT_EQ(got, numbers(2, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(secondTook) << "a taker past the limit took items while the first held";

  // A raised limit lets the second take what is pushed next.
  channel.limitHolders(2);
  items = numbers(4, 1);
  channel.pushShared(items, 1);
  waiter.join();
  EXPECT_TRUE(secondTook);
  EXPECT_TRUE(second);
  EXPECT_EQ(secondGot, numbers(4, 1));

  // Lowered again: the first look of a holder past it lets go and takes nothing.
  channel.limitHolders(1);
  items = numbers(5, 2);
  channel.pushShared(items, 1);
  got.clear();
  EXPECT_FALSE(channel.popSome(&got, 1, false, 1, &first));
  EXPECT_FALSE(first);
  ASSERT_TRUE(channel.popSome(&got, 1, false, 1, &second));
  EXPECT_EQ(got, numbers(5, 1));
}

// Closed with items left, a taker held back still finds the end once the holders
// have taken them: nothing is left waiting, and each item is taken once.
TEST(ChannelTest, ATakerHeldBackFindsTheEndOfAClosedChannel) {
  Channel<int> channel;
  channel.limitHolders(1);
  std::vector<int> items = numbers(0, 3);
  channel.pushShared(items, 1);
  bool holder = false, heldBack = false;
  std::vector<int> got;
  ASSERT_TRUE(channel.popSome(&got, 1, false, 1, &holder));

  std::vector<int> heldBackGot;
  std::thread waiter([&] {
    while (channel.popSome(&heldBackGot, 1, true, 1, &heldBack)) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // until it waits
  channel.close();
  while (channel.popSome(&got, 1, false, 1, &holder)) {
  }
  EXPECT_FALSE(channel.popSome(&got, 1, true, 1, &holder));  // lets go, finds the end
  waiter.join();
  EXPECT_TRUE(heldBackGot.empty());
  EXPECT_EQ(got, numbers(0, 3));
}

}  // namespace
