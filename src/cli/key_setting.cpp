#include "cli/key_setting.h"

#include <string_view>

#include "os/fs.h"
#include "text/quote.h"

namespace {

// The most bytes of a .pub file read; minisign writes about 100.
constexpr size_t kMaxKeyFileBytes = 4096;

// A value in the form of a key's base64 line is taken as a key, anything else as a
// path: a key's line begins with "RW" ("Ed" in base64), and a path to a .pub file
// holds a character that base64 has not.
bool looksLikeKey(std::string_view value) {
  return value.substr(0, 2) == "RW" && value.find_first_not_of(
                                           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                           "0123456789+/=") == std::string_view::npos;
}

bool readKeyFile(const std::string& path, std::string* text, std::string* err) {
  InputFile in;
  return in.open(path, err) && readUpTo(&in, kMaxKeyFileBytes + 1, text, err);
}

}  // namespace

bool readKeySetting(const char* name, const char* value, std::optional<PublicKey>* key,
                    std::string* err) {
  if (value == nullptr || *value == '\0') return true;
  std::string_view text(value);
  const std::string start = std::string("invalid value ") + quoteText(text) + " for " + name + ": ";
  PublicKey parsed;
  std::string why;
  if (looksLikeKey(text)) {
    if (!parsePublicKey(text, &parsed, &why)) {
      *err = start + "no minisign public key: " + why;
      return false;
    }
  } else {
    std::string contents;
    if (!readKeyFile(std::string(text), &contents, &why)) {
      *err = start + "a minisign public key (RW...) or the path of its .pub file is expected, " +
             "and the file cannot be read: " + why;
      return false;
    }
    if (contents.size() > kMaxKeyFileBytes) {
      *err = start + "the file is larger than " + std::to_string(kMaxKeyFileBytes) +
             " bytes, no minisign public key";
      return false;
    }
    if (!parsePublicKey(contents, &parsed, &why)) {
      *err = start + "the file holds no minisign public key: " + why;
      return false;
    }
  }
  *key = parsed;
  return true;
}
