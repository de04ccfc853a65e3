// Helpers shared by the unit tests.
#pragma once

#include <array>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

/// A fresh directory under the system's temporary directory, removed with its
/// contents when the object goes.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  /// The directory's path, without a trailing slash.
  const std::string& path() const { return path_; }

  /// The path of name inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Writes content to path, replacing it; aborts the test run on failure.
void writeFile(const std::string& path, const std::string& content);

/// Reads the whole file at path; "" when it cannot be read.
std::string readFile(const std::string& path);

/// The names in a directory, to show what a file operation left behind.
std::set<std::string> listDir(const std::string& dir);

/// The bytes as lowercase hex, separator before each byte's two digits:
/// hexBytes("\x01\xab") is "01ab", hexBytes("\x01\xab", " ") is " 01 ab".
/// With a separator it shows any byte of a failing case readably.
std::string hexBytes(std::string_view bytes, std::string_view separator = "");

/// The same for a fixed run of bytes, such as a digest.
template <std::size_t N>
std::string hexBytes(const std::array<unsigned char, N>& bytes, std::string_view separator = "") {
  return hexBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), N), separator);
}
