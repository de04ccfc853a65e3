#include <errno.h>
#include <sys/resource.h>

#include <limits>

#include "mirror/resources.h"

size_t openFileLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<size_t>::max();
  }
  return static_cast<size_t>(limit.rlim_cur);
}

bool isDescriptorShortage(long socketError) {
  return socketError == EMFILE || socketError == ENFILE;
}
