#include "text/quote.h"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "text/unicode.h"
#include "text/utf8.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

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
    const std::optional<Utf8Rune> decoded = decodeUtf8(text);
    if (!decoded) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text.front()), 2);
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
