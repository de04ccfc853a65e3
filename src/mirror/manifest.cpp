#include "mirror/manifest.h"

#include <string.h>

#include <algorithm>

#include "os/local_path.h"
#include "os/pending_temps.h"

namespace {

// The reader holds one line and its line feed at most.
constexpr size_t kBufferSize = kMaxManifestLine + 1;

// Length of the Unicode white-space character encoded at text[i], or 0. UTF-8
// encodings are unique and lead bytes never occur inside another character, so
// matching the exact byte patterns decodes the same as decoding rune by rune.
size_t spaceLength(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0xc2 || c > 0xe3) return 0;
  auto at = [&](size_t k) -> unsigned {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
  };
  unsigned b1 = at(1), b2 = at(2);
  switch (c) {
    case 0xc2:  // U+0085, U+00A0
      return (b1 == 0x85 || b1 == 0xa0) ? 2 : 0;
    case 0xe1:  // U+1680
      return (b1 == 0x9a && b2 == 0x80) ? 3 : 0;
    case 0xe2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf))
        return 3;
      return (b1 == 0x81 && b2 == 0x9f) ? 3 : 0;
    case 0xe3:  // U+3000
      return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
    default: return 0;
  }
}

// a with its ASCII capitals made small equals b, which has none.
bool equalsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// Whether line holds the start of a temporary file's name, in any case. Most lines
// of a long list do not, and are passed by at the pace of a search for dots.
bool holdsTempPrefix(std::string_view line) {
  const size_t n = kTempFilePrefix.size();
  for (size_t i = line.find('.'); i != std::string_view::npos && line.size() - i >= n;
       i = line.find('.', i + 1)) {
    if (equalsFolded(line.substr(i, n), kTempFilePrefix)) return true;
  }
  return false;
}

// Whether a file name has the form of a temporary file of ours in any case: where
// the file system folds case, the list may spell one of them otherwise than the
// folder does.
bool looksLikeTempFile(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return isTempFileName(folded);
}

}  // namespace

bool LineReader::open(const std::string& path, std::string* err) {
  buffer_.resize(kBufferSize);
  start_ = end_ = 0;
  eof_ = false;
  error_.clear();
  return file_.open(path, err);
}

bool LineReader::fill() {
  if (start_ > 0) {
    memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buffer_.size()) {
    error_ = "line longer than " + std::to_string(kMaxManifestLine) + " bytes";
    return false;
  }
  long n = file_.read(buffer_.data() + end_, buffer_.size() - end_, &error_);
  if (n < 0) return false;
  if (n == 0) eof_ = true;
  end_ += static_cast<size_t>(n);
  return true;
}

bool LineReader::next(std::string_view* line) {
  size_t scanned = start_;
  while (true) {
    const char* base = buffer_.data();
    const void* lf = memchr(base + scanned, '\n', end_ - scanned);
    if (lf != nullptr) {
      size_t pos = static_cast<const char*>(lf) - base;
      size_t len = pos - start_;
      if (len > 0 && base[pos - 1] == '\r') --len;
      *line = std::string_view(base + start_, len);
      start_ = pos + 1;
      return true;
    }
    if (eof_) {
      if (start_ == end_) return false;
      *line = std::string_view(base + start_, end_ - start_);
      start_ = end_;
      return true;
    }
    size_t seen = end_ - start_;
    if (!fill()) return false;
    scanned = start_ + seen;
  }
}

// Finds the field that starts at or after *pos; false when none is left.
static bool nextField(std::string_view line, size_t* pos, std::string_view* field) {
  size_t i = *pos;
  while (i < line.size()) {
    size_t space = spaceLength(line, i);
    if (space == 0) break;
    i += space;
  }
  if (i == line.size()) return false;
  size_t start = i;
  while (i < line.size() && spaceLength(line, i) == 0) ++i;
  *field = line.substr(start, i - start);
  *pos = i;
  return true;
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::string_view field;
  for (size_t pos = 0; nextField(line, &pos, &field);) fields.push_back(field);
  return fields;
}

bool parseManifestLine(std::string_view line, ManifestEntry* entry) {
  // Stops after a third field: the run reads many lines and needs no vector for them.
  std::string_view fields[3];
  size_t count = 0;
  for (size_t pos = 0; count < 3 && nextField(line, &pos, &fields[count]);) ++count;
  if (count != 2 || !isLocalPath(fields[1])) return false;
  entry->digest = fields[0];
  entry->name = fields[1];
  return true;
}

std::string pathKey(std::string_view name) {
  std::string key;
  assignPathKey(name, &key);
  return key;
}

void assignPathKey(std::string_view name, std::string* key) {
  key->clear();
  while (!name.empty()) {
    size_t slash = name.find('/');
    std::string_view element = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (!key->empty()) *key += '/';
    *key += element;
  }
}

bool findListedTempNames(const std::string& listPath,
                         std::map<std::string, std::vector<std::string>, std::less<>>* byFolder,
                         std::string* err) {
  byFolder->clear();
  LineReader reader;
  if (!reader.open(listPath, err)) return false;
  std::string key;
  std::string_view line;
  while (reader.next(&line)) {
    ManifestEntry entry;
    if (!holdsTempPrefix(line) || !parseManifestLine(line, &entry)) continue;
    // A local path never starts at a separator, so a name with a folder has one
    // just past it, and a name without one is all file name.
    std::string_view folder = parentFolder(entry.name);
    std::string_view file = folder.empty() ? entry.name : entry.name.substr(folder.size() + 1);
    if (!looksLikeTempFile(file)) continue;
    assignPathKey(folder, &key);
    auto at = byFolder->find(key);
    if (at == byFolder->end()) at = byFolder->emplace(key, std::vector<std::string>()).first;
    at->second.emplace_back(file);
  }
  if (!reader.error().empty()) {
    *err = reader.error();
    byFolder->clear();
    return false;
  }
  for (auto& [folder, names] : *byFolder) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
  }
  return true;
}
