#include <fcntl.h>

#include "os/fs_posix_os.h"

void adviseSequentialRead([[maybe_unused]] int fd) {
#ifndef KANDRELO_NO_READ_HINT
  // Doubles the read-ahead window (bench/tuning.sh measures it).
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

int64_t modifiedNanoseconds(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}
