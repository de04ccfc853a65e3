#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <initializer_list>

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

int waitWrittenBack(int fd) {
  // Reports the file's own write-back error once to this descriptor; its flush
  // would report it next, so the caller keeps it.
  return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WAIT_AFTER) == 0
             ? 0
             : errno;
}

int writeOutFinished(int fd, int64_t writtenBack) {
  // A large file's last piece starts now; small files are sent a batch at a time by
  // the flusher (sendToDisk), as a call on the writing thread may wait for a journal
  // commit under way.
  if (writtenBack > 0) startWriteBack(fd, writtenBack, 0);
  return 0;
}

bool flushCoversEarlierFiles() {
  // A syncfs would cover them, but it also waits for whatever other programs have
  // written to the file system, reaches no FUSE file system's own flush, and since
  // Linux 5.8 reports only the errors met since its descriptor was opened, not
  // those of each file it wrote: each file is flushed by its own descriptor, which
  // returns that file's own error. Flushes made side by side share their journal
  // commits and the disk's cache flushes.
  return false;
}

int flushWrittenFiles(int fd) {
  return ::fdatasync(fd) == 0 ? 0 : errno;
}

namespace {

// Bytes of the machine's page cache waiting to be written, or under way: what a
// syncfs may have to wait for, when it is on the same file system.
int64_t unwrittenBytes() {
  Descriptor meminfo(::open("/proc/meminfo", O_RDONLY | O_CLOEXEC));
  char text[4096];
  ssize_t n = meminfo.get() < 0 ? -1 : ::read(meminfo.get(), text, sizeof text - 1);
  if (n <= 0) return INT64_MAX;
  text[n] = '\0';
  int64_t total = 0;
  for (const char* field : {"\nDirty:", "\nWriteback:"}) {
    const char* at = ::strstr(text, field);
    if (at == nullptr) return INT64_MAX;
    total += ::strtoll(at + ::strlen(field), nullptr, 10) * 1024;
  }
  return total;
}

}  // namespace

bool fileSystemFlushFits(int fd, int64_t ours) {
  // syncfs reaches the journal and the disk of these; not the server of FUSE, NFS
  // or SMB, nor every layer of overlayfs, where each file takes its own flush.
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // btrfs
    case 0xF2F52010:  // F2FS
      break;
    default: return false;
  }
  // It also writes and waits for whatever else is waiting there: with much of that
  // about, each of ours takes its own flush, which writes only its own file.
  constexpr int64_t kOthersAtMost = 32 << 20;
  return unwrittenBytes() - ours <= kOthersAtMost;
}

int flushFileSystem(int fd) {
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
