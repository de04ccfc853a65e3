#include <windows.h>

#include "mirror/console.h"
#include "mirror/utf16_win32.h"

namespace {

// Where a standard stream goes: a console takes UTF-16 text, so UTF-8 shows as
// written whatever the console's code page; a pipe or a file gets the bytes as they are.
class Stream {
 public:
  explicit Stream(DWORD which) : which_(which) {}

  void write(std::string_view text) {
    if (gone_ || text.empty()) return;
    if (handle_ == nullptr) {
      handle_ = GetStdHandle(which_);
      DWORD mode = 0;
      if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) {
        gone_ = true;
        return;
      }
      console_ = GetFileType(handle_) == FILE_TYPE_CHAR && GetConsoleMode(handle_, &mode);
    }
    // A stream that fails once (a closed pipe, a detached console) is not the run's
    // failure: later messages to it are dropped and the run goes on.
    if (!(console_ ? writeConsole(text) : writeBytes(text))) gone_ = true;
  }

 private:
  bool writeConsole(std::string_view text) {
    std::wstring wide = widen(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD chunk = rest.size() > 16384 ? 16384 : static_cast<DWORD>(rest.size());
      if (chunk < rest.size() && rest[chunk - 1] >= 0xd800 && rest[chunk - 1] <= 0xdbff) --chunk;
      DWORD done = 0;
      if (!WriteConsoleW(handle_, rest.data(), chunk, &done, nullptr) || done == 0) return false;
      rest.remove_prefix(done);
    }
    return true;
  }

  bool writeBytes(std::string_view text) {
    while (!text.empty()) {
      DWORD chunk = text.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(text.size());
      DWORD done = 0;
      if (!WriteFile(handle_, text.data(), chunk, &done, nullptr)) return false;
      if (done == 0) Sleep(1);  // a non-blocking pipe that is full: wait for the reader
      text.remove_prefix(done);
    }
    return true;
  }

  DWORD which_;
  HANDLE handle_ = nullptr;
  bool console_ = false;
  bool gone_ = false;
};

Stream g_out(STD_OUTPUT_HANDLE);
Stream g_err(STD_ERROR_HANDLE);

}  // namespace

void printOut(std::string_view text) {
  g_out.write(text);
}

void printErr(std::string_view text) {
  g_err.write(text);
}
