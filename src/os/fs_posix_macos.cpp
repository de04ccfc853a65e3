#include <fcntl.h>

#include "os/fs_posix_os.h"

void adviseSequentialRead([[maybe_unused]] int fd) {
#ifndef KANDRELO_NO_READ_HINT
  // macOS has no posix_fadvise; F_RDAHEAD turns on its read-ahead for fd.
  ::fcntl(fd, F_RDAHEAD, 1);
#endif
}

struct timespec modifiedTime(const struct stat& st) {
  return st.st_mtimespec;
}
