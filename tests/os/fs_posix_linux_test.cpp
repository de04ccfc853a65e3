#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "os/fs.h"
#include "test_util.h"

namespace {

// Whether the first page of the file at path is in memory, as mincore tells.
bool firstPageInMemory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  void* map = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return true;
  unsigned char resident = 1;
  bool in = ::mincore(map, 4096, &resident) != 0 || (resident & 1) != 0;
  ::munmap(map, 4096);
  return in;
}

// The first read tells a file in memory from one that waits for the disk, and reads
// the same bytes either way.
TEST(InputFileLinuxTest, FirstReadTellsWhetherTheFileWasInMemory) {
  ScopedTempDir dir;
  const std::string path = dir.file("f");
  const std::string data(3000, 'x');
  writeFile(path, data);

  std::string err;
  char buffer[8192];
  InputFile warm;
  ASSERT_TRUE(warm.open(path, &err)) << err;
  EXPECT_FALSE(warm.firstReadFromMemory());  // not read yet
  ASSERT_EQ(warm.read(buffer, sizeof buffer, &err), 3000) << err;
  EXPECT_TRUE(warm.firstReadFromMemory()) << "a file just written was not found in memory";
  EXPECT_EQ(std::string(buffer, 3000), data);

  // Written out and dropped from memory, where the file system lets it go (tmpfs
  // keeps its files in memory for good).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  if (firstPageInMemory(path)) GTEST_SKIP() << "this file system keeps the file in memory";
  InputFile cold;
  ASSERT_TRUE(cold.open(path, &err)) << err;
  ASSERT_EQ(cold.read(buffer, sizeof buffer, &err), 3000) << err;
  EXPECT_FALSE(cold.firstReadFromMemory());
  EXPECT_EQ(std::string(buffer, 3000), data);
}

}  // namespace
