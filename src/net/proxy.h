// Choosing the proxy for a request from the conventional environment variables.
#pragma once

#include <functional>
#include <string>
#include <string_view>

/// Looks up an environment variable; nullptr when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

/// The proxy a request goes through.
struct ProxyChoice {
  std::string proxy;  // "scheme://[user:password@]host:port", or "" for a direct request
  std::string error;  // set when the request must not be made at all
};

/// Chooses the proxy for url: HTTP_PROXY for http, HTTPS_PROXY for https (or their
/// lowercase forms), unless NO_PROXY covers the host; the local host and loopback
/// addresses are always direct. A setting that cannot be used gives an error.
ProxyChoice chooseProxy(std::string_view url, const EnvLookup& env);

/// The host (lowercase, IPv6 without brackets) and port of an http or https URL.
struct UrlHost {
  std::string scheme;
  std::string host;
  std::string port;
};

/// Splits url into scheme, host and port (the scheme's default when absent);
/// false when it is not an http:// or https:// URL with a host.
bool parseUrlHost(std::string_view url, UrlHost* out);
