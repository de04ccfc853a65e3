#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "os/fs.h"
#include "os/interrupt_win32.h"
#include "os/pending_temps.h"
#include "os/utf16_win32.h"

// Files are opened with the wide-character API, so every name in UTF-8 reaches the
// file system whole, and through the "\\?\" form, so a path past MAX_PATH works.
// Handles are kept as C runtime descriptors (_open_osfhandle): the classes have the
// same members on every platform, and _close releases the handle.

namespace {

// STATUS_CONTROL_C_EXIT: the status Windows ends a console program with on Ctrl-C.
constexpr UINT kInterruptedStatus = 0xC000013A;

// ERROR_DISK_QUOTA_EXCEEDED, which mingw-w64's headers do not name.
constexpr DWORD kDiskQuotaExceeded = 1295;

// The "\\?\" form of path, made absolute against the current directory.
std::wstring longPath(const std::string& path) {
  std::wstring wide = widen(path);
  if (wide.rfind(L"\\\\?\\", 0) == 0) return wide;
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return wide;  // the open that follows reports the error
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  full.resize(n);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
  return L"\\\\?\\" + full;
}

// Windows file systems take at most 255 UTF-16 units per name; a longer element is
// reported as Linux reports it, the same under every file system and under Wine.
bool hasOverlongElement(const std::wstring& path) {
  size_t start = 4;  // after "\\?\"
  while (start < path.size()) {
    size_t end = path.find(L'\\', start);
    if (end == std::wstring::npos) end = path.size();
    if (end - start > 255) return true;
    start = end + 1;
  }
  return false;
}

// "file/" names a directory: for a plain file Linux says "Not a directory".
bool isFileUsedAsDirectory(const std::string& path) {
  if (path.empty() || (path.back() != '/' && path.back() != '\\')) return false;
  std::wstring wide = widen(path);
  while (!wide.empty() && (wide.back() == L'/' || wide.back() == L'\\')) wide.pop_back();
  DWORD attributes = GetFileAttributesW(longPath(narrow(wide)).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool isDirectory(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

HANDLE osHandle(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// Wraps handle in a C runtime descriptor; closes it and returns -1 when that fails.
int toDescriptor(HANDLE handle, int flags) {
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) CloseHandle(handle);
  return fd;
}

FileIdentity identityOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return FileIdentity{};
  FileIdentity id;
  id.device = info.dwVolumeSerialNumber;
  id.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  id.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  uint64_t ticks = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                   info.ftLastWriteTime.dwLowDateTime;
  // 100 ns ticks since 1601.
  id.modifiedSeconds = static_cast<int64_t>(ticks / 10000000);
  id.modifiedNanoseconds = static_cast<int64_t>(ticks % 10000000) * 100;
  id.known = true;
  return id;
}

// Every temporary file is locked at this byte, far past any end, for as long as it
// is open: another run's removeAbandonedTemps takes only a file it can lock there.
constexpr DWORD kHeldAtHigh = 0x7FFFFFFF;

bool lockHeldByte(HANDLE h) {
  OVERLAPPED at = {};
  at.Offset = 0xFFFFFFFE;
  at.OffsetHigh = kHeldAtHigh;
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

// Locks a temporary file just made; false when another run's clean-up holds it or
// has marked it for removal in the moment before the lock. Where the file system
// has no locks, neither side gets one and the clean-up removes nothing.
bool holdAsOurs(HANDLE h) {
  if (!lockHeldByte(h)) return GetLastError() != ERROR_LOCK_VIOLATION;
  FILE_STANDARD_INFO info = {};
  return !GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof(info)) ||
         !info.DeletePending;
}

// Makes a new file at path and opens it for writing, with deletion allowed (as an
// interrupt's clean-up needs) and locked as in use, before any other run can take it:
// made first by a handle that refuses deletion to others, where another run's
// clean-up would open it to remove it, and that handle closed once the lock is had.
// INVALID_HANDLE_VALUE, with the last error set, when it cannot be made; a file that
// another run took all the same is left to that run (holdAsOurs).
HANDLE createHeldFile(const std::wstring& path) {
  HANDLE first = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (first == INVALID_HANDLE_VALUE) return first;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD code = GetLastError();
  if (h != INVALID_HANDLE_VALUE && !holdAsOurs(h)) {
    CloseHandle(h);
    CloseHandle(first);
    SetLastError(ERROR_FILE_EXISTS);  // taken: tried anew under another name
    return INVALID_HANDLE_VALUE;
  }
  CloseHandle(first);
  if (h == INVALID_HANDLE_VALUE) {
    DeleteFileW(path.c_str());
    SetLastError(code);
  }
  return h;
}

// The writer's handle allows deletion, so the name goes now and the data with the
// last handle, when the process ends.
void deleteTemp(const char* path) {
  DeleteFileW(longPath(path).c_str());
}

// Runs on a thread of its own that Windows starts for the event. Returning FALSE
// for a logoff would let Windows' own handler end the process at once, temporary
// files and all, also in session 0 while some other user logs off.
BOOL WINAPI onConsoleEvent(DWORD event) {
  DWORD session = 0;
  // Where the session cannot be told, the process is taken for one of a user's.
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = 1;
  switch (consoleEventAction(event, session)) {
    case ConsoleEventAction::kGoOn: return TRUE;
    case ConsoleEventAction::kEndRun: break;
    case ConsoleEventAction::kLeaveToWindows: return FALSE;
  }
  // Windows gives a handler of a console close about five seconds in all.
  removePendingTempsForInterrupt(
      deleteTemp, [] { Sleep(1); }, [] { return static_cast<int64_t>(GetTickCount64()); }, 2000);
  TerminateProcess(GetCurrentProcess(), kInterruptedStatus);
  return TRUE;
}

// A file step: the console-event handler, on a thread of its own, waits for every
// step under way before it removes what was made. That thread interrupts no other,
// so a step may allocate here.
class FileStep {
 public:
  FileStep() {
    if (!beginFileStep()) {
      // An event is ending the process and removing what was made; this thread
      // makes nothing more and reports nothing, it only waits for the end.
      for (;;) Sleep(INFINITE);
    }
  }
  ~FileStep() { finishFileStep(); }
  FileStep(const FileStep&) = delete;
  FileStep& operator=(const FileStep&) = delete;
};

}  // namespace

ConsoleEventAction consoleEventAction(unsigned long event, unsigned long session) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: return ConsoleEventAction::kEndRun;
    case CTRL_LOGOFF_EVENT:
      return session == 0 ? ConsoleEventAction::kGoOn : ConsoleEventAction::kEndRun;
    default: return ConsoleEventAction::kLeaveToWindows;
  }
}

PathState queryPath(const std::string& path) {
  std::wstring wide = longPath(path);
  if (hasOverlongElement(wide) || isFileUsedAsDirectory(path)) return PathState::kUnknown;
  // Opening (not reading attributes) follows a link, so a dangling one is missing.
  HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return PathState::kPresent;
  }
  DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND) return PathState::kMissing;
  if (code != ERROR_PATH_NOT_FOUND) return PathState::kUnknown;
  // Windows says "path not found" both for a missing directory on the way and for a
  // plain file used as one; only the first means the path is certainly absent.
  std::wstring ancestor = wide;
  while (true) {
    size_t sep = ancestor.find_last_of(L'\\');
    if (sep == std::wstring::npos || sep < 7) return PathState::kUnknown;
    ancestor.resize(sep);
    DWORD attributes = GetFileAttributesW(ancestor.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
      return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathState::kMissing : PathState::kUnknown;
    DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return PathState::kUnknown;
  }
}

FileIdentity identifyPath(const std::string& path) {
  HANDLE h =
      CreateFileW(longPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FileIdentity{};
  FileIdentity id = identityOf(h);
  CloseHandle(h);
  return id;
}

FileIdentity identifyUnsharedFile(const std::string& path) {
  // The name itself, not what a reparse point (a link, a junction) leads to.
  HANDLE h = CreateFileW(
      longPath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FileIdentity{};
  BY_HANDLE_FILE_INFORMATION info;
  const bool unshared =
      GetFileInformationByHandle(h, &info) && info.nNumberOfLinks == 1 &&
      !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
  FileIdentity id = unshared ? identityOf(h) : FileIdentity{};
  CloseHandle(h);
  return id;
}

bool removeFile(const std::string& path, std::string* err) {
  std::wstring wide = longPath(path);
  if (hasOverlongElement(wide)) {
    *err = "File name too long";
    return false;
  }
  if (DeleteFileW(wide.c_str())) return true;
  DWORD code = GetLastError();
  *err = isDirectory(wide) ? "Is a directory" : windowsErrorText(code);
  return false;
}

InputFile::~InputFile() {
  close();
}

void InputFile::willReadAll() {
  // Opened for a sequential scan (FILE_FLAG_SEQUENTIAL_SCAN), Windows reads ahead by
  // itself; it has no call to ask for a whole file now.
}

void InputFile::close() {
  if (fd_ >= 0) _close(fd_);
  fd_ = -1;
}

bool InputFile::open(const std::string& path, std::string* err) {
  close();
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // a directory opens, and fails on read as on Linux
#ifndef KANDRELO_NO_READ_HINT
  // Files are read start to end once: a larger read-ahead (bench/tuning.sh measures it).
  flags |= FILE_FLAG_SEQUENTIAL_SCAN;
#endif
  std::wstring wide = longPath(path);
  if (hasOverlongElement(wide) || isFileUsedAsDirectory(path)) {
    *err = hasOverlongElement(wide) ? "File name too long" : "Not a directory";
    return false;
  }
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    short_ = code == ERROR_TOO_MANY_OPEN_FILES;
    *err = windowsErrorText(code);
    return false;
  }
  fd_ = toDescriptor(h, _O_RDONLY | _O_BINARY);
  short_ = fd_ < 0;
  if (fd_ < 0) {
    *err = "Too many open files";
    return false;
  }
  return true;
}

FileIdentity InputFile::identity() const {
  return identityOf(osHandle(fd_));
}

long InputFile::read(char* data, size_t size, std::string* err) {
  DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD got = 0;
  if (ReadFile(osHandle(fd_), data, chunk, &got, nullptr)) return static_cast<long>(got);
  DWORD code = GetLastError();
  if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(osHandle(fd_), &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    *err = "Is a directory";
  } else {
    *err = windowsErrorText(code);
  }
  return -1;
}

ReplacementFile::~ReplacementFile() {
  discard();
}

// The text of a failure, noting whether it was for want of space or handles.
std::string ReplacementFile::failed(int code) {
  const DWORD c = static_cast<DWORD>(code);
  short_ = c == ERROR_DISK_FULL || c == ERROR_HANDLE_DISK_FULL || c == kDiskQuotaExceeded ||
           c == ERROR_TOO_MANY_OPEN_FILES;
  return windowsErrorText(c);
}

bool ReplacementFile::create(const std::string& target, std::string* err) {
  discard();
  short_ = false;
  size_t slash = target.find_last_of("/\\");
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  if (slash != std::string::npos && slash + 1 == target.size()) {
    *err = "Is a directory";  // "name/" can only ever be a directory
    return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = dir + newTempFileName();
    std::wstring wide = longPath(temp);
    FileStep step;
    // Noted before the file exists, so that no moment has a file an event misses.
    int slot = notePendingTemp(temp);
    if (slot < 0) {
      *err = temp.size() >= 4096 ? "File name too long" : failed(ERROR_TOO_MANY_OPEN_FILES);
      return false;
    }
    // CREATE_NEW never opens what is there already, a planted link included. The
    // console-event handler waits for this step, so it finds the file open only by a
    // handle that lets it remove it.
    HANDLE h = createHeldFile(wide);
    if (h != INVALID_HANDLE_VALUE) {
      int fd = toDescriptor(h, _O_WRONLY | _O_BINARY);
      if (fd < 0) {
        DeleteFileW(wide.c_str());
        forgetPendingTemp(&slot);
        *err = failed(ERROR_TOO_MANY_OPEN_FILES);
        return false;
      }
      fd_ = fd;
      slot_ = slot;
      tempPath_ = std::move(temp);
      target_ = target;
      finished_ = durable_ = false;
      written_ = handedToFlush_ = 0;
      return true;
    }
    DWORD code = GetLastError();
    forgetPendingTemp(&slot);
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      *err = failed(static_cast<int>(code));
      return false;
    }
  }
  *err = windowsErrorText(ERROR_FILE_EXISTS);
  return false;
}

bool ReplacementFile::write(const char* data, size_t size, std::string* err) {
  while (size > 0) {
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD done = 0;
    if (!WriteFile(osHandle(fd_), data, chunk, &done, nullptr)) {
      *err = failed(static_cast<int>(GetLastError()));
      return false;
    }
    data += done;
    size -= done;
    written_ += done;
  }
  return true;
}

bool ReplacementFile::empty(std::string* err) {
  LARGE_INTEGER start = {};
  if (!SetFilePointerEx(osHandle(fd_), start, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(osHandle(fd_))) {
    *err = failed(static_cast<int>(GetLastError()));
    return false;
  }
  written_ = handedToFlush_ = 0;
  return true;
}

WrittenData::~WrittenData() {
  if (fd_ >= 0) _close(fd_);
}

bool WrittenData::flush(std::string* err) {
  if (FlushFileBuffers(osHandle(fd_))) return true;
  *err = windowsErrorText(GetLastError());
  return false;
}

std::optional<WrittenData> ReplacementFile::takeEarlyFlush() {
  // Every 64 MiB the bytes so far are flushed on another thread, so that the flush
  // when the file is finished has only the tail left to write.
  if (written_ - handedToFlush_ < (int64_t{64} << 20)) return std::nullopt;
  HANDLE dup;
  if (!DuplicateHandle(GetCurrentProcess(), osHandle(fd_), GetCurrentProcess(), &dup, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return std::nullopt;  // the last flush does it all
  }
  int fd = toDescriptor(dup, _O_WRONLY | _O_BINARY);
  if (fd < 0) return std::nullopt;
  handedToFlush_ = written_;
  return WrittenData(fd);
}

bool ReplacementFile::finish(std::string* err) {
  // Windows has no flush that covers many files: each is flushed on its own, here
  // on the thread that finished it, not on the one that moves it into place.
  if (!FlushFileBuffers(osHandle(fd_))) {
    *err = failed(static_cast<int>(GetLastError()));
    return false;
  }
  finished_ = true;
  return true;
}

void ReplacementFile::sendToDisk() {
  // Written through when finished: nothing is left to start.
}

bool ReplacementFile::awaitSent(std::string*) {
  return true;
}

bool ReplacementFile::durableWhenFinished() {
  return true;
}

void ReplacementFile::makeDurableTogether(const std::vector<ReplacementFile*>&) {
  // Each file was written through when it was finished.
}

bool ReplacementFile::makeDurable(std::string*) {
  durable_ = finished_;
  return true;
}

bool ReplacementFile::commit(std::string* err) {
  if (!makeDurable(err)) return false;
  std::wstring target = longPath(target_);
  if (hasOverlongElement(target)) {
    *err = "File name too long";
    return false;
  }
  std::wstring temp = longPath(tempPath_);
  BOOL moved;
  DWORD code;
  {
    // Once an event has begun no file appears, a finished one included.
    FileStep step;
    // Replaces a link planted at the target, never what it points to, as rename does.
    // Written through: the move is in the file system's journal before it returns.
    moved = MoveFileExW(temp.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    code = GetLastError();
    if (moved) forgetPendingTemp(&slot_);
  }
  if (!moved) {
    *err = isDirectory(target) ? std::string("Is a directory") : failed(static_cast<int>(code));
    return false;
  }
  tempPath_.clear();
  _close(fd_);  // the bytes were flushed: a close can report nothing that matters now
  fd_ = -1;
  return true;
}

namespace {

// Whether the files open as a and b hold the same bytes, read from where they are.
bool sameBytes(HANDLE a, HANDLE b) {
  std::string left(64 << 10, '\0'), right(64 << 10, '\0');
  while (true) {
    DWORD n = 0, m = 0;
    if (!ReadFile(a, left.data(), static_cast<DWORD>(left.size()), &n, nullptr) ||
        !ReadFile(b, right.data(), static_cast<DWORD>(right.size()), &m, nullptr) || n != m) {
      return false;
    }
    if (n == 0) return true;
    if (left.compare(0, n, right, 0, n) != 0) return false;
  }
}

// A handle closed when the object goes.
struct OwnedHandle {
  HANDLE h;
  ~OwnedHandle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

bool ReplacementFile::keepSameTarget() {
  if (!finished_) return false;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  OwnedHandle target{CreateFileW(longPath(target_).c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES,
                                 share, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                 nullptr)};
  OwnedHandle temp{CreateFileW(longPath(tempPath_).c_str(), GENERIC_READ, share, nullptr,
                               OPEN_EXISTING, 0, nullptr)};
  BY_HANDLE_FILE_INFORMATION theirs, ours;
  if (target.h == INVALID_HANDLE_VALUE || temp.h == INVALID_HANDLE_VALUE ||
      !GetFileInformationByHandle(target.h, &theirs) ||
      !GetFileInformationByHandle(temp.h, &ours) ||
      (theirs.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
      theirs.nNumberOfLinks != 1 || theirs.nFileSizeHigh != ours.nFileSizeHigh ||
      theirs.nFileSizeLow != ours.nFileSizeLow || !sameBytes(temp.h, target.h)) {
    return false;
  }
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  if (!SetFileTime(target.h, nullptr, nullptr, &now)) return false;
  discard();
  return true;
}

void ReplacementFile::discard() {
  // Removed while still open and locked, so that no other run's clean-up can have
  // taken the name in between.
  if (!tempPath_.empty()) {
    DeleteFileW(longPath(tempPath_).c_str());
    tempPath_.clear();
    forgetPendingTemp(&slot_);
  }
  if (fd_ >= 0) {
    _close(fd_);
    fd_ = -1;
  }
}

std::string currentDirectory() {
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return "";
  std::wstring path(size, L'\0');
  DWORD length = GetCurrentDirectoryW(size, path.data());
  if (length == 0 || length >= size) return "";
  path.resize(length);
  return narrow(path);
}

bool syncDirectory(const std::string& dir, std::string* err) {
  HANDLE h = CreateFileW(longPath(dir.empty() ? "." : dir).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // Where Windows gives no handle to flush a directory with, the moves were written
  // through already, and removals reach the journal within seconds by themselves.
  if (h == INVALID_HANDLE_VALUE) return true;
  bool flushed = FlushFileBuffers(h) != 0;
  DWORD code = GetLastError();
  CloseHandle(h);
  if (!flushed) *err = windowsErrorText(code);
  return flushed;
}

namespace {

// A folder's listing, closed when the object goes.
struct OwnedListing {
  HANDLE h;
  ~OwnedListing() {
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
  }
};

// name with its ASCII capitals made small. NTFS and FAT compare names by their
// capitals, which for the ASCII names of temporary files is ASCII case folding; a
// folder made case-sensitive then keeps a file that only a listed name's case tells
// from its own, which errs on the safe side.
std::string foldedAscii(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// Whether path leads to the very file open as h.
bool stillNamed(HANDLE h, const std::string& path) {
  OwnedHandle there{CreateFileW(longPath(path).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  BY_HANDLE_FILE_INFORMATION ours, theirs;
  return there.h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &ours) &&
         GetFileInformationByHandle(there.h, &theirs) &&
         ours.dwVolumeSerialNumber == theirs.dwVolumeSerialNumber &&
         ours.nFileIndexHigh == theirs.nFileIndexHigh && ours.nFileIndexLow == theirs.nFileIndexLow;
}

}  // namespace

int removeAbandonedTemps(const std::string& dir, const std::vector<std::string>& spare) {
  std::string prefix = dir;
  if (!prefix.empty() && prefix.back() != '/' && prefix.back() != '\\') prefix += '\\';
  std::vector<std::string> spared;
  spared.reserve(spare.size());
  for (const std::string& name : spare) spared.push_back(foldedAscii(name));
  std::sort(spared.begin(), spared.end());
  WIN32_FIND_DATAW found;
  OwnedListing listing{FindFirstFileW(longPath(prefix + ".kandrelo-*.tmp").c_str(), &found)};
  if (listing.h == INVALID_HANDLE_VALUE) return 0;
  int removed = 0;
  do {
    std::string name = narrow(found.cFileName);
    if (!isTempFileName(name) || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        std::binary_search(spared.begin(), spared.end(), foldedAscii(name))) {
      continue;
    }
    OwnedHandle h{CreateFileW(longPath(prefix + name).c_str(), GENERIC_READ | DELETE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    if (h.h == INVALID_HANDLE_VALUE) continue;
    // A lock had means that no run holds the file any more; it is marked for removal
    // while the lock is held. A run moves its file into place before it lets the lock
    // go, so a file opened here just before that move is by then a finished file
    // under its listed name: it is taken only while the name found still leads to it.
    FILE_DISPOSITION_INFO gone = {TRUE};
    if (lockHeldByte(h.h) && stillNamed(h.h, prefix + name) &&
        SetFileInformationByHandle(h.h, FileDispositionInfo, &gone, sizeof(gone))) {
      ++removed;
    }
  } while (FindNextFileW(listing.h, &found));
  return removed;
}

void installInterruptCleanup() {
  // A process started with Ctrl-C ignored (SetConsoleCtrlHandler(NULL, TRUE) in its
  // parent, or CREATE_NEW_PROCESS_GROUP) inherits that flag, and Windows then passes
  // no Ctrl-C event to any handler: the flag is left as it is, so an ignored event
  // stays ignored, as an ignored signal does on Linux.
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void shieldThreadFromBrokenPipes() {
  // Windows raises no signal for a closed connection: a write just fails.
}
