// Digest service: MD5 (RFC 1321) over a stream of bytes.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

/// An MD5 computation fed piece by piece.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  /// Adds size bytes to the digest.
  void update(const void* data, size_t size);

  /// Returns the 16-byte digest of everything added.
  std::array<unsigned char, 16> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
