#include "net/trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>

#include "test_util.h"

namespace {

struct TrustCase {
  const char* why;
  std::map<std::string, std::string> env;
  std::set<std::string> files;  // regular files that exist
  std::set<std::string> dirs;   // directories that exist
  bool search;
  std::string file;  // expected bundle, "" for none
  std::string dir;   // expected directory, "" for none
};

void PrintTo(const TrustCase& c, std::ostream* os) {
  *os << c.why;
}

class ChooseTrustedRootsTest : public testing::TestWithParam<TrustCase> {};

TEST_P(ChooseTrustedRootsTest, PicksTheFirstThatExists) {
  const TrustCase& c = GetParam();
  auto env = [&c](const char* name) -> const char* {
    auto it = c.env.find(name);
    return it == c.env.end() ? nullptr : it->second.c_str();
  };
  auto probe = [&c](const std::string& path, bool dir) {
    return dir ? c.dirs.count(path) > 0 : c.files.count(path) > 0;
  };
  TrustedRoots roots = chooseTrustedRoots(env, c.search, probe);
  EXPECT_EQ(roots.file, c.file);
  EXPECT_EQ(roots.dir, c.dir);
}

const char kDebian[] = "/etc/ssl/certs/ca-certificates.crt";
const char kFedora[] = "/etc/pki/tls/certs/ca-bundle.crt";
const char kSuse[] = "/etc/ssl/ca-bundle.pem";
const char kPkiCacert[] = "/etc/pki/tls/cacert.pem";
const char kPkiExtracted[] = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
const char kAlpine[] = "/etc/ssl/cert.pem";
const char kDir[] = "/etc/ssl/certs";

INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseTrustedRootsTest,
    testing::Values(
        TrustCase{"Debian layout", {}, {kDebian, kAlpine}, {kDir}, true, kDebian, ""},
        TrustCase{
            "Fedora bundle before the later ones", {}, {kFedora, kAlpine}, {}, true, kFedora, ""},
        TrustCase{"openSUSE", {}, {kSuse, kPkiCacert}, {}, true, kSuse, ""},
        TrustCase{"pki cacert", {}, {kPkiCacert, kPkiExtracted}, {}, true, kPkiCacert, ""},
        TrustCase{"pki extracted", {}, {kPkiExtracted, kAlpine}, {}, true, kPkiExtracted, ""},
        TrustCase{"Alpine", {}, {kAlpine}, {kDir}, true, kAlpine, ""},
        TrustCase{"only the directory", {}, {}, {kDir}, true, "", kDir},
        TrustCase{"a bundle name that is a directory is passed over",
                  {},
                  {kAlpine},
                  {kDebian, kDir},
                  true,
                  kAlpine,
                  ""},
        TrustCase{"nothing there", {}, {}, {}, true, "", ""},
        TrustCase{"SSL_CERT_FILE wins over every bundle",
                  {{"SSL_CERT_FILE", "/x/ca.pem"}},
                  {kDebian},
                  {kDir},
                  true,
                  "/x/ca.pem",
                  ""},
        TrustCase{"SSL_CERT_DIR alone also stops the search",
                  {{"SSL_CERT_DIR", "/x/certs"}},
                  {kDebian},
                  {kDir},
                  true,
                  "",
                  "/x/certs"},
        TrustCase{"both variables",
                  {{"SSL_CERT_FILE", "/x/ca.pem"}, {"SSL_CERT_DIR", "/x/certs"}},
                  {},
                  {},
                  true,
                  "/x/ca.pem",
                  "/x/certs"},
        TrustCase{"empty variables count as unset",
                  {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}},
                  {kFedora},
                  {},
                  true,
                  kFedora,
                  ""},
        TrustCase{"no search: the library's own default", {}, {kDebian}, {kDir}, false, "", ""},
        TrustCase{"no search still honours the variables",
                  {{"SSL_CERT_FILE", "/x/ca.pem"}},
                  {},
                  {},
                  false,
                  "/x/ca.pem",
                  ""}));

TEST(ProbePathTest, TellsFilesFromDirectoriesAndFollowsLinks) {
  ScopedTempDir tmp;
  writeFile(tmp.file("ca.pem"), "x");
  std::error_code linkError;
  std::filesystem::create_symlink("ca.pem", tmp.file("link.pem"), linkError);
  if (linkError) GTEST_SKIP() << "no symbolic links here: " << linkError.message();
  std::filesystem::create_symlink("gone.pem", tmp.file("dangling.pem"));
  EXPECT_TRUE(probePath(tmp.file("ca.pem"), false));
  EXPECT_FALSE(probePath(tmp.file("ca.pem"), true));
  EXPECT_TRUE(probePath(tmp.file("link.pem"), false));
  EXPECT_FALSE(probePath(tmp.file("dangling.pem"), false));
  EXPECT_TRUE(probePath(tmp.path(), true));
  EXPECT_FALSE(probePath(tmp.path(), false));
  EXPECT_FALSE(probePath(tmp.file("missing"), false));
}

}  // namespace
