// Feeds arbitrary manifests through the line reader and the entry parser, and
// compares the reader with a plain split of the same bytes.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "mirror/manifest.h"

namespace {

std::string scratchFile() {
  char path[] = "/tmp/kandrelo-fuzz-manifest-XXXXXX";
  int fd = mkstemp(path);
  FUZZ_CHECK(fd >= 0);
  close(fd);
  return path;
}

void checkEntry(std::string_view line) {
  ManifestEntry entry;
  if (!parseManifestLine(line, &entry)) return;
  FUZZ_CHECK(!entry.digest.empty() && !entry.name.empty());
  FUZZ_CHECK(entry.name.front() != '/');
  for (std::string_view field : {entry.digest, entry.name}) {
    FUZZ_CHECK(field.find_first_of(" \t\v\f\r\n") == std::string_view::npos);
  }
  size_t start = 0;
  while (start <= entry.name.size()) {
    size_t end = entry.name.find('/', start);
    if (end == std::string_view::npos) end = entry.name.size();
    FUZZ_CHECK(entry.name.substr(start, end - start) != "..");
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = scratchFile();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  FILE* f = fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(fwrite(data, 1, size, f) == size);
  fclose(f);

  // The plain split: pieces between line feeds, one CR before a line feed dropped,
  // no empty piece after a final line feed; an over-long piece stops everything.
  std::vector<std::string_view> expected;
  bool expectError = false;
  size_t pos = 0;
  while (pos < input.size()) {
    size_t lf = input.find('\n', pos);
    size_t end = lf == std::string_view::npos ? input.size() : lf;
    if (end - pos > kMaxManifestLine) {
      expectError = true;
      break;
    }
    std::string_view line = input.substr(pos, end - pos);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    expected.push_back(line);
    pos = lf == std::string_view::npos ? input.size() : lf + 1;
  }

  LineReader reader;
  std::string err;
  FUZZ_CHECK(reader.open(path, &err));
  std::string_view line;
  size_t count = 0;
  while (reader.next(&line)) {
    FUZZ_CHECK(count < expected.size());
    FUZZ_CHECK(line == expected[count]);
    checkEntry(line);
    ++count;
  }
  FUZZ_CHECK(count == expected.size());
  FUZZ_CHECK(reader.error().empty() != expectError);
  return 0;
}
