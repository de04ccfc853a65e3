#include "mirror/signed_list.h"

#include <vector>

#include "os/fs.h"
#include "text/text.h"

const char kListSignatureName[] = "md5sums.md5.minisig";

namespace {

const char kRefused[] = "[!] Signature check of md5sums.md5 failed: ";

// Reads the signature file whole; one byte more than it may hold is enough to
// know that it holds too many.
bool readSignatureFile(const ReplacementFile& file, std::string* text, std::string* err) {
  InputFile in;
  return file.openFinished(&in, err) && readUpTo(&in, kMaxSignatureFileBytes + 1, text, err);
}

// Feeds the list's bytes, as they will be under its name, to the check.
bool readSigned(const ReplacementFile& file, SignedBytes* bytes, std::string* err) {
  InputFile in;
  std::string why;
  if (!file.openFinished(&in, &why)) {
    *err = "md5sums.md5 could not be read: " + why;
    return false;
  }
  std::vector<char> buffer(256 << 10);
  while (true) {
    long n = in.read(buffer.data(), buffer.size(), &why);
    if (n < 0) {
      *err = "md5sums.md5 could not be read: " + why;
      return false;
    }
    if (n == 0) return true;
    if (!bytes->update(buffer.data(), static_cast<size_t>(n), &why)) {
      *err = "md5sums.md5: " + why;
      return false;
    }
  }
}

}  // namespace

bool checkSignedList(const PublicKey& key, const Download& list, const Download& signature,
                     const std::string& signatureUrl, std::string* line) {
  if (!signature.ok) {
    *line = "[!] Error downloading file: " + showUrl(signatureUrl) + " (" +
            showError(signature.err) + ")\n";
    return false;
  }
  std::string text, err;
  if (!readSignatureFile(*signature.file, &text, &err)) {
    *line = std::string(kRefused) + kListSignatureName + " could not be read: " + err + "\n";
    return false;
  }
  Signature parsed;
  if (!parseSignature(text, &parsed, &err)) {
    *line = std::string(kRefused) + kListSignatureName + " is malformed: " + err + "\n";
    return false;
  }
  SignedBytes bytes(parsed.prehashed);
  if (!readSigned(*list.file, &bytes, &err) || !bytes.verify(key, parsed, &err)) {
    *line = kRefused + err + "\n";
    return false;
  }
  *line = "[Info] md5sums.md5 signed by key " + keyIdText(parsed.id) +
          ", trusted comment: " + escapeForTerminal(parsed.trustedComment) + "\n";
  return true;
}
