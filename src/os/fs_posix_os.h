// What fs_posix.cpp needs that Linux and macOS spell each their own way.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/// A descriptor closed when the object goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

/// Asks the system to read ahead generously on fd; a refusal changes nothing.
void adviseSequentialRead(int fd);

// Asks for the whole of fd's file to be read into memory now; only a hint.
void adviseWillRead(int fd);

/// Reads from fd as read(2) does, but only what is in memory already: -1 with errno
/// EAGAIN when nothing is, or with another errno where the system cannot tell.
long readIfInMemory(int fd, char* data, size_t size);

/// Starts writing length bytes of fd from offset (0: to the end) out to the disk,
/// without waiting for them; where the system has no such call, does nothing.
void startWriteBack(int fd, int64_t offset, int64_t length);

/// Waits for the write-back that startWriteBack started on fd to end, where the
/// system can tell; on failure returns an errno value: fd's own write-back error.
int waitWrittenBack(int fd);

/// After the last write to fd, of which startWriteBack has been asked for the first
/// writtenBack bytes: sends the rest on its way, so that the flush finds it written;
/// on failure returns an errno value (fd's own write-back error, where it is met).
int writeOutFinished(int fd, int64_t writtenBack);

/// True where one flushWrittenFiles makes durable every file on the same file system
/// whose writeOutFinished returned before it, each having met its own errors there;
/// false where each file is flushed by its own.
bool flushCoversEarlierFiles();

/// Makes durable what fd holds (and, where flushCoversEarlierFiles, what the files
/// finished before it hold); on failure returns an errno value: fd's own write-back
/// error among them, whoever else wrote to the file or flushed it.
int flushWrittenFiles(int fd);

/// True where one flushFileSystem of fd's file system makes every file on it durable
/// (a local file system whose sync reaches its journal and disk), and the machine
/// holds so little that other programs wrote and the disk has not that waiting for
/// it costs little beside ours bytes.
bool fileSystemFlushFits(int fd, int64_t ours);

/// Writes out and makes durable everything on fd's file system; on failure returns
/// an errno value.
int flushFileSystem(int fd);

/// Writes what fd holds out to the disk and waits for it; on failure returns an
/// errno value.
int writeOutNow(int fd);

/// Makes the entries of the directory open as fd durable; on failure returns an
/// errno value.
int flushDirectory(int fd);

/// The modification time in st.
struct timespec modifiedTime(const struct stat& st);
