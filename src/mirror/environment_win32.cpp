#include <stdlib.h>

#include <map>
#include <mutex>
#include <string>

#include "mirror/environment.h"
#include "mirror/utf16_win32.h"

const char* environmentVariable(const char* name) {
  // kandrelo never changes its environment, so each value is converted once and
  // kept: callers hold the pointer as they would getenv's.
  static std::mutex lock;
  static std::map<std::string, std::string> values;
  std::lock_guard<std::mutex> guard(lock);
  auto found = values.find(name);
  if (found == values.end()) {
    const wchar_t* wide = _wgetenv(widen(name).c_str());
    if (wide == nullptr) return nullptr;
    found = values.emplace(name, narrow(wide)).first;
  }
  return found->second.c_str();
}
