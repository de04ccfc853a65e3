#include <fcntl.h>

#include "mirror/read_hint.h"

void adviseSequentialRead([[maybe_unused]] int fd) {
#ifndef KANDRELO_NO_READ_HINT
  // Doubles the read-ahead window (bench/tuning.sh measures it).
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}
