// MD5 through Windows' own cryptography (CNG), so the program needs no crypto library.
// <windows.h> comes first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <vector>

#include "digest/md5.h"

namespace {

// The algorithm provider is opened once and kept: opening it is the costly step.
BCRYPT_ALG_HANDLE md5Provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_MD5_ALGORITHM, nullptr, 0)))
      h = nullptr;
    return h;
  }();
  return provider;
}

}  // namespace

struct Md5::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<unsigned char> object;  // Windows 7 wants the caller to hold the hash state
};

Md5::Md5() : state_(new State) {
  BCRYPT_ALG_HANDLE provider = md5Provider();
  if (provider == nullptr) return;
  DWORD size = 0, got = 0;
  if (!BCRYPT_SUCCESS(BCryptGetProperty(provider, BCRYPT_OBJECT_LENGTH,
                                        reinterpret_cast<PUCHAR>(&size), sizeof size, &got, 0)))
    return;
  state_->object.resize(size);
  if (!BCRYPT_SUCCESS(
          BCryptCreateHash(provider, &state_->hash, state_->object.data(), size, nullptr, 0, 0)))
    state_->hash = nullptr;
}

Md5::~Md5() {
  if (state_->hash != nullptr) BCryptDestroyHash(state_->hash);
}

void Md5::update(const void* data, size_t size) {
  if (state_->hash == nullptr) return;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  // BCryptHashData takes a 32-bit length.
  while (size > 0) {
    ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    BCryptHashData(state_->hash, const_cast<PUCHAR>(p), chunk, 0);
    p += chunk;
    size -= chunk;
  }
}

std::array<unsigned char, 16> Md5::finish() {
  std::array<unsigned char, 16> out{};
  if (state_->hash != nullptr) BCryptFinishHash(state_->hash, out.data(), 16, 0);
  return out;
}
