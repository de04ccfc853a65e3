// Digest service: MD5 (RFC 1321) over a stream of bytes.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

/// An MD5 computation fed piece by piece. MD5 here checks that files are whole, so
/// it is computed whatever the platform's cryptographic policy says of MD5 (a FIPS
/// mode, say): where the platform offers none, kandrelo's own code computes it.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  /// Adds size bytes to the digest.
  void update(const void* data, size_t size);

  /// Puts the 16-byte digest of everything added into *digest; false, with *err
  /// naming the cause, when the platform failed to compute it.
  bool finish(std::array<unsigned char, 16>* digest, std::string* err);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
