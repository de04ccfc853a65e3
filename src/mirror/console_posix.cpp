#include "mirror/console.h"

#include <errno.h>
#include <unistd.h>

namespace {

// One write per message keeps lines whole when stdout and stderr share a pipe,
// and nothing waits in a buffer while a slow transfer runs.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed stream is not the run's failure; SIGPIPE ends us if it must
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void printOut(std::string_view text) {
  writeAll(STDOUT_FILENO, text);
}

void printErr(std::string_view text) {
  writeAll(STDERR_FILENO, text);
}
