// Feeds arbitrary bytes to the minisign signature file and public key readers, and
// to a verification against a fixed key. What a reader accepts must be exactly what
// it says: its base64 lines are the one spelling of the bytes it returns.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "sign/minisign.h"

namespace {

std::string base64(const unsigned char* data, size_t size) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    uint32_t n = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < size) n |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < size) n |= data[i + 2];
    out += kDigits[n >> 18];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < size ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < size ? kDigits[n & 63] : '=';
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(pos, end - pos);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  return out;
}

// The publisher key of the unit tests' known answers.
PublicKey fixedKey() {
  PublicKey key;
  std::string err;
  FUZZ_CHECK(
      parsePublicKey("RWRZ6qnKj6ibGxxuol8YPFUC7UlabYp+bAE+lAcsF7YfqwBYPR4DIzEL", &key, &err));
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const PublicKey key = fixedKey();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string err;

  Signature sig;
  if (parseSignature(input, &sig, &err)) {
    FUZZ_CHECK(size <= kMaxSignatureFileBytes);
    std::vector<std::string_view> got = lines(input);
    FUZZ_CHECK(got.size() == 4);
    std::string second = std::string("E") + (sig.prehashed ? "D" : "d");
    second.append(reinterpret_cast<const char*>(sig.id.data()), sig.id.size());
    second.append(reinterpret_cast<const char*>(sig.overFile.data()), sig.overFile.size());
    FUZZ_CHECK(got[1] ==
               base64(reinterpret_cast<const unsigned char*>(second.data()), second.size()));
    FUZZ_CHECK(got[2] == "trusted comment: " + sig.trustedComment);
    FUZZ_CHECK(got[3] == base64(sig.overComment.data(), sig.overComment.size()));
    // Whatever it holds, a check against a key runs to an answer: here, almost
    // always a refusal, and never one without its reason.
    SignedBytes bytes(sig.prehashed);
    FUZZ_CHECK(bytes.update(input.data(), input.size(), &err));
    std::string why;
    if (!bytes.verify(key, sig, &why)) FUZZ_CHECK(!why.empty());
  } else {
    FUZZ_CHECK(!err.empty());
  }

  PublicKey parsed;
  err.clear();
  if (parsePublicKey(input, &parsed, &err)) {
    std::vector<std::string_view> got = lines(input);
    FUZZ_CHECK(got.size() == 1 || got.size() == 2);
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(parsed.id.data()), parsed.id.size());
    raw.append(reinterpret_cast<const char*>(parsed.key.data()), parsed.key.size());
    FUZZ_CHECK(got.back() ==
               base64(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
  } else {
    FUZZ_CHECK(!err.empty());
  }
  return 0;
}
