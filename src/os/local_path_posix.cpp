#include "os/local_path.h"

bool isLocalPath(std::string_view name) {
  if (name.empty() || name[0] == '/') return false;
  // The file system would cut the name at a NUL and act on another file.
  if (name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string_view parentFolder(std::string_view path) {
  size_t sep = path.rfind('/');
  return sep == std::string_view::npos ? std::string_view() : path.substr(0, sep);
}
