#include "mirror/digest.h"

#include "mirror/fs.h"
#include "mirror/md5.h"

namespace {

// Large reads keep the digest near the speed of one core (bench/tuning.sh measures
// the sizes); one buffer serves all files, since the run digests one at a time.
#ifndef KANDRELO_DIGEST_READ_KIB
#define KANDRELO_DIGEST_READ_KIB 256
#endif
constexpr size_t kReadSize = KANDRELO_DIGEST_READ_KIB * 1024;
alignas(4096) char g_readBuffer[kReadSize];

}  // namespace

bool calculateMD5(const std::string& path, std::string* digest, std::string* err) {
  InputFile file;
  std::string why;
  if (!file.open(path, &why)) {
    *err = "[!] ERROR: Could not open file: " + why;
    return false;
  }
  Md5 md5;
  while (true) {
    long n = file.read(g_readBuffer, kReadSize, &why);
    if (n < 0) {
      *err = "[!] ERROR: Could not calculate MD5: " + why;
      return false;
    }
    if (n == 0) break;
    md5.update(g_readBuffer, static_cast<size_t>(n));
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (unsigned char byte : md5.finish()) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xf];
  }
  *digest = std::move(text);
  return true;
}
