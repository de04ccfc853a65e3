// What the file service does the same way on every platform.
#include "os/fs.h"

#include <vector>

bool readUpTo(InputFile* file, size_t most, std::string* text, std::string* err) {
  std::vector<char> buffer(most);
  size_t got = 0;
  while (got < buffer.size()) {
    long n = file->read(buffer.data() + got, buffer.size() - got, err);
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text->assign(buffer.data(), got);
  return true;
}
