#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include "os/fs_posix_os.h"

void adviseSequentialRead([[maybe_unused]] int fd) {
#ifndef KANDRELO_NO_READ_HINT
  // macOS has no posix_fadvise; F_RDAHEAD turns on its read-ahead for fd.
  ::fcntl(fd, F_RDAHEAD, 1);
#endif
}

void adviseWillRead([[maybe_unused]] int fd) {
#ifndef KANDRELO_NO_READ_HINT
  // F_RDADVISE reads a range ahead; the whole of it, as far as the file goes.
  struct radvisory advice = {};
  advice.ra_offset = 0;
  advice.ra_count = INT_MAX;
  ::fcntl(fd, F_RDADVISE, &advice);
#endif
}

long readIfInMemory(int, char*, size_t) {
  errno = ENOTSUP;  // no read here that refuses to wait for the disk
  return -1;
}

void startWriteBack(int, int64_t, int64_t) {
  // macOS has no call that starts a write-back without waiting for it.
}

int waitWrittenBack(int) {
  // Nothing was started: the fsync at the end of the writing wrote the file.
  return 0;
}

int writeOutFinished(int fd, int64_t) {
  // On macOS fsync moves the bytes to the drive without flushing the drive's cache:
  // the barrier of flushWrittenFiles then orders them before what comes after.
  return ::fsync(fd) == 0 ? 0 : errno;
}

bool flushCoversEarlierFiles() {
  // Each file met its own errors in its fsync at the end of its writing.
  return true;
}

int flushWrittenFiles(int fd) {
  // A barrier keeps every write before it ahead of those after it (the renames) at
  // a fraction of F_FULLFSYNC's cost; file systems without it get the full flush.
  if (::fcntl(fd, F_BARRIERFSYNC) == 0 || ::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  return ::fsync(fd) == 0 ? 0 : errno;
}

bool fileSystemFlushFits(int, int64_t) {
  // Each file met its own errors in its fsync; the barrier of the first flush then
  // covers those finished before it (flushCoversEarlierFiles).
  return false;
}

int flushFileSystem(int) {
  return ENOTSUP;
}

int writeOutNow(int fd) {
  // To the drive; the barrier of the last flush covers its cache.
  return ::fsync(fd) == 0 ? 0 : errno;
}

int flushDirectory(int fd) {
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  return ::fsync(fd) == 0 ? 0 : errno;
}

struct timespec modifiedTime(const struct stat& st) {
  return st.st_mtimespec;
}
