#include <fcntl.h>

#include "os/fs_posix_os.h"

void adviseSequentialRead([[maybe_unused]] int fd) {
#ifndef KANDRELO_NO_READ_HINT
  // macOS has no posix_fadvise; F_RDAHEAD turns on its read-ahead for fd.
  ::fcntl(fd, F_RDAHEAD, 1);
#endif
}

int64_t modifiedNanoseconds(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
}
