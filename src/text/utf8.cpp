#include "text/utf8.h"

namespace {

bool isContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

// The bounds on the second byte reject overlong forms, encoded surrogates and
// code points past U+10FFFF up front.
std::optional<Utf8Rune> decodeUtf8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return Utf8Rune{lead, 1};

  std::size_t width = 0;
  unsigned char secondLo = 0x80;
  unsigned char secondHi = 0xBF;
  char32_t rune = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
    rune = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    rune = lead & 0x0F;
    if (lead == 0xE0) secondLo = 0xA0;
    if (lead == 0xED) secondHi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    rune = lead & 0x07;
    if (lead == 0xF0) secondLo = 0x90;
    if (lead == 0xF4) secondHi = 0x8F;
  } else {
    return std::nullopt;
  }
  if (text.size() < width) return std::nullopt;
  if (byte(1) < secondLo || byte(1) > secondHi) return std::nullopt;
  for (std::size_t i = 1; i < width; ++i) {
    if (!isContinuation(byte(i))) return std::nullopt;
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  return Utf8Rune{rune, width};
}
