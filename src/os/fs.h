// File-system service: the few file operations kandrelo needs, behind one header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/// What a status query says about a path.
enum class PathState { kMissing, kPresent, kUnknown };

/// Queries the status of path; kMissing only when it certainly does not exist.
PathState queryPath(const std::string& path);

/// What tells one version of a file from another: which file it is, its size and
/// the time it was last written.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  // The time it was last written, as the platform counts it: whole seconds from its
  // epoch and nanoseconds into the second, which no file's time takes out of range.
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanoseconds = 0;
  bool known = false;

  bool operator==(const FileIdentity&) const = default;
};

/// The identity of the file at path now; known is false when it cannot be had.
FileIdentity identifyPath(const std::string& path);

/// The identity of the file at path where path itself names a plain file that has no
/// other name (no symbolic link, one hard link), so that no other path in a tree of
/// plain folders leads to it; known is false otherwise.
FileIdentity identifyUnsharedFile(const std::string& path);

/// Removes the file at path; on failure returns false and sets *err.
bool removeFile(const std::string& path, std::string* err);

/// A file opened for reading; closed when the object goes.
class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  /// Takes over other's file, which is left closed.
  InputFile(InputFile&& other) noexcept { *this = std::move(other); }
  InputFile& operator=(InputFile&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
      short_ = other.short_;
      fullReads_ = other.fullReads_;
      readYet_ = other.readYet_;
      fromMemory_ = other.fromMemory_;
    }
    return *this;
  }
  ~InputFile();

  /// Opens path for sequential reading; on failure returns false and sets *err.
  bool open(const std::string& path, std::string* err);

  /// Reads up to size bytes; returns the count (0 at the end) or -1 with *err set.
  long read(char* data, size_t size, std::string* err);

  /// Says the whole file is to be read soon, so that the system may start reading
  /// it from the disk now; only a hint.
  void willReadAll();

  /// Closes the file early; a close error is of no use to a reader.
  void close();

  /// The identity of the open file.
  FileIdentity identity() const;

  /// True when the last open failed for want of descriptors.
  bool shortOfDescriptors() const { return short_; }

  /// Whether the first read found its bytes in memory, with no wait for the disk;
  /// false before it, and where the system cannot tell.
  bool firstReadFromMemory() const { return fromMemory_; }

  bool isOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  bool short_ = false;
  int fullReads_ = 0;  // reads that filled the whole request, counted up to two
  bool readYet_ = false;
  bool fromMemory_ = false;
};

/// Reads what file holds from where it is, up to most bytes, into *text; a file with
/// more is seen by *text holding most bytes. On failure returns false and sets *err.
bool readUpTo(InputFile* file, size_t most, std::string* text, std::string* err);

/// Opens path into *file where it can, which says the path is there; where it
/// cannot, queries its status as queryPath does.
inline PathState openIfPresent(const std::string& path, InputFile* file) {
  std::string err;
  return file->open(path, &err) ? PathState::kPresent : queryPath(path);
}

/// A second hold on a file being written, for a flush on another thread while the
/// writing goes on; let go when the object goes.
class WrittenData {
 public:
  WrittenData() = default;
  explicit WrittenData(int fd) : fd_(fd) {}
  WrittenData(const WrittenData&) = delete;
  WrittenData& operator=(const WrittenData&) = delete;
  WrittenData(WrittenData&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  WrittenData& operator=(WrittenData&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~WrittenData();

  /// Sends what the file held when the hold was taken (or more) to the disk; on
  /// failure returns false and sets *err.
  bool flush(std::string* err);

 private:
  int fd_ = -1;
};

/// A new file beside its target that replaces the target only when committed.
/// Until then the target is untouched; an uncommitted file is removed when the
/// object goes, and also when the process is interrupted by a signal. From its
/// creation until it is committed or removed the file is held open, which tells
/// other runs' removeAbandonedTemps that it is still being made.
class ReplacementFile {
 public:
  ReplacementFile() = default;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();

  /// Creates the temporary file for target; on failure returns false and sets *err.
  bool create(const std::string& target, std::string* err);

  /// Appends size bytes; on failure returns false and sets *err.
  bool write(const char* data, size_t size, std::string* err);

  /// Drops what was written so far, so that the next write starts the file over;
  /// on failure returns false and sets *err.
  bool empty(std::string* err);

  /// Every 64 MiB written, a hold for a flush of them on another thread, so that a
  /// large file is on the disk soon after its last byte; otherwise none.
  std::optional<WrittenData> takeEarlyFlush();

  /// Ends the writing after the last write and starts the bytes on their way to the
  /// disk; on failure returns false and sets *err.
  bool finish(std::string* err);

  /// Starts the finished file's bytes on their way to the disk without waiting for
  /// them, where the system can. Only a hint.
  void sendToDisk();

  /// Waits until what sendToDisk sent is written, where the system can tell: files
  /// that were all sent and waited for before the first of their flushes share its
  /// journal commit. On failure (the file's own write error) returns false and sets
  /// *err; the file cannot be made durable then.
  bool awaitSent(std::string* err);

  /// Makes the finished file's bytes durable, so that no crash after the commit can
  /// leave less under the target's name; one flush serves every file finished before
  /// it. On failure returns false and sets *err.
  bool makeDurable(std::string* err);

  /// Makes the finished files durable together, on each file system where one flush
  /// of it covers them and waits for little else, each also having its own write
  /// errors looked at there. The files it leaves (durable() false) are each made
  /// durable by their own makeDurable, which also reports the error met here.
  static void makeDurableTogether(const std::vector<ReplacementFile*>& files);

  /// True where a file is made durable as it is finished, so that gathering finished
  /// files for a flush together gains nothing.
  static bool durableWhenFinished();

  /// True once the file's bytes are durable.
  bool durable() const { return durable_; }

  /// Renames the finished file over the target (mode 0666 less the umask), once its
  /// bytes are durable (makeDurable, if the caller has not called it).
  bool commit(std::string* err);

  /// Opens the finished file for reading, so that what a commit would put in place
  /// can be checked first; on failure returns false and sets *err.
  bool openFinished(InputFile* file, std::string* err) const {
    if (finished_) return file->open(tempPath_, err);
    *err = "the file is not finished";
    return false;
  }

  /// When the target is a plain file that a commit would leave as it is (the same
  /// bytes, mode and owner), drops this file instead and sets the target's
  /// modification time to now, writing nothing; returns true then. Otherwise, and
  /// on any failure, changes nothing and returns false.
  bool keepSameTarget();

  /// True from create until finish: the file takes writes.
  bool isOpen() const { return fd_ >= 0 && !finished_; }

  /// The path of the temporary file, which may be read once closed; "" when there is none.
  const std::string& tempPath() const { return tempPath_; }

  /// True when the last failure was for want of disk space, quota or descriptors:
  /// one that may pass once other work has given them back.
  bool shortOfResources() const { return short_; }

 private:
  void discard();
  std::string failed(int code);

  int fd_ = -1;
  bool short_ = false;
  bool finished_ = false;
  bool durable_ = false;
  int slot_ = -1;  // where a signal finds the temporary file's name
  std::string tempPath_;
  std::string target_;
  std::string sendError_;  // met by awaitSent, for makeDurable to report
  // Where the bytes are on their way to the disk, for the flush that covers them.
  int64_t written_ = 0;
  int64_t writtenBack_ = 0;    // the bytes whose write-back has been started
  int64_t handedToFlush_ = 0;  // the bytes of the last early flush taken
  uint64_t device_ = 0;
  uint64_t finishedAs_ = 0;  // the count of files finished, this one included
};

/// The current directory as an absolute path, or "" where it cannot be had.
std::string currentDirectory();

/// Makes the entries of directory dir ("" for the current one) durable: names renamed
/// into it or removed from it stay so through a crash. On failure returns false and
/// sets *err.
bool syncDirectory(const std::string& dir, std::string* err);

/// Removes from dir ("" for the current one) the temporary files of runs that ended
/// without removing them (a crash, a power cut, a kill): those that no live process
/// holds, and never a file that one of spare's names leads to (leaf names in dir, in
/// any order: files the checksum list names, which only look like ours; on Windows
/// compared as its file systems compare names). Returns how many it removed.
int removeAbandonedTemps(const std::string& dir, const std::vector<std::string>& spare = {});

/// Makes SIGINT, SIGTERM, SIGHUP and SIGPIPE remove every pending temporary file and exit
/// with status 128+signal, unless the caller started us with the signal ignored;
/// also lets writes past a file-size limit fail instead of killing.
void installInterruptCleanup();

/// For a worker thread: a write to a connection the peer closed fails with an
/// error there instead of raising SIGPIPE, which stays the main thread's business.
void shieldThreadFromBrokenPipes();
