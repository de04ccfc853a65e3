#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <random>

#include "os/fs.h"
#include "os/fs_posix_os.h"
#include "os/pending_temps.h"

// A 32-bit off_t cannot stat, read or write a file past 2 GiB: 32-bit builds need
// -D_FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) >= 8, "64-bit file offsets required");

namespace {

const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void unlinkPath(const char* path) {
  ::unlink(path);
}

// poll() and clock_gettime() are among the few calls a signal handler may make.
void pauseBriefly() {
  ::poll(nullptr, 0, 1);
}

int64_t monotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

extern "C" void onInterrupt(int sig) {
  removePendingTempsForInterrupt(unlinkPath, pauseBriefly, monotonicMs, 5000);
  ::_exit(128 + sig);
}

// A file step with the clean-up signals blocked on this thread: the handler waits
// for every step under way to end, so it must never run inside one. The signal
// goes to another thread, or waits here until the step is over.
class FileStep {
 public:
  FileStep() {
    sigset_t block;
    sigemptyset(&block);
    for (int sig : kCleanupSignals) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &saved_);
    if (!beginFileStep()) {
      // An interrupt is ending the process and removing what was made; this
      // thread makes nothing more and reports nothing, it only waits for the end.
      pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
      for (;;) ::pause();
    }
  }
  ~FileStep() {
    finishFileStep();
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  FileStep(const FileStep&) = delete;
  FileStep& operator=(const FileStep&) = delete;

 private:
  sigset_t saved_;
};

FileIdentity identityOf(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  const struct timespec modified = modifiedTime(st);
  id.modifiedSeconds = static_cast<int64_t>(modified.tv_sec);
  id.modifiedNanoseconds = modified.tv_nsec;
  id.known = true;
  return id;
}

std::string errnoText(int err) {
  return ::strerror(err);
}

std::string randomSuffix() {
  thread_local std::mt19937 engine{std::random_device{}()};
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> pick(0, sizeof(kAlphabet) - 2);
  std::string s(6, ' ');
  for (char& c : s) c = kAlphabet[pick(engine)];
  return s;
}

}  // namespace

PathState queryPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return PathState::kPresent;
  return errno == ENOENT ? PathState::kMissing : PathState::kUnknown;
}

FileIdentity identifyPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FileIdentity{};
  return identityOf(st);
}

bool removeFile(const std::string& path, std::string* err) {
  if (::unlink(path.c_str()) == 0) return true;
  *err = errnoText(errno);
  return false;
}

InputFile::~InputFile() {
  close();
}

void InputFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool InputFile::open(const std::string& path, std::string* err) {
  close();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    short_ = errno == EMFILE || errno == ENFILE;
    *err = errnoText(errno);
    return false;
  }
  short_ = false;
  fullReads_ = 0;
  return true;
}

FileIdentity InputFile::identity() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return FileIdentity{};
  return identityOf(st);
}

long InputFile::read(char* data, size_t size, std::string* err) {
  // Files are read start to end once, so a larger read-ahead pays; but only a file
  // that filled its first read is worth the call: most files fit in one.
  if (fullReads_ == 1) {
    adviseSequentialRead(fd_);
    fullReads_ = 2;
  }
  while (true) {
    ssize_t n = ::read(fd_, data, size);
    if (n >= 0) {
      if (fullReads_ == 0 && static_cast<size_t>(n) == size && size > 0) fullReads_ = 1;
      return static_cast<long>(n);
    }
    if (errno == EINTR) continue;
    *err = errnoText(errno);
    return -1;
  }
}

ReplacementFile::~ReplacementFile() {
  discard();
}

// The text of a failure, noting whether it was for want of space or descriptors.
std::string ReplacementFile::failed(int code) {
  short_ = code == ENOSPC || code == EDQUOT || code == EMFILE || code == ENFILE;
  return errnoText(code);
}

bool ReplacementFile::create(const std::string& target, std::string* err) {
  discard();
  short_ = false;
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  if (slash != std::string::npos && slash + 1 == target.size()) {
    *err = errnoText(EISDIR);  // "name/" can only ever be a directory
    return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = dir + ".kandrelo-" + randomSuffix() + ".tmp";
    if (temp.size() >= 4096) {
      *err = failed(ENAMETOOLONG);
      return false;
    }
    int slot, fd = -1, saved = EMFILE;
    {
      // Nothing in a step may take a lock (an allocation does): the thread that
      // holds it may be the one an interrupt stopped, waiting for this step.
      FileStep step;
      // Noted before the file exists, so that no moment has a file a signal misses.
      slot = notePendingTemp(temp);
      if (slot >= 0) {
        // 0666 lets the umask decide the final mode, as for any file a tool creates.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        saved = errno;
        if (fd < 0) forgetPendingTemp(&slot);
      }
    }
    if (fd >= 0) {
      fd_ = fd;
      slot_ = slot;
      tempPath_ = std::move(temp);
      target_ = target;
      return true;
    }
    if (saved != EEXIST) {
      *err = failed(saved);  // every slot taken counts as descriptors run out
      return false;
    }
  }
  *err = errnoText(EEXIST);
  return false;
}

bool ReplacementFile::write(const char* data, size_t size, std::string* err) {
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = failed(errno);
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReplacementFile::empty(std::string* err) {
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
    *err = failed(errno);
    return false;
  }
  return true;
}

bool ReplacementFile::close(std::string* err) {
  int fd = fd_;
  fd_ = -1;
  // A failed close can mean lost data (quota, NFS), so it counts as a failed write.
  if (::close(fd) != 0 && errno != EINTR) {
    *err = failed(errno);
    return false;
  }
  return true;
}

bool ReplacementFile::commit(std::string* err) {
  int renamed, saved;
  {
    // Once an interrupt has begun no file appears, a finished one included.
    FileStep step;
    renamed = ::rename(tempPath_.c_str(), target_.c_str());
    saved = errno;
    if (renamed == 0) forgetPendingTemp(&slot_);
  }
  if (renamed != 0) {
    *err = failed(saved);
    return false;
  }
  tempPath_.clear();
  return true;
}

void ReplacementFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (tempPath_.empty()) return;
  ::unlink(tempPath_.c_str());
  tempPath_.clear();
  forgetPendingTemp(&slot_);
}

void installInterruptCleanup() {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  for (int sig : kCleanupSignals) sigaddset(&sa.sa_mask, sig);
  for (int sig : kCleanupSignals) {
    // A signal the caller chose to ignore (nohup, a background job, a service
    // manager) stays ignored: the run was meant to survive it.
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
  // Past a file-size limit a write should fail with EFBIG and be reported, not
  // kill the process with a half-written temporary file.
  signal(SIGXFSZ, SIG_IGN);
}

void shieldThreadFromBrokenPipes() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
