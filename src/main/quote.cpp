/*
 * Turns a byte string into a double-quoted literal, front to back, one code point per pass. Bytes
 * that form no valid UTF-8 become \x escapes, quotes and backslashes gain a backslash, printable
 * runes keep their bytes, and the rest get a named or numeric escape. Each pass removes at least
 * one byte, so the loop ends; empty input gives just the two quotes.
 */
#include "main/quote.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// One decoded code point and the number of bytes it took.
struct Decoded {
  char32_t rune;
  std::size_t width;
};

bool isContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Decodes the UTF-8 sequence at the front of text. The bounds on the second byte
// reject overlong forms, encoded surrogates and code points past U+10FFFF up
// front, so those come back as "no sequence" and are escaped byte by byte.
std::optional<Decoded> decodeRune(std::string_view text) {
  // The cast keeps bytes from 0x80 up positive where char is signed. Reading byte 0 requires text
  // to be non-empty.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};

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
    // Each continuation byte adds six low bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  return Decoded{rune, width};
}

// Writes the lowest digits nibbles of value, highest first and zero-padded: 0x7F with 4 digits
// gives 007f.
void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHexDigits[(value >> shift) & 0xF];
  }
}

void appendEscapedRune(std::string& out, char32_t rune) {
  switch (rune) {
    case U'\a': out += "\\a"; return;
    case U'\b': out += "\\b"; return;
    case U'\f': out += "\\f"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\v': out += "\\v"; return;
    default: break;
  }
  if (rune < 0x20 || rune == 0x7F) {
    out += "\\x";
    appendHex(out, rune, 2);
  } else if (rune < 0x10000) {
    out += "\\u";
    appendHex(out, rune, 4);
  } else {
    out += "\\U";
    appendHex(out, rune, 8);
  }
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const std::optional<Decoded> decoded = decodeRune(text);
    if (!decoded) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text.front()), 2);
      // Dropping only one byte lets a valid sequence right after the bad byte still decode.
      text.remove_prefix(1);
      continue;
    }
    const char32_t rune = decoded->rune;
    if (rune == U'"' || rune == U'\\') {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (isPrintableRune(rune)) {
      out.append(text.substr(0, decoded->width));
    } else {
      appendEscapedRune(out, rune);
    }
    text.remove_prefix(decoded->width);
  }
  out += '"';
  return out;
}
