#include <openssl/err.h>
#include <openssl/evp.h>

#include <optional>

#include "digest/md5.h"
#include "digest/md5_lanes.h"

namespace {

// What failed, with the reason OpenSSL queued for this thread; the queue is emptied.
std::string openSslFailure(const char* call) {
  std::string text = std::string("OpenSSL: ") + call + " failed";
  if (unsigned long code = ERR_peek_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text.append(": ").append(reason);
  }
  ERR_clear_error();
  return text;
}

// libcrypto's MD5, fetched once, or null where it offers none. "-fips" sets aside a
// policy of FIPS-approved algorithms only (default_properties = fips=yes in
// openssl.cnf, as on a host in FIPS mode): for a check that a file is whole, which
// is no cryptographic protection, any MD5 of the library will do. A library that
// holds only the FIPS provider has none.
const EVP_MD* libraryMd5() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", "-fips");
    ERR_clear_error();
    return fetched;
  }();
  return md;
}

}  // namespace

struct Md5::State {
  EVP_MD_CTX* ctx = nullptr;     // libcrypto's computation
  std::optional<ScalarMd5> own;  // kandrelo's, where libcrypto cannot start one
  std::string failure;           // the first failure of libcrypto, which voids the digest
};

Md5::Md5() : state_(new State) {
  const EVP_MD* md = libraryMd5();
  if (md != nullptr) state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, md, nullptr) != 1) {
    ERR_clear_error();
    state_->own.emplace();
  }
}

Md5::~Md5() {
  EVP_MD_CTX_free(state_->ctx);
}

void Md5::update(const void* data, size_t size) {
  if (state_->own) {
    state_->own->update(data, size);
  } else if (state_->failure.empty() && EVP_DigestUpdate(state_->ctx, data, size) != 1) {
    state_->failure = openSslFailure("EVP_DigestUpdate");
  }
}

bool Md5::finish(std::array<unsigned char, 16>* digest, std::string* err) {
  if (state_->own) {
    *digest = state_->own->finish();
    return true;
  }
  unsigned int len = 0;
  if (state_->failure.empty() && EVP_DigestFinal_ex(state_->ctx, digest->data(), &len) != 1) {
    state_->failure = openSslFailure("EVP_DigestFinal_ex");
  } else if (state_->failure.empty() && len != digest->size()) {
    state_->failure = "OpenSSL: an MD5 digest of " + std::to_string(len) + " bytes";
  }
  if (state_->failure.empty()) return true;
  *err = state_->failure;
  return false;
}
