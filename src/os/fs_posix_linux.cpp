#include <fcntl.h>

#include "os/fs_posix_os.h"

void adviseSequentialRead([[maybe_unused]] int fd) {
#ifndef KANDRELO_NO_READ_HINT
  // Doubles the read-ahead window (bench/tuning.sh measures it).
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

struct timespec modifiedTime(const struct stat& st) {
  return st.st_mtim;
}
