#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "os/fs_posix_os.h"

void adviseSequentialRead([[maybe_unused]] int fd) {
#ifndef KANDRELO_NO_READ_HINT
  // Doubles the read-ahead window (bench/tuning.sh measures it).
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

void adviseWillRead([[maybe_unused]] int fd) {
#ifndef KANDRELO_NO_READ_HINT
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
#endif
}

long readIfInMemory(int fd, char* data, size_t size) {
  // A read that would wait for the disk fails at once, having started the read-ahead
  // that the read after it waits for.
  struct iovec piece = {data, size};
  return static_cast<long>(::preadv2(fd, &piece, 1, -1, RWF_NOWAIT));
}

void startWriteBack(int fd, int64_t offset, int64_t length) {
  // Only a hint: a file system without it writes the bytes back at the flush.
  ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

int writeOutFinished(int fd, int64_t writtenBack) {
  // A large file's last piece starts now; small files are left to the flush, whose
  // one write-back of many files costs less than a call for each.
  if (writtenBack > 0) startWriteBack(fd, writtenBack, 0);
  return 0;
}

int flushWrittenFiles(int fd) {
  // One syncfs writes back and flushes every file of the batch, with one journal
  // commit and one cache flush; an fdatasync a file costs both for each of them.
  return ::syncfs(fd) == 0 ? 0 : errno;
}

int writeOutNow(int fd) {
  return ::fdatasync(fd) == 0 ? 0 : errno;
}

int flushDirectory(int fd) {
  return ::fsync(fd) == 0 ? 0 : errno;
}

struct timespec modifiedTime(const struct stat& st) {
  return st.st_mtim;
}
