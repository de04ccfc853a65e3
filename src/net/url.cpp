#include "net/url.h"

#include "text/text.h"

bool isHttps(std::string_view url) {
  return asciiLowercase(url.substr(0, 8)) == "https://";
}

// Checks the scheme ourselves: libcurl would guess one for "host:port/path".
bool checkScheme(const std::string& url, std::string* err) {
  std::string start = asciiLowercase(std::string_view(url).substr(0, 8));
  if (start.starts_with("http://") || start.starts_with("https://")) return true;
  // As URLs are read, "localhost:8080/x/" has the scheme "localhost".
  size_t end = 0;
  while (end < url.size() && isSchemeChar(url[end])) ++end;
  std::string scheme = (end > 0 && end < url.size() && url[end] == ':') ? url.substr(0, end) : "";
  *err = "unsupported protocol scheme \"" + scheme + "\"";
  return false;
}

// Bytes that may not stand in a request line as they are go out percent-encoded,
// with the sets browsers use: controls, space and non-ASCII bytes everywhere, and
// " < > ` { } in the path (" < > ' in the query). "?", "#", "%" and "\" stay as
// written, so a name keeps its meaning and reaches a server byte for byte.
std::string encodeForWire(const std::string& url) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  bool inQuery = false;
  for (char ch : url) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (ch == '?' || ch == '#') inQuery = true;
    bool escape =
        c <= 0x20 || c >= 0x7f ||
        std::string_view(inQuery ? "\"<>'" : "\"<>`{}").find(ch) != std::string_view::npos;
    if (escape) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}
