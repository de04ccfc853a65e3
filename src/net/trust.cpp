#include "net/trust.h"

#include <filesystem>
#include <system_error>

namespace {

// A TLS library linked into kandrelo knows only the paths of the machine it was
// built on; these are where the distributions keep their bundles. First found wins.
const char* const kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",              // openSUSE
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",  // Alpine, macOS
};
const char kSystemDir[] = "/etc/ssl/certs";

std::string fromEnv(const EnvLookup& env, const char* name) {
  const char* value = env(name);
  return value != nullptr ? value : "";
}

}  // namespace

TrustedRoots chooseTrustedRoots(const EnvLookup& env, bool search, const PathProbe& probe) {
  TrustedRoots roots{fromEnv(env, "SSL_CERT_FILE"), fromEnv(env, "SSL_CERT_DIR")};
  if (!roots.file.empty() || !roots.dir.empty() || !search) return roots;
  for (const char* bundle : kSystemBundles) {
    if (probe(bundle, false)) {
      roots.file = bundle;
      return roots;
    }
  }
  if (probe(kSystemDir, true)) roots.dir = kSystemDir;
  return roots;
}

bool probePath(const std::string& path, bool dir) {
  std::error_code ec;
  return dir ? std::filesystem::is_directory(path, ec) : std::filesystem::is_regular_file(path, ec);
}
