// Helpers shared by the unit tests.
#pragma once

#include <set>
#include <string>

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
