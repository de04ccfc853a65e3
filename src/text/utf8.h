// Reading UTF-8 one character at a time, strictly.
#pragma once

#include <optional>
#include <string_view>

/// One decoded code point and the number of bytes it took.
struct Utf8Rune {
  char32_t rune;
  std::size_t width;
};

/// Decodes the UTF-8 sequence at the front of text (which must not be empty);
/// nothing for a byte that starts no valid sequence (overlong forms, encoded
/// surrogates and code points past U+10FFFF included).
std::optional<Utf8Rune> decodeUtf8(std::string_view text);
