#include <windows.h>

#include <map>
#include <mutex>
#include <string>

#include "os/environment.h"
#include "os/utf16_win32.h"

const char* environmentVariable(const char* name) {
  // kandrelo never changes its environment, so each value is converted once and
  // kept: callers hold the pointer as they would getenv's. The process's own
  // UTF-16 block is read, not the C runtime's copy, which may be in the code page.
  static std::mutex lock;
  static std::map<std::string, std::string> values;
  std::lock_guard<std::mutex> guard(lock);
  auto found = values.find(name);
  if (found == values.end()) {
    std::wstring wideName = widen(name);
    std::wstring value(64, L'\0');
    while (true) {
      SetLastError(ERROR_SUCCESS);
      DWORD n =
          GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
      if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return nullptr;
      if (n < value.size()) {
        value.resize(n);
        break;
      }
      value.resize(n);  // n counts the terminating NUL when the buffer was short
    }
    found = values.emplace(name, narrow(value)).first;
  }
  return found->second.c_str();
}
