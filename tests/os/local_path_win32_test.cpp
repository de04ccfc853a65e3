#include <gtest/gtest.h>

#include <string_view>

#include "os/local_path.h"

namespace {

TEST(IsLocalPathWin32Test, RejectsTheFormsWindowsReadsAsAnotherPlace) {
  struct Case {
    std::string_view name;
    bool local;
  };
  const Case cases[] = {
      // Backslash separates elements.
      {"a\\b", true},
      {"a\\..\\b", false},
      {"..\\a", false},
      {"a\\..", false},
      // Drive and volume prefixes.
      {"C:", false},
      {"C:x", false},
      {"C:\\x", false},
      {"c:/x", false},
      {"\\abs", false},
      {"\\\\server\\share\\x", false},
      {"\\\\?\\C:\\x", false},
      // Device names in any element, any case, with or without an extension.
      {"CON", false},
      {"con.txt", false},
      {"a/Nul.tar.gz", false},
      {"prn", false},
      {"AUX", false},
      {"com1", false},
      {"LPT9.log", false},
      {"com\xc2\xb9", false},
      {"CON .txt", false},
      {"conin$", false},
      {"nul\\x", false},
      // Near misses are ordinary names.
      {"console", true},
      {"com10", true},
      {"lpt", true},
      {"nulx.txt", true},
      {"a.con", true},
      // Windows would drop a trailing dot or space and write another name.
      {"a.", false},
      {"a ", false},
      {"...", false},
      {"dir./x", false},
      {"dir /x", false},
      {"./a", true},
      {"a.b", true},
      {" a", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isLocalPath(c.name), c.local) << "name " << c.name;
}

}  // namespace
