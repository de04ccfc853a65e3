// What fs_posix.cpp needs that Linux and macOS spell each their own way.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

/// Asks the system to read ahead generously on fd; a refusal changes nothing.
void adviseSequentialRead(int fd);

/// The modification time in st, in nanoseconds since the epoch.
int64_t modifiedNanoseconds(const struct stat& st);
