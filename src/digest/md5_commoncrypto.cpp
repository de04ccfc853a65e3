#include <CommonCrypto/CommonDigest.h>

#include <algorithm>

#include "digest/md5.h"

// The SDK marks CC_MD5 deprecated as a security hash; kandrelo only compares files
// with the digests their publisher lists, which is what MD5 still does well.
#pragma clang diagnostic ignored "-Wdeprecated-declarations"

struct Md5::State {
  CC_MD5_CTX ctx;
  bool failed = false;  // a call said it failed (Apple documents none that may)
};

Md5::Md5() : state_(new State) {
  state_->failed = CC_MD5_Init(&state_->ctx) != 1;
}

Md5::~Md5() = default;

void Md5::update(const void* data, size_t size) {
  // CC_MD5_Update takes a 32-bit length.
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (size > 0 && !state_->failed) {
    CC_LONG n = static_cast<CC_LONG>(std::min<size_t>(size, 1u << 30));
    state_->failed = CC_MD5_Update(&state_->ctx, p, n) != 1;
    p += n;
    size -= n;
  }
}

bool Md5::finish(std::array<unsigned char, 16>* digest, std::string* err) {
  if (!state_->failed && CC_MD5_Final(digest->data(), &state_->ctx) == 1) return true;
  *err = "CommonCrypto: MD5 failed";
  return false;
}
