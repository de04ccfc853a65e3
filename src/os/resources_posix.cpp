#include <errno.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>

#include "os/resources.h"

size_t openFileLimit() {
  struct rlimit limit;
  const size_t most = std::numeric_limits<size_t>::max();
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most;
  // rlim_t is 64 bits wide on 32-bit builds too.
  return limit.rlim_cur > most ? most : static_cast<size_t>(limit.rlim_cur);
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
