#include <windows.h>

#include "os/console.h"
#include "os/utf16_win32.h"

namespace {

// Where a standard stream goes: a console takes UTF-16 text, so UTF-8 shows as
// written whatever the console's code page; a pipe or a file gets the bytes as they are.
class Stream {
 public:
  explicit Stream(DWORD which) : which_(which) {}

  // The console is left in the mode it was found in, for the shell that goes on in it.
  ~Stream() {
    if (modeChanged_) SetConsoleMode(handle_, mode_);
  }

  void write(std::string_view text) {
    if (text.empty() || !open()) return;
    // A stream that fails once (a closed pipe, a detached console) is not the run's
    // failure: later messages to it are dropped and the run goes on.
    if (!(console_ ? writeConsole(text) : writeBytes(text))) gone_ = true;
  }

  // True when the stream is a console that now interprets escape sequences; older
  // consoles refuse the mode and would show the sequences as text.
  bool enableEscapes() {
    if (!open() || !console_) return false;
    if (modeChanged_ || (mode_ & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    if (!SetConsoleMode(handle_, mode_ | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
    modeChanged_ = true;
    return true;
  }

  // The width of the console's window, 0 when there is none.
  int columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!open() || !console_ || !GetConsoleScreenBufferInfo(handle_, &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
  }

 private:
  bool open() {
    if (gone_) return false;
    if (handle_ == nullptr) {
      handle_ = GetStdHandle(which_);
      if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) {
        gone_ = true;
        return false;
      }
      console_ = GetFileType(handle_) == FILE_TYPE_CHAR && GetConsoleMode(handle_, &mode_);
    }
    return true;
  }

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
  DWORD mode_ = 0;  // the console's mode as found
  bool modeChanged_ = false;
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

bool outputIsLiveTerminal() {
  return g_out.enableEscapes();
}

int terminalColumns() {
  int columns = g_out.columns();
  return columns > 0 ? columns : 80;
}
