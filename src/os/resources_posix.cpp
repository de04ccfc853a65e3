#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "os/resources.h"

size_t openFileLimit() {
  struct rlimit limit;
  const size_t most = std::numeric_limits<size_t>::max();
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most;
  // rlim_t is 64 bits wide on 32-bit builds too.
  return limit.rlim_cur > most ? most : static_cast<size_t>(limit.rlim_cur);
}

void reserveDescriptors(size_t count) {
  count = std::min(count, openFileLimit());
  if (count < 2) return;
  int low = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (low < 0) return;  // only sooner: without it the table grows when it must
  // The table grows to hold the highest descriptor ever open, and never shrinks.
  int high = ::fcntl(low, F_DUPFD_CLOEXEC, static_cast<int>(std::min<size_t>(count - 1, 1 << 20)));
  if (high >= 0) ::close(high);
  ::close(low);
}

bool isDescriptorShortage(long socketError) {
  return socketError == EMFILE || socketError == ENFILE;
}

long lastSocketError() {
  return errno;
}

bool descriptorsRunOut() {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  if (probe >= 0) {
    close(probe);
    return false;
  }
  return isDescriptorShortage(errno);
}
