#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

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

// A file's bytes are sent on their way to the disk every so often while it is
// written, so that the flush before its rename finds little left to write.
constexpr int64_t kWriteBackStep = 8 << 20;
// Starting the write-back is not enough where the disk is itself a cache (a loop
// device on a file, a virtual disk): every so often the bytes so far are flushed
// too, on another thread, so that the last flush has only the tail left to write.
constexpr int64_t kEarlyFlushStep = 64 << 20;

// Files finished so far, counted; and for each file system, how many of them the
// last flush there is known to have made durable. A flush covers every file that
// was finished when it began, so a file finished before it needs none of its own.
std::atomic<uint64_t> g_filesFinished{0};
std::mutex g_flushedMutex;
std::vector<std::pair<uint64_t, uint64_t>> g_flushed;  // device, files finished

bool flushedSince(uint64_t device, uint64_t finishedAs) {
  std::lock_guard<std::mutex> lock(g_flushedMutex);
  for (const auto& [dev, upTo] : g_flushed) {
    if (dev == device) return upTo >= finishedAs;
  }
  return false;
}

void noteFlushed(uint64_t device, uint64_t upTo) {
  std::lock_guard<std::mutex> lock(g_flushedMutex);
  for (auto& [dev, known] : g_flushed) {
    if (dev == device) {
      known = std::max(known, upTo);
      return;
    }
  }
  g_flushed.emplace_back(device, upTo);
}

// Locks a temporary file just made, for as long as it stays open, so that another
// run's removeAbandonedTemps leaves it alone. False when such a clean-up holds it or
// has removed it already. Where the file system has no locks, neither side gets one
// and the clean-up removes nothing.
bool holdAsOurs(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  struct stat st;
  return ::fstat(fd, &st) != 0 || st.st_nlink > 0;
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

FileIdentity identifyUnsharedFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return {};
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
  readYet_ = fromMemory_ = false;
  return true;
}

FileIdentity InputFile::identity() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return FileIdentity{};
  return identityOf(st);
}

void InputFile::willReadAll() {
  adviseWillRead(fd_);
}

long InputFile::read(char* data, size_t size, std::string* err) {
  // Files are read start to end once, so a larger read-ahead pays; but only a file
  // that filled its first read is worth the call: most files fit in one.
  if (fullReads_ == 1) {
    adviseSequentialRead(fd_);
    fullReads_ = 2;
  }
  // The first read tells whether the file was in memory (firstReadFromMemory).
  bool first = !readYet_;
  readYet_ = true;
  while (true) {
    ssize_t n = first ? readIfInMemory(fd_, data, size) : -1;
    fromMemory_ = first && n >= 0;
    first = false;
    if (n < 0) n = ::read(fd_, data, size);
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
    std::string temp = dir + newTempFileName();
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
        if (fd >= 0 && !holdAsOurs(fd)) {
          // Another run's clean-up took it in the moment before the lock: it is
          // that run's to remove, and this one tries another name.
          ::close(fd);
          fd = -1;
          saved = EEXIST;
        }
        if (fd < 0) forgetPendingTemp(&slot);
      }
    }
    if (fd >= 0) {
      fd_ = fd;
      slot_ = slot;
      tempPath_ = std::move(temp);
      target_ = target;
      finished_ = durable_ = false;
      sendError_.clear();
      written_ = writtenBack_ = handedToFlush_ = 0;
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
    written_ += n;
  }
  if (written_ - writtenBack_ >= kWriteBackStep) {
    startWriteBack(fd_, writtenBack_, written_ - writtenBack_);
    writtenBack_ = written_;
  }
  return true;
}

bool ReplacementFile::empty(std::string* err) {
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
    *err = failed(errno);
    return false;
  }
  written_ = writtenBack_ = handedToFlush_ = 0;
  return true;
}

WrittenData::~WrittenData() {
  if (fd_ >= 0) ::close(fd_);
}

bool WrittenData::flush(std::string* err) {
  int code = writeOutNow(fd_);
  if (code == 0) return true;
  *err = errnoText(code);
  return false;
}

std::optional<WrittenData> ReplacementFile::takeEarlyFlush() {
  if (written_ - handedToFlush_ < kEarlyFlushStep) return std::nullopt;
  // Opened anew, not duplicated: a write-back error is reported once to each open
  // file, and the one the early flush meets must still reach the file's own last
  // flush. Short of descriptors, the last flush does it all.
  int fd = ::open(tempPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  handedToFlush_ = written_;
  return WrittenData(fd);
}

bool ReplacementFile::finish(std::string* err) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    *err = failed(errno);
    return false;
  }
  if (int code = writeOutFinished(fd_, writtenBack_)) {
    *err = failed(code);
    return false;
  }
  device_ = static_cast<uint64_t>(st.st_dev);
  finishedAs_ = g_filesFinished.fetch_add(1) + 1;
  finished_ = true;
  return true;
}

void ReplacementFile::sendToDisk() {
  // A file sent in pieces as it was written had its tail sent by finish().
  if (finished_ && !durable_ && writtenBack_ == 0) startWriteBack(fd_, 0, 0);
}

bool ReplacementFile::awaitSent(std::string* err) {
  if (!sendError_.empty() || !finished_ || durable_) return sendError_.empty();
  if (int code = waitWrittenBack(fd_)) {
    sendError_ = failed(code);
    *err = sendError_;
    return false;
  }
  return true;
}

bool ReplacementFile::durableWhenFinished() {
  return false;
}

void ReplacementFile::makeDurableTogether(const std::vector<ReplacementFile*>& files) {
  auto waiting = [](const ReplacementFile* file) {
    return file->finished_ && !file->durable_ && file->sendError_.empty();
  };
  std::vector<uint64_t> tried;
  std::vector<ReplacementFile*> group;
  for (const ReplacementFile* lead : files) {
    // A flush reaches its own file system only.
    if (!waiting(lead) || std::find(tried.begin(), tried.end(), lead->device_) != tried.end()) {
      continue;
    }
    tried.push_back(lead->device_);
    group.clear();
    int64_t bytes = 0;
    for (ReplacementFile* file : files) {
      if (file->device_ != lead->device_ || !waiting(file)) continue;
      group.push_back(file);
      bytes += file->written_;
    }
    // Where it does not fit, or fails, each file's own flush finds its own error.
    if (!fileSystemFlushFits(lead->fd_, bytes) || flushFileSystem(lead->fd_) != 0) continue;
    for (ReplacementFile* file : group) {
      // Written out by the flush; whether without error, each file's own descriptor
      // tells, once.
      if (int code = waitWrittenBack(file->fd_)) {
        file->sendError_ = file->failed(code);
      } else {
        file->durable_ = true;
      }
    }
  }
}

bool ReplacementFile::makeDurable(std::string* err) {
  if (durable_) return true;
  // An error that the wait for the write-back met is not reported again by the flush.
  if (!sendError_.empty()) {
    *err = sendError_;
    return false;
  }
  const bool covers = flushCoversEarlierFiles();
  if (!covers || !flushedSince(device_, finishedAs_)) {
    const uint64_t upTo = g_filesFinished.load();
    if (int code = flushWrittenFiles(fd_)) {
      *err = failed(code);
      return false;
    }
    if (covers) noteFlushed(device_, upTo);
  }
  durable_ = true;
  return true;
}

bool ReplacementFile::commit(std::string* err) {
  if (!makeDurable(err)) return false;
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
  // The bytes are durable: a close can report nothing that matters now.
  ::close(fd_);
  fd_ = -1;
  return true;
}

namespace {

// Whether the files open as a and b hold the same bytes, read from the start.
bool sameBytes(int a, int b) {
  char left[64 << 10], right[64 << 10];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(a, left, sizeof left, at);
    if (n < 0 || ::pread(b, right, sizeof right, at) != n) return false;
    if (n == 0) return true;
    if (memcmp(left, right, static_cast<size_t>(n)) != 0) return false;
    at += n;
  }
}

}  // namespace

bool ReplacementFile::keepSameTarget() {
  struct stat ours, theirs;
  if (!finished_ || ::fstat(fd_, &ours) != 0) return false;
  Descriptor target(::open(target_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  Descriptor temp(::open(tempPath_.c_str(), O_RDONLY | O_CLOEXEC));
  if (target.get() < 0 || temp.get() < 0 || ::fstat(target.get(), &theirs) != 0 ||
      !S_ISREG(theirs.st_mode) || theirs.st_nlink != 1 || theirs.st_size != ours.st_size ||
      (theirs.st_mode & 07777) != (ours.st_mode & 07777) || theirs.st_uid != ours.st_uid ||
      theirs.st_gid != ours.st_gid || !sameBytes(temp.get(), target.get()) ||
      ::futimens(target.get(), nullptr) != 0) {
    return false;
  }
  discard();
  return true;
}

void ReplacementFile::discard() {
  // Removed while still open and locked, so that no other run's clean-up can have
  // taken the name in between.
  if (!tempPath_.empty()) {
    ::unlink(tempPath_.c_str());
    tempPath_.clear();
    forgetPendingTemp(&slot_);
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::string currentDirectory() {
  std::string path(256, '\0');
  while (::getcwd(path.data(), path.size()) == nullptr) {
    if (errno != ERANGE || path.size() >= (1u << 20)) return "";
    path.resize(path.size() * 2);
  }
  path.resize(strlen(path.c_str()));
  return path;
}

bool syncDirectory(const std::string& dir, std::string* err) {
  Descriptor fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int code = fd.get() < 0 ? errno : flushDirectory(fd.get());
  if (code == 0) return true;
  *err = errnoText(code);
  return false;
}

namespace {

// True when held is the very file that one of spare's names leads to in dirFd: the
// name itself, or on a file system that folds case (macOS's by default, a folder
// made case-insensitive on Linux) the same name spelled otherwise.
bool isSpareFile(int dirFd, const std::vector<std::string>& spare, const struct stat& held) {
  for (const std::string& name : spare) {
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == held.st_dev &&
        st.st_ino == held.st_ino) {
      return true;
    }
  }
  return false;
}

}  // namespace

int removeAbandonedTemps(const std::string& dir, const std::vector<std::string>& spare) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.empty() ? "." : dir.c_str()),
                                              ::closedir);
  if (!listing) return 0;
  const int dirFd = ::dirfd(listing.get());
  int removed = 0;
  while (const struct dirent* entry = ::readdir(listing.get())) {
    const char* name = entry->d_name;
    if (!isTempFileName(name)) continue;
    Descriptor fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat held, there;
    // A lock had means that no live run holds the file; it is removed only while
    // the lock is held, only if the name still leads to that very file, and only if
    // no listed name does. The file is told by what the system says, not by its name,
    // as only the system knows which spellings lead to one file.
    if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) ||
        ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::fstatat(dirFd, name, &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_dev != held.st_dev ||
        there.st_ino != held.st_ino || isSpareFile(dirFd, spare, held)) {
      continue;
    }
    if (::unlinkat(dirFd, name, 0) == 0) ++removed;
  }
  return removed;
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
