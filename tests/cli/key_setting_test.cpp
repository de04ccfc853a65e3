#include "cli/key_setting.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_util.h"
#include "text/quote.h"

namespace {

const char kLine[] = "RWRZ6qnKj6ibGxxuol8YPFUC7UlabYp+bAE+lAcsF7YfqwBYPR4DIzEL";

std::string read(const char* value, std::optional<PublicKey>* key) {
  std::string err;
  return readKeySetting("KANDRELO_MANIFEST_KEY", value, key, &err) ? "" : err;
}

TEST(KeySettingTest, AKeyInlineOrInItsPubFile) {
  std::optional<PublicKey> inline_, filed, unset;
  ASSERT_EQ(read(kLine, &inline_), "");
  ASSERT_TRUE(inline_);
  EXPECT_EQ(keyIdText(inline_->id), "1B9BA88FCAA9EA59");
  ScopedTempDir dir;
  writeFile(dir.file("k.pub"), std::string("untrusted comment: minisign public key "
                                           "1B9BA88FCAA9EA59\n") +
                                   kLine + "\n");
  ASSERT_EQ(read(dir.file("k.pub").c_str(), &filed), "");
  ASSERT_TRUE(filed);
  EXPECT_EQ(filed->key, inline_->key);
  // Unset and empty are the same: no signature asked for.
  EXPECT_EQ(read(nullptr, &unset), "");
  EXPECT_EQ(read("", &unset), "");
  EXPECT_FALSE(unset);
}

TEST(KeySettingTest, AnythingElseIsAnErrorNamingTheVariable) {
  ScopedTempDir dir;
  writeFile(dir.file("bad.pub"), "untrusted comment: x\nRWnot-a-key\n");
  writeFile(dir.file("big.pub"), std::string(5000, 'R'));
  const std::string bad = dir.file("bad.pub"), big = dir.file("big.pub"),
                    missing = dir.file("missing.pub");
  struct Case {
    std::string value;
    std::string err;
  } cases[] = {
      {"RWRZ6qnKj6ibGxxuol8YPFUC7Ul",
       "invalid value \"RWRZ6qnKj6ibGxxuol8YPFUC7Ul\" for KANDRELO_MANIFEST_KEY: no minisign "
       "public key: the key's line is not base64"},
      {missing, "invalid value " + quoteText(missing) +
                    " for KANDRELO_MANIFEST_KEY: a minisign public key (RW...) or the path of "
                    "its .pub file is expected, and the file cannot be read: No such file or "
                    "directory"},
      {bad, "invalid value " + quoteText(bad) +
                " for KANDRELO_MANIFEST_KEY: the file holds no minisign public key: the "
                "key's line is not base64"},
      {big, "invalid value " + quoteText(big) +
                " for KANDRELO_MANIFEST_KEY: the file is larger than 4096 bytes, no minisign "
                "public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::optional<PublicKey> key;
    EXPECT_EQ(read(c.value.c_str(), &key), c.err);
    EXPECT_FALSE(key);
  }
}

}  // namespace
