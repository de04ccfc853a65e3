// What fs_posix.cpp needs that Linux and macOS spell each their own way.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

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

/// After the last write to fd, of which startWriteBack has been asked for the first
/// writtenBack bytes: sees that the next flushWrittenFiles covers all of them; on
/// failure returns an errno value.
int writeOutFinished(int fd, int64_t writtenBack);

/// Makes durable what fd holds and what every file on the same file system whose
/// writeOutFinished returned before holds; on failure returns an errno value.
int flushWrittenFiles(int fd);

/// Writes what fd holds out to the disk and waits for it; on failure returns an
/// errno value.
int writeOutNow(int fd);

/// Makes the entries of the directory open as fd durable; on failure returns an
/// errno value.
int flushDirectory(int fd);

/// The modification time in st.
struct timespec modifiedTime(const struct stat& st);
