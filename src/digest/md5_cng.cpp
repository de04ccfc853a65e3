// MD5 through Windows' own cryptography (CNG), so the program needs no crypto library.
// <windows.h> comes first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <cstdio>
#include <optional>
#include <vector>

#include "digest/md5.h"
#include "digest/md5_lanes.h"

namespace {

// The algorithm provider is opened once and kept: opening it is the costly step.
// Null where CNG offers no MD5.
BCRYPT_ALG_HANDLE md5Provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_MD5_ALGORITHM, nullptr, 0)))
      h = nullptr;
    return h;
  }();
  return provider;
}

std::string cngFailure(const char* call, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  return std::string("CNG: ") + call + " failed with status " + code;
}

}  // namespace

struct Md5::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<unsigned char> object;  // Windows 7 wants the caller to hold the hash state
  std::optional<ScalarMd5> own;       // kandrelo's, where CNG cannot start one
  std::string failure;                // the first failure of CNG, which voids the digest
};

Md5::Md5() : state_(new State) {
  BCRYPT_ALG_HANDLE provider = md5Provider();
  DWORD size = 0, got = 0;
  if (provider != nullptr &&
      BCRYPT_SUCCESS(BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH,
                                       reinterpret_cast<PUCHAR>(&size), sizeof size, &got, 0))) {
    state_->object.resize(size);
    if (!BCRYPT_SUCCESS(
            BCryptCreateHash(provider, &state_->hash, state_->object.data(), size, nullptr, 0, 0)))
      state_->hash = nullptr;
  }
  if (state_->hash == nullptr) state_->own.emplace();
}

Md5::~Md5() {
  if (state_->hash != nullptr) BCryptDestroyHash(state_->hash);
}

void Md5::update(const void* data, size_t size) {
  if (state_->own) {
    state_->own->update(data, size);
    return;
  }
  const unsigned char* p = static_cast<const unsigned char*>(data);
  // BCryptHashData takes a 32-bit length.
  while (size > 0 && state_->failure.empty()) {
    ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    NTSTATUS status = BCryptHashData(state_->hash, const_cast<PUCHAR>(p), chunk, 0);
    if (!BCRYPT_SUCCESS(status)) state_->failure = cngFailure("BCryptHashData", status);
    p += chunk;
    size -= chunk;
  }
}

bool Md5::finish(std::array<unsigned char, 16>* digest, std::string* err) {
  if (state_->own) {
    *digest = state_->own->finish();
    return true;
  }
  if (state_->failure.empty()) {
    NTSTATUS status = BCryptFinishHash(state_->hash, digest->data(), 16, 0);
    if (!BCRYPT_SUCCESS(status)) state_->failure = cngFailure("BCryptFinishHash", status);
  }
  if (state_->failure.empty()) return true;
  *err = state_->failure;
  return false;
}
