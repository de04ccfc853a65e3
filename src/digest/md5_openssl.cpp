#include <openssl/evp.h>

#include "digest/md5.h"

struct Md5::State {
  EVP_MD_CTX* ctx = nullptr;
};

Md5::Md5() : state_(new State) {
  state_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->ctx, EVP_md5(), nullptr);
}

Md5::~Md5() {
  EVP_MD_CTX_free(state_->ctx);
}

void Md5::update(const void* data, size_t size) {
  EVP_DigestUpdate(state_->ctx, data, size);
}

std::array<unsigned char, 16> Md5::finish() {
  std::array<unsigned char, 16> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  return out;
}
