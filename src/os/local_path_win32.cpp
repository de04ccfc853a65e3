#include "os/local_path.h"

#include <string>

namespace {

// Names that open a device in every directory, alone or with any extension
// ("nul.txt", "Com1.tar.gz"); the superscript digits are read as digits there too.
bool isDeviceName(std::string_view element) {
  std::string base(element.substr(0, element.find('.')));
  for (char& c : base) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // "CON .txt" opens the console as well: spaces before the extension are dropped.
  while (!base.empty() && base.back() == ' ') base.pop_back();
  static const char* const kFixed[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (const char* device : kFixed) {
    if (base == device) return true;
  }
  if (base.size() < 4) return false;
  std::string_view stem = std::string_view(base).substr(0, 3);
  if (stem != "com" && stem != "lpt") return false;
  std::string_view digit = std::string_view(base).substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  return digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3";  // ¹ ² ³
}

}  // namespace

bool isLocalPath(std::string_view name) {
  // A leading separator makes the name rooted, a UNC share or a "\\?\" path; a colon
  // after the first character names a drive, "C:x" (relative to that drive) included.
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  if (name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view element = name.substr(start, end - start);
    if (element == "..") return false;
    // Windows drops trailing dots and spaces, so "a." would be written as "a".
    if (element != "." && !element.empty() && (element.back() == '.' || element.back() == ' '))
      return false;
    if (!element.empty() && isDeviceName(element)) return false;
    start = end + 1;
  }
  return true;
}

std::string_view parentFolder(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? std::string_view() : path.substr(0, sep);
}
