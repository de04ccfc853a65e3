#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "os/console.h"
#include "os/environment.h"

namespace {

// Set once a stream is gone for good; its messages are dropped from then on and
// the run goes on, so the files and the exit status do not depend on a reader.
bool g_gone[3] = {false, false, false};

// One write per message keeps lines whole when stdout and stderr share a pipe,
// and nothing waits in a buffer while a slow transfer runs.
void writeAll(int fd, std::string_view text) {
  while (!text.empty() && !g_gone[fd]) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A parent may hand over a non-blocking pipe: wait until it takes more.
      struct pollfd p = {fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    g_gone[fd] = true;  // EPIPE, EBADF, EIO, ENOSPC behind a redirect, ...
  }
}

}  // namespace

void printOut(std::string_view text) {
  writeAll(STDOUT_FILENO, text);
}

void printErr(std::string_view text) {
  writeAll(STDERR_FILENO, text);
}

bool outputIsLiveTerminal() {
  if (!::isatty(STDOUT_FILENO)) return false;
  // Without TERM the kind of terminal is unknown, as on a serial line: plain text only.
  const char* term = environmentVariable("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

int terminalColumns() {
  struct winsize size = {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}
