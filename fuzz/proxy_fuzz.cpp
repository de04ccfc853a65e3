// Proxy selection from arbitrary environment values and request URLs.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "net/proxy.h"

namespace {

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  unsigned char v4[4], v6[16];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return inet_pton(AF_INET6, host.c_str(), v6) == 1 && std::equal(v6, v6 + 16, kLoopback6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Input: HTTP_PROXY \0 HTTPS_PROXY \0 NO_PROXY \0 URL
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  for (size_t pos = 0; parts.size() < 4;) {
    size_t nul = input.find('\0', pos);
    parts.emplace_back(input.substr(pos, nul == std::string_view::npos ? nul : nul - pos));
    if (nul == std::string_view::npos) break;
    pos = nul + 1;
  }
  parts.resize(4);
  std::map<std::string, std::string> env = {
      {"HTTP_PROXY", parts[0]}, {"HTTPS_PROXY", parts[1]}, {"NO_PROXY", parts[2]}};
  EnvLookup lookup = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  const std::string& url = parts[3];

  ProxyChoice choice = chooseProxy(url, lookup);
  // Without REQUEST_METHOD only an unusable setting refuses a request, and then
  // the request has no proxy to go around it.
  if (!choice.error.empty()) {
    FUZZ_CHECK(choice.proxy.empty());
    FUZZ_CHECK(choice.error.starts_with("unusable proxy in HTTP_PROXY: ") ||
               choice.error.starts_with("unusable proxy in HTTPS_PROXY: "));
  }
  if (!choice.proxy.empty()) {
    std::string_view p = choice.proxy;
    FUZZ_CHECK(p.starts_with("http://") || p.starts_with("https://") ||
               p.starts_with("socks5h://"));
  }
  UrlHost host;
  if (parseUrlHost(url, &host)) {
    FUZZ_CHECK(host.scheme == "http" || host.scheme == "https");
    FUZZ_CHECK(!host.port.empty());
    if (isLoopback(host.host)) FUZZ_CHECK(choice.proxy.empty() && choice.error.empty());
  } else {
    FUZZ_CHECK(choice.proxy.empty() && choice.error.empty());
  }
  env["REQUEST_METHOD"] = "GET";
  ProxyChoice cgi = chooseProxy(url, lookup);
  FUZZ_CHECK(cgi.proxy.empty() || cgi.proxy == choice.proxy);
  return 0;
}
