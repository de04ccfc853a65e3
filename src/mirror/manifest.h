// Reading the checksum list "md5sums.md5": lines, fields and entries.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "os/fs.h"

/// The longest line the reader accepts, line end excluded; a longer one stops it.
constexpr size_t kMaxManifestLine = 65535;

/// Reads a file line by line through a fixed buffer, so memory stays bounded.
class LineReader {
 public:
  /// Opens path for reading; on failure returns false and sets *err.
  bool open(const std::string& path, std::string* err);

  /// Sets *line to the next line without its line end (one CR before LF is dropped).
  /// Returns false at the end of the file or on an error; see error().
  bool next(std::string_view* line);

  /// After next() returned false: the error that stopped the reading, or "" at the end.
  const std::string& error() const { return error_; }

  /// Closes the file.
  void close() { file_.close(); }

 private:
  bool fill();

  InputFile file_;
  std::vector<char> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::string error_;
};

/// Splits a line at runs of Unicode white space (UTF-8; invalid bytes are not space).
std::vector<std::string_view> splitFields(std::string_view line);

/// One usable manifest line: the expected digest and the file name.
struct ManifestEntry {
  std::string_view digest;
  std::string_view name;
};

/// Parses a line into an entry; false for an invalid line.
bool parseManifestLine(std::string_view line, ManifestEntry* entry);

/// One spelling for the names that lead to one file: "a", "./a" and "a//" are "a".
std::string pathKey(std::string_view name);

/// As pathKey, into *key, whose buffer is used again.
void assignPathKey(std::string_view name, std::string* key);

/// Reads the list at listPath once for the entries whose file name (the last element)
/// has the form of a temporary file of ours, in any letter case: into *byFolder, the
/// pathKey of each such entry's folder ("" for the top) with the file names there,
/// sorted, each once. False, with *err set and *byFolder empty, when the list cannot
/// be read to its end (a line past kMaxManifestLine stops it).
bool findListedTempNames(const std::string& listPath,
                         std::map<std::string, std::vector<std::string>, std::less<>>* byFolder,
                         std::string* err);

/// Calls visit with each key whose file key's file is or lies inside, both of
/// pathKey (for "d/x/y": "d/x/y", "d", "d/x"), until it returns true: what is done
/// to any of them may change key's file. True when visit did.
template <typename Visit>
bool anyKeyHolding(std::string_view key, Visit&& visit) {
  if (visit(key)) return true;
  for (size_t i = key.find('/'); i != std::string_view::npos; i = key.find('/', i + 1)) {
    if (visit(key.substr(0, i))) return true;
  }
  return false;
}
