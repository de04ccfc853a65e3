// Trusted roots for TLS: the ones the environment names, else the system's bundle.
#pragma once

#include <functional>
#include <string>

#include "net/proxy.h"

/// Where TLS peers are verified from; an empty member leaves the library's default.
struct TrustedRoots {
  std::string file;  // a PEM bundle
  std::string dir;   // a directory of hashed certificates
};

/// Tells whether path exists as a directory (dir true) or as a regular file.
using PathProbe = std::function<bool(const std::string& path, bool dir)>;

/// SSL_CERT_FILE and SSL_CERT_DIR as set; when neither is and search is true, the
/// first system bundle that probe finds, or else the directory /etc/ssl/certs.
TrustedRoots chooseTrustedRoots(const EnvLookup& env, bool search, const PathProbe& probe);

/// probe over the real file system; symbolic links are followed.
bool probePath(const std::string& path, bool dir);
