// The command line from arbitrary arguments, and the quoting of diagnostics.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "fuzz_check.h"
#include "text/quote.h"

namespace {

void appendUtf8(char32_t r, std::string* out) {
  if (r < 0x80) {
    *out += static_cast<char>(r);
  } else if (r < 0x800) {
    *out += static_cast<char>(0xc0 | (r >> 6));
    *out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    *out += static_cast<char>(0xe0 | (r >> 12));
    *out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    *out += static_cast<char>(0xf0 | (r >> 18));
    *out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    *out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

// Reverses quoteText; false when the text is not a well-formed quoted string.
bool unquote(std::string_view q, std::string* out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\') {
      if (q[i] == '"') return false;
      *out += q[i];
      continue;
    }
    if (++i == q.size()) return false;
    static const std::string_view kSimple = "abfnrtv\\\"";
    static const char kValue[] = "\a\b\f\n\r\t\v\\\"";
    if (size_t k = kSimple.find(q[i]); k != std::string_view::npos) {
      *out += kValue[k];
      continue;
    }
    size_t digits = q[i] == 'x' ? 2 : q[i] == 'u' ? 4 : q[i] == 'U' ? 8 : 0;
    if (digits == 0 || i + digits >= q.size()) return false;
    std::string hex(q.substr(i + 1, digits));
    if (hex.size() != digits || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
      return false;
    unsigned long v = std::stoul(hex, nullptr, 16);
    if (q[i] == 'x') {
      *out += static_cast<char>(v);
    } else {
      appendUtf8(static_cast<char32_t>(v), out);
    }
    i += digits;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args = {"kandrelo"};
  for (size_t pos = 0; pos <= input.size() && args.size() < 12;) {
    size_t nul = input.find('\0', pos);
    if (nul == std::string_view::npos) nul = input.size();
    args.emplace_back(input.substr(pos, nul - pos));
    pos = nul + 1;
  }

  for (const std::string& arg : args) {
    std::string quoted = quoteText(arg), back;
    for (unsigned char c : quoted) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    FUZZ_CHECK(unquote(quoted, &back));
    FUZZ_CHECK(back == arg);
  }

  std::vector<std::string> rewritten = rewriteLongOptions(args);
  FUZZ_CHECK(rewritten.size() == args.size() && rewritten[0] == args[0]);
  const std::string defaultUrl = "http://www.tarnova.example/dl/";
  CommandLine line = parseCommandLine(
      std::vector<std::string>(rewritten.begin() + 1, rewritten.end()), defaultUrl);
  if (line.action == CommandLine::kError) {
    std::string_view d = line.diagnostic;
    FUZZ_CHECK(d.starts_with("bad flag syntax: ") ||
               d.starts_with("flag provided but not defined: -") ||
               d.starts_with("invalid boolean value \"") || d == "flag needs an argument: -u");
  } else if (line.action == CommandLine::kRun) {
    // The base URL is the default or came from some argument.
    bool found = line.settings.baseUrl == defaultUrl;
    for (const std::string& arg : rewritten) {
      if (arg.find(line.settings.baseUrl) != std::string::npos) found = true;
    }
    FUZZ_CHECK(found);
    std::string normalised = normaliseBaseUrl(line.settings.baseUrl);
    FUZZ_CHECK(!normalised.empty() && normalised.back() == '/');
  }
  return 0;
}
