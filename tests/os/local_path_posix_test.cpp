#include <gtest/gtest.h>

#include <string_view>

#include "os/local_path.h"

namespace {

TEST(IsLocalPathPosixTest, OnlySlashSeparatesAndNoNameIsReserved) {
  struct Case {
    std::string_view name;
    bool local;
  };
  const Case cases[] = {
      // Backslashes, drive letters and device names mean nothing special here.
      {"a\\..\\b", true},
      {"..\\a", true},
      {"C:x", true},
      {"C:\\x", true},
      {"\\abs", true},
      {"con", true},
      {"a/NUL.txt", true},
      // Trailing dots and spaces are kept as written.
      {"...", true},
      {"a..", true},
      {"a. /b ", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isLocalPath(c.name), c.local) << "name " << c.name;
}

}  // namespace
