#include "net/proxy.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "net/address.h"
#include "text/text.h"

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The first of the two variables that is set and not empty, or nothing.
struct Setting {
  const char* name = nullptr;
  const char* value = nullptr;
};

Setting lookup(const EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = env(name);
    if (value != nullptr && *value != '\0') return {name, value};
  }
  return {};
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped), or nothing.
using Address = IpAddress;

std::optional<Address> parseAddress(const std::string& text) {
  Address a;
  // The short and numeric IPv4 forms ("127.1", "2130706433", "0x7f000001") count:
  // libcurl connects to them as ordinary IPv4 addresses.
  if (parseIPv4(text, &a)) {
    a.bytes[10] = a.bytes[11] = 0xff;
    return a;
  }
  if (parseIPv6(text, &a)) {
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    a.v4 = std::memcmp(a.bytes.data(), kMappedPrefix, 12) == 0;  // "::ffff:127.0.0.1"
    return a;
  }
  return std::nullopt;
}

bool isLoopback(const Address& a) {
  static const unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (a.v4) return a.bytes[12] == 127;
  return std::memcmp(a.bytes.data(), kV6Loopback, 16) == 0;
}

bool inRange(const Address& a, const Address& net, int bits) {
  if (a.v4 != net.v4) return false;
  int total = a.v4 ? 32 : 128;
  if (bits < 0 || bits > total) return false;
  int offset = a.v4 ? 96 : 0;
  for (int i = 0; i < bits; ++i) {
    int bit = offset + i;
    unsigned mask = 0x80u >> (bit % 8);
    if ((a.bytes[bit / 8] & mask) != (net.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

// Splits "host:port", "[v6]:port", "[v6]" or a bare host; a bare IPv6 address has
// several colons and no port.
void splitHostPort(std::string_view text, std::string* host, std::string* port) {
  port->clear();
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close != std::string_view::npos) {
      *host = std::string(text.substr(1, close - 1));
      if (close + 1 < text.size() && text[close + 1] == ':') *port = text.substr(close + 2);
      return;
    }
  }
  size_t colon = text.rfind(':');
  if (colon != std::string_view::npos && text.find(':') == colon) {
    *host = std::string(text.substr(0, colon));
    *port = std::string(text.substr(colon + 1));
    return;
  }
  *host = std::string(text);
}

// True when one NO_PROXY entry (already trimmed and lowercased) covers the target.
bool entryMatches(std::string_view entry, const UrlHost& target,
                  const std::optional<Address>& targetAddress) {
  size_t slash = entry.find('/');
  if (slash != std::string_view::npos) {
    std::optional<Address> net = parseAddress(std::string(entry.substr(0, slash)));
    std::string bitsText(entry.substr(slash + 1));
    if (!net || !targetAddress || bitsText.empty() ||
        bitsText.find_first_not_of("0123456789") != std::string::npos || bitsText.size() > 3) {
      return false;
    }
    return inRange(*targetAddress, *net, std::stoi(bitsText));
  }
  std::string host, port;
  splitHostPort(entry, &host, &port);
  if (host.empty()) return false;
  if (!port.empty() && port != target.port) return false;
  if (std::optional<Address> address = parseAddress(host)) {
    return targetAddress && address->bytes == targetAddress->bytes;
  }
  if (host.compare(0, 2, "*.") == 0) host.erase(0, 1);
  if (host.front() == '.') {
    return target.host.size() > host.size() &&
           target.host.compare(target.host.size() - host.size(), host.size(), host) == 0;
  }
  if (target.host == host) return true;
  return target.host.size() > host.size() &&
         target.host.compare(target.host.size() - host.size(), host.size(), host) == 0 &&
         target.host[target.host.size() - host.size() - 1] == '.';
}

bool bypassed(const char* noProxy, const UrlHost& target) {
  std::optional<Address> targetAddress = parseAddress(target.host);
  std::string_view list = noProxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = asciiLowercase(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entryMatches(entry, target, targetAddress)) return true;
  }
  return false;
}

// Turns a proxy variable's value into the form libcurl takes, or says why it
// cannot be used. The reason never quotes the value, which may hold a password.
bool normaliseProxy(std::string_view value, std::string* proxy, std::string* why) {
  std::string text(trim(value));
  std::string scheme = "http";
  size_t sep = text.find("://");
  if (sep != std::string::npos) {
    scheme = asciiLowercase(text.substr(0, sep));
    text.erase(0, sep + 3);
  }
  std::string defaultPort;
  if (scheme == "http") {
    defaultPort = "80";
  } else if (scheme == "https") {
    defaultPort = "443";
  } else if (scheme == "socks5" || scheme == "socks5h") {
    scheme = "socks5h";  // the proxy resolves the name, so no lookup leaves from here
    defaultPort = "1080";
  } else {
    bool plain = !scheme.empty() && std::all_of(scheme.begin(), scheme.end(), isSchemeChar);
    *why = plain ? "the scheme \"" + scheme + "\" is not http, https, socks5 or socks5h"
                 : "it is not a proxy address";
    return false;
  }
  std::string authority = text.substr(0, text.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  std::string userinfo = at == std::string::npos ? "" : authority.substr(0, at + 1);
  std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
  std::string host, port;
  splitHostPort(hostPort, &host, &port);
  if (host.empty()) {
    *why = "it names no host";
    return false;
  }
  if (host.find_first_of(" \t[]") != std::string::npos) {
    *why = "it is not a proxy address";
    return false;
  }
  if (port.empty()) port = defaultPort;
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoi(port) == 0 || std::stoi(port) > 65535) {
    *why = "its port is not a number from 1 to 65535";
    return false;
  }
  bool v6 = host.find(':') != std::string::npos;
  *proxy = scheme + "://" + userinfo + (v6 ? "[" + host + "]" : host) + ":" + port;
  return true;
}

}  // namespace

bool parseUrlHost(std::string_view url, UrlHost* out) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  out->scheme = asciiLowercase(url.substr(0, sep));
  if (out->scheme != "http" && out->scheme != "https") return false;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  splitHostPort(authority, &out->host, &out->port);
  out->host = asciiLowercase(out->host);
  if (!out->host.empty() && out->host.back() == '.') out->host.pop_back();
  if (out->port.empty()) out->port = out->scheme == "https" ? "443" : "80";
  return !out->host.empty();
}

ProxyChoice chooseProxy(std::string_view url, const EnvLookup& env) {
  ProxyChoice choice;
  UrlHost target;
  if (!parseUrlHost(url, &target)) return choice;
  if (target.host == "localhost") return choice;
  if (std::optional<Address> address = parseAddress(target.host); address && isLoopback(*address))
    return choice;

  // Each scheme has its own variable: an https request never falls back to
  // HTTP_PROXY, as in the platform clients.
  bool https = target.scheme == "https";
  Setting setting =
      https ? lookup(env, "HTTPS_PROXY", "https_proxy") : lookup(env, "HTTP_PROXY", "http_proxy");
  if (setting.value == nullptr) return choice;
  if (Setting noProxy = lookup(env, "NO_PROXY", "no_proxy");
      noProxy.value && bypassed(noProxy.value, target))
    return choice;
  // A setting that cannot be used fails the request: going direct would send
  // traffic around the proxy the user chose.
  std::string proxy, why;
  if (!normaliseProxy(setting.value, &proxy, &why)) {
    choice.error = std::string("unusable proxy in ") + setting.name + ": " + why;
    return choice;
  }
  // In a CGI program the request header "Proxy:" arrives as HTTP_PROXY, so a client
  // could send our requests through a host of its choosing.
  const char* cgi = env("REQUEST_METHOD");
  if (!https && cgi != nullptr && *cgi != '\0') {
    choice.error =
        "refusing to use HTTP_PROXY in a CGI environment, where a request header can set it";
    return choice;
  }
  choice.proxy = std::move(proxy);
  return choice;
}
