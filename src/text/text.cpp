#include "text/text.h"

#include <optional>

#include "text/utf8.h"

namespace {

const char kHex[] = "0123456789abcdef";

bool isControl(char32_t c) {
  return (c < 0x20 && c != '\t') || (c >= 0x7f && c <= 0x9f);
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// "user:password@host" -> "user:xxxxx@host"; the host follows the last "@".
std::string redactAuthority(std::string_view auth) {
  size_t at = auth.rfind('@');
  size_t colon = at == std::string_view::npos ? at : auth.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(auth);
  return std::string(auth.substr(0, colon + 1)) + "xxxxx" + std::string(auth.substr(at));
}

}  // namespace

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

std::string escapeForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscapedForTerminal(&out, text);
  return out;
}

void appendEscapedForTerminal(std::string* to, std::string_view text) {
  std::string& out = *to;
  auto escape = [&out](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  };
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text.front());
    std::optional<Utf8Rune> decoded = decodeUtf8(text);
    size_t width = decoded ? decoded->width : 1;
    // C1 controls act on a terminal as the C0 ones do (U+009B starts a control
    // sequence), whether they come encoded or as lone bytes; other text stays.
    bool control = decoded ? isControl(decoded->rune) : (c >= 0x80 && c <= 0x9f);
    if (control) {
      for (size_t i = 0; i < width; ++i) escape(static_cast<unsigned char>(text[i]));
    } else {
      out.append(text.substr(0, width));
    }
    text.remove_prefix(width);
  }
}

std::string redactUrlPasswords(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    size_t authority = scheme + 3;
    size_t end = text.find_first_of("/?#", authority);
    // An authority also ends where the surrounding text goes on: at white space,
    // a closing bracket or a quote of an error message.
    size_t stop = text.find_first_of(" \t\r\n)\"'", authority);
    if (stop < end) end = stop;
    // Two addresses run together ("http://a:b@h1,http://c:d@h2/"): the second
    // starts its own authority, so the first ends before its scheme.
    size_t next = text.find("://", authority);
    if (next != std::string_view::npos && next < end) {
      size_t schemeStart = next;
      while (schemeStart > authority && isSchemeChar(text[schemeStart - 1])) --schemeStart;
      end = schemeStart > authority ? schemeStart : next;
    }
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(pos, authority - pos));
    out += redactAuthority(text.substr(authority, end - authority));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string asciiLowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string redactUrl(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t authority = scheme + 3;
  size_t end = url.find_first_of("/?#", authority);
  if (end == std::string_view::npos) end = url.size();
  return std::string(url.substr(0, authority)) +
         redactAuthority(url.substr(authority, end - authority)) + std::string(url.substr(end));
}

std::string showUrl(std::string_view url) {
  return escapeForTerminal(redactUrl(url));
}

std::string showError(std::string_view text) {
  return escapeForTerminal(redactUrlPasswords(text));
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool digestsEqual(std::string_view expected, std::string_view actual) {
  return equalsIgnoringAsciiCase(expected, actual);
}
