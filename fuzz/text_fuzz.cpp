// Terminal escaping and URL password redaction on arbitrary text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "text/text.h"
#include "text/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  for (const std::string& shown : {escapeForTerminal(input), showUrl(input)}) {
    for (unsigned char c : shown) FUZZ_CHECK(!((c < 0x20 && c != '\t') || c == 0x7f));
    // No C1 control either, encoded or as a lone byte.
    for (std::string_view rest = shown; !rest.empty();) {
      std::optional<Utf8Rune> r = decodeUtf8(rest);
      unsigned char c = static_cast<unsigned char>(rest.front());
      FUZZ_CHECK(r ? !(r->rune >= 0x80 && r->rune <= 0x9f) : !(c >= 0x80 && c <= 0x9f));
      rest.remove_prefix(r ? r->width : 1);
    }
  }

  // Whatever the password holds (short of what ends an authority), it never shows.
  std::string password;
  for (char c : input) {
    if (std::string_view("/?#@ \t\r\n)\"'").find(c) == std::string_view::npos) password += c;
  }
  std::string text = "fetch http://user:" + password + "@mirror.test/dl/ (" + password + ")";
  FUZZ_CHECK(redactUrlPasswords(text) ==
             "fetch http://user:xxxxx@mirror.test/dl/ (" + password + ")");

  // In a whole URL the password may hold anything that does not end the authority.
  std::string any;
  for (char c : input) {
    if (std::string_view("/?#").find(c) == std::string_view::npos) any += c;
  }
  FUZZ_CHECK(redactUrl("https://user:" + any + "@mirror.test:8443/dl/") ==
             "https://user:xxxxx@mirror.test:8443/dl/");

  redactUrlPasswords(input);  // arbitrary text must not trip the sanitizers either
  redactUrl(input);
  return 0;
}
