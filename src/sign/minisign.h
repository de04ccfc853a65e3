// Signatures in minisign's formats: its public keys, its signature files, and the
// check of a signed file's bytes against both (Ed25519 and BLAKE2b-512, libsodium).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

/// Which key made a signature: minisign's random 8-byte key ID.
using KeyId = std::array<unsigned char, 8>;

/// A minisign public key: its key ID and its Ed25519 key.
struct PublicKey {
  KeyId id{};
  std::array<unsigned char, 32> key{};
};

/// A key ID as minisign shows it (in a .pub file's comment, in its messages): the
/// 64-bit number of its bytes, last byte first, in upper-case hex without leading
/// zeros.
std::string keyIdText(const KeyId& id);

/// Reads a public key from text: its base64 line ("RW...") or a whole .pub file (an
/// "untrusted comment:" line, then that line). False with *err saying what is wrong.
bool parsePublicKey(std::string_view text, PublicKey* key, std::string* err);

/// The most bytes a signature file may hold; minisign's own are about 300.
constexpr size_t kMaxSignatureFileBytes = 4096;

/// What a signature file says, its comments included.
struct Signature {
  bool prehashed = false;  // "ED": over the file's BLAKE2b-512; "Ed": over its bytes
  KeyId id{};
  std::array<unsigned char, 64> overFile{};
  std::string trustedComment;                   // without its "trusted comment: " label
  std::array<unsigned char, 64> overComment{};  // over overFile and the trusted comment
};

/// Reads a signature file of at most kMaxSignatureFileBytes: an untrusted comment
/// line, the base64 of the algorithm, key ID and signature, a trusted comment line
/// and the base64 of the signature over the comment. False with *err saying what
/// is wrong.
bool parseSignature(std::string_view text, Signature* signature, std::string* err);

/// The bytes of a file, taken in piece by piece, as a signature of either algorithm
/// covers them: hashed as they come for a prehashed one, kept for a legacy one.
class SignedBytes {
 public:
  explicit SignedBytes(bool prehashed);
  ~SignedBytes();
  SignedBytes(const SignedBytes&) = delete;
  SignedBytes& operator=(const SignedBytes&) = delete;

  /// Takes in the next size bytes; false with *err when they cannot be (a legacy
  /// signature's bytes past kMaxLegacySignedBytes, or no memory for them).
  bool update(const char* data, size_t size, std::string* err);

  /// True when signature is key's over the bytes taken in, and its trusted comment
  /// is signed too; otherwise false with *err saying which check failed. Once only.
  bool verify(const PublicKey& key, const Signature& signature, std::string* err);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

/// The most bytes a legacy signature is checked over: it signs the bytes themselves,
/// which must all be held in memory for its check.
constexpr size_t kMaxLegacySignedBytes = size_t{1} << 30;
