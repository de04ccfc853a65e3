#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "os/resources.h"

namespace {

// The slots of this process's descriptor table, where the system says (Linux); 0
// where it does not.
size_t tableSlots() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("FDSize:", 0) == 0) return std::stoul(line.substr(7));
  }
  return 0;
}

size_t openDescriptors() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
  }
  return n;
}

TEST(ReserveDescriptors, GrowsTheTableAndLeavesNothingOpen) {
  const size_t before = tableSlots();
  if (before == 0) GTEST_SKIP() << "this system does not show the descriptor table's size";
  const size_t open = openDescriptors();
  const size_t want = std::min(before * 4, openFileLimit());
  if (want <= before) GTEST_SKIP() << "the open file limit leaves no room to grow the table";

  reserveDescriptors(want);
  EXPECT_GE(tableSlots(), want);
  EXPECT_EQ(openDescriptors(), open);

  // Past the limit it grows to the limit at most, and still leaves nothing open.
  reserveDescriptors(static_cast<size_t>(-1));
  EXPECT_EQ(openDescriptors(), open);
  reserveDescriptors(0);
  EXPECT_EQ(openDescriptors(), open);
}

}  // namespace
