#include "sign/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <new>
#include <vector>

namespace {

const char kUntrusted[] = "untrusted comment: ";
const char kTrusted[] = "trusted comment: ";

// The value of a base64 digit, or -1.
int digitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding, and nothing else: no spaces, no line breaks,
// no bits left over. One spelling per byte string, so that what is checked is
// what was written.
bool decodeBase64(std::string_view text, std::vector<unsigned char>* out) {
  out->clear();
  if (text.empty() || text.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  const size_t digits = text.size() - pad;
  uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < digits; ++i) {
    int v = digitValue(text[i]);
    if (v < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out->push_back(static_cast<unsigned char>(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  return bits == 0;
}

// Splits text into lines at line feeds, each without a carriage return before its
// line feed; a line feed at the very end ends the last line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(pos, end - pos);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  return lines;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string hexBytes(const unsigned char* data, size_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

// libsodium is made ready once for the process, on whichever thread needs it first.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string keyIdText(const KeyId& id) {
  KeyId reversed;
  for (size_t i = 0; i < id.size(); ++i) reversed[i] = id[id.size() - 1 - i];
  std::string text = hexBytes(reversed.data(), reversed.size());
  size_t first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

bool parsePublicKey(std::string_view text, PublicKey* key, std::string* err) {
  std::vector<std::string_view> lines = splitLines(text);
  std::string_view line;
  if (lines.size() == 1) {
    line = lines[0];
  } else if (lines.size() == 2 && startsWith(lines[0], kUntrusted)) {
    line = lines[1];
  } else {
    *err =
        "neither a key's base64 line nor a .pub file (an \"untrusted comment: \" line, then "
        "that line)";
    return false;
  }
  std::vector<unsigned char> bytes;
  if (!decodeBase64(line, &bytes)) {
    *err = "the key's line is not base64";
    return false;
  }
  if (bytes.size() != 2 + key->id.size() + key->key.size()) {
    *err = "the key's line holds " + std::to_string(bytes.size()) + " bytes, not 42";
    return false;
  }
  if (bytes[0] != 'E' || bytes[1] != 'd') {
    *err = "the key's algorithm is 0x" + hexBytes(bytes.data(), 2) + ", not Ed25519 (\"Ed\")";
    return false;
  }
  std::copy(bytes.begin() + 2, bytes.begin() + 10, key->id.begin());
  std::copy(bytes.begin() + 10, bytes.end(), key->key.begin());
  return true;
}

bool parseSignature(std::string_view text, Signature* signature, std::string* err) {
  if (text.size() > kMaxSignatureFileBytes) {
    *err = "larger than " + std::to_string(kMaxSignatureFileBytes) + " bytes";
    return false;
  }
  std::vector<std::string_view> lines = splitLines(text);
  if (lines.size() != 4) {
    *err = std::to_string(lines.size()) + (lines.size() == 1 ? " line" : " lines") + ", not 4";
    return false;
  }
  if (!startsWith(lines[0], kUntrusted)) {
    *err = "line 1 is no \"untrusted comment: \" line";
    return false;
  }
  std::vector<unsigned char> bytes;
  if (!decodeBase64(lines[1], &bytes)) {
    *err = "line 2 is not base64";
    return false;
  }
  if (bytes.size() != 2 + signature->id.size() + signature->overFile.size()) {
    *err = "line 2 holds " + std::to_string(bytes.size()) + " bytes, not 74";
    return false;
  }
  if (bytes[0] != 'E' || (bytes[1] != 'D' && bytes[1] != 'd')) {
    *err = "unknown signature algorithm 0x" + hexBytes(bytes.data(), 2) +
           ", neither \"ED\" (prehashed) nor \"Ed\" (legacy)";
    return false;
  }
  signature->prehashed = bytes[1] == 'D';
  std::copy(bytes.begin() + 2, bytes.begin() + 10, signature->id.begin());
  std::copy(bytes.begin() + 10, bytes.end(), signature->overFile.begin());
  if (!startsWith(lines[2], kTrusted)) {
    *err = "line 3 is no \"trusted comment: \" line";
    return false;
  }
  signature->trustedComment.assign(lines[2].substr(sizeof(kTrusted) - 1));
  if (!decodeBase64(lines[3], &bytes)) {
    *err = "line 4 is not base64";
    return false;
  }
  if (bytes.size() != signature->overComment.size()) {
    *err = "line 4 holds " + std::to_string(bytes.size()) + " bytes, not 64";
    return false;
  }
  std::copy(bytes.begin(), bytes.end(), signature->overComment.begin());
  return true;
}

struct SignedBytes::State {
  bool prehashed = false;
  bool usable = false;  // the hash started, and nothing failed or was verified since
  crypto_generichash_state hash;
  std::string kept;  // a legacy signature's message
};

SignedBytes::SignedBytes(bool prehashed) : state_(std::make_unique<State>()) {
  state_->prehashed = prehashed;
  state_->usable =
      sodiumReady() && (!prehashed || crypto_generichash_init(&state_->hash, nullptr, 0,
                                                              crypto_generichash_BYTES_MAX) == 0);
}

SignedBytes::~SignedBytes() = default;

bool SignedBytes::update(const char* data, size_t size, std::string* err) {
  State& s = *state_;
  if (!s.usable) {
    *err = "the signature check could not be set up (libsodium)";
    return false;
  }
  if (s.prehashed) {
    if (crypto_generichash_update(&s.hash, reinterpret_cast<const unsigned char*>(data), size) !=
        0) {
      s.usable = false;
      *err = "BLAKE2b failed (libsodium)";
      return false;
    }
    return true;
  }
  if (size > kMaxLegacySignedBytes - s.kept.size()) {
    s.usable = false;
    *err = "larger than " + std::to_string(kMaxLegacySignedBytes >> 20) +
           " MiB, more than a legacy signature (\"Ed\") is checked over; sign it prehashed, "
           "minisign's default";
    return false;
  }
  try {
    s.kept.append(data, size);
  } catch (const std::bad_alloc&) {
    s.usable = false;
    *err = "too large to hold in memory for its legacy signature (\"Ed\")";
    return false;
  }
  return true;
}

bool SignedBytes::verify(const PublicKey& key, const Signature& signature, std::string* err) {
  State& s = *state_;
  if (!s.usable || signature.prehashed != s.prehashed) {
    *err = "the signature check could not be set up (libsodium)";
    return false;
  }
  s.usable = false;
  if (signature.id != key.id) {
    *err = "signed by key " + keyIdText(signature.id) + ", not by key " + keyIdText(key.id);
    return false;
  }
  const unsigned char* message = reinterpret_cast<const unsigned char*>(s.kept.data());
  unsigned long long length = s.kept.size();
  unsigned char digest[crypto_generichash_BYTES_MAX];
  if (s.prehashed) {
    if (crypto_generichash_final(&s.hash, digest, sizeof(digest)) != 0) {
      *err = "BLAKE2b failed (libsodium)";
      return false;
    }
    message = digest;
    length = sizeof(digest);
  }
  if (crypto_sign_verify_detached(signature.overFile.data(), message, length, key.key.data()) !=
      0) {
    *err = "the signature does not match the file's bytes";
    return false;
  }
  std::string commented(signature.overFile.begin(), signature.overFile.end());
  commented += signature.trustedComment;
  if (crypto_sign_verify_detached(signature.overComment.data(),
                                  reinterpret_cast<const unsigned char*>(commented.data()),
                                  commented.size(), key.key.data()) != 0) {
    *err = "the signature of the trusted comment does not verify";
    return false;
  }
  return true;
}
