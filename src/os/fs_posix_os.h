// What fs_posix.cpp needs that Linux and macOS spell each their own way.
#pragma once

#include <sys/stat.h>
#include <time.h>

/// Asks the system to read ahead generously on fd; a refusal changes nothing.
void adviseSequentialRead(int fd);

/// The modification time in st.
struct timespec modifiedTime(const struct stat& st);
