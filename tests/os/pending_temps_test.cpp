#include "os/pending_temps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

void removeWithStdio(const char* path) {
  std::remove(path);
}

void pauseMillisecond() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int64_t clockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Notes path and makes the file, in one step.
void makeNoted(const std::string& path) {
  ASSERT_TRUE(beginFileStep());
  notePendingTemp(path);
  writeFile(path, "x");
  finishFileStep();
}

// A file whose creation was under way when the interrupt came is removed with the
// others: the clean-up waits for the step instead of passing it by. 0 when so.
int interruptDuringACreation() {
  ScopedTempDir dir;
  makeNoted(dir.file("early.tmp"));
  if (!beginFileStep()) return 1;
  std::thread creator([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    notePendingTemp(dir.file("late.tmp"));
    writeFile(dir.file("late.tmp"), "y");
    finishFileStep();
  });
  removePendingTempsForInterrupt(removeWithStdio, pauseMillisecond, clockMs, 5000);
  creator.join();
  return listDir(dir.path()).empty() ? 0 : 2;
}

// Once an interrupt has begun no step may begin; a forgotten file is left alone.
int stepAfterAnInterrupt() {
  ScopedTempDir dir;
  if (!beginFileStep()) return 1;
  int slot = notePendingTemp(dir.file("kept"));
  writeFile(dir.file("kept"), "k");
  finishFileStep();
  forgetPendingTemp(&slot);
  if (slot != -1) return 2;
  makeNoted(dir.file("gone.tmp"));
  removePendingTempsForInterrupt(removeWithStdio, pauseMillisecond, clockMs, 5000);
  if (beginFileStep()) return 3;
  return listDir(dir.path()) == std::set<std::string>{"kept"} ? 0 : 4;
}

// A step that never ends (a hung file system) holds the clean-up only as long as
// it was told to wait; the files noted are removed all the same.
int stepThatHangs() {
  ScopedTempDir dir;
  makeNoted(dir.file("noted.tmp"));
  if (!beginFileStep()) return 1;
  const int64_t start = clockMs();
  removePendingTempsForInterrupt(removeWithStdio, pauseMillisecond, clockMs, 200);
  const int64_t waited = clockMs() - start;
  if (waited < 200 || waited > 3000) return 2;
  return listDir(dir.path()).empty() ? 0 : 3;
}

// Short paths take short slots and, once those are taken, long ones; long paths
// take long ones. Every noted path of either kind is handed to the clean-up, no
// forgotten one is, and a path is refused only once every slot it fits is taken.
// The clean-up only records: paths this long are past what stdio removes on
// Windows, which the program's own clean-up is not.
std::set<std::string>* g_removed = nullptr;

void recordRemoval(const char* path) {
  g_removed->insert(path);
}

int slotsOfEveryKind() {
  std::set<std::string> removed, noted;
  g_removed = &removed;
  const std::string longName(300, 'n');
  std::vector<int> slots;
  for (int i = 0; i < 600; ++i) {
    const std::string path = (i % 100 == 0 ? longName : "f") + std::to_string(i);
    if (!beginFileStep()) return 1;
    slots.push_back(notePendingTemp(path));
    finishFileStep();
    if (slots.back() < 0) return 2;
    noted.insert(path);
  }
  // One of each kind is renamed into place, as it were.
  forgetPendingTemp(&slots[1]);
  forgetPendingTemp(&slots[599]);
  noted.erase("f1");
  noted.erase("f599");
  int taken = 0;
  while (notePendingTemp("g") >= 0) ++taken;
  if (taken != 1024 - 598) return 3;
  if (notePendingTemp(std::string(5000, 'x')) >= 0) return 4;
  removePendingTempsForInterrupt(recordRemoval, pauseMillisecond, clockMs, 5000);
  removed.erase("g");
  return removed == noted ? 0 : 5;
}

// An interrupt ends the process for good, so each case runs in a child of its own,
// which checks what it left and says so by its exit status. The child is forked,
// not started anew: under qemu-user a test program cannot exec itself.
class PendingTempsDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(PendingTempsDeathTest, CleanUpWaitsForACreationUnderWay) {
  EXPECT_EXIT(std::exit(interruptDuringACreation()), testing::ExitedWithCode(0), "");
}

TEST_F(PendingTempsDeathTest, CleanUpWaitsNoLongerThanItWasTold) {
  EXPECT_EXIT(std::exit(stepThatHangs()), testing::ExitedWithCode(0), "");
}

TEST_F(PendingTempsDeathTest, EverySlotOfEitherKindIsCleanedUp) {
  EXPECT_EXIT(std::exit(slotsOfEveryKind()), testing::ExitedWithCode(0), "");
}

TEST_F(PendingTempsDeathTest, NoStepBeginsOnceAnInterruptHasBegun) {
  EXPECT_EXIT(std::exit(stepAfterAnInterrupt()), testing::ExitedWithCode(0), "");
}

}  // namespace
