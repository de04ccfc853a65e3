#include "mirror/list_step.h"

#include <utility>

#include "os/fs.h"
#include "text/text.h"

const char kListName[] = "md5sums.md5";
const char kListSignatureName[] = "md5sums.md5.minisig";

namespace {

const char kRefused[] = "[!] Signature check of md5sums.md5 failed: ";

std::string failedLine(const std::string& url, const std::string& err) {
  return "[!] Error downloading file: " + showUrl(url) + " (" + showError(err) + ")\n";
}

// A fetch taken to its end: true when its whole body is in its temporary file as
// the file wanted, decoded where it was encoded only for the transfer; otherwise
// false with *line saying why.
bool takeWhole(PendingDownload& pending, const std::string& url, Download* fetched,
               std::string* line) {
  *fetched = std::exchange(pending, {}).result.get();
  std::string err = fetched->err;
  if (fetched->ok && decodeIfEncoded(*fetched, "", &err)) return true;
  *line = failedLine(url, err);
  return false;
}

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

// Checks the list's finished file against the signature's, by key. True with *line
// the [Info] line that shows the trusted comment, and the key's id and the comment
// in *placed; false with *line the one line
// that says why the list is refused.
bool checkSignature(const PublicKey& key, const ReplacementFile& list,
                    const ReplacementFile& signature, PlacedList* placed, std::string* line) {
  std::string text, err;
  if (!readSignatureFile(signature, &text, &err)) {
    *line = std::string(kRefused) + kListSignatureName + " could not be read: " + err + "\n";
    return false;
  }
  Signature parsed;
  if (!parseSignature(text, &parsed, &err)) {
    *line = std::string(kRefused) + kListSignatureName + " is malformed: " + err + "\n";
    return false;
  }
  SignedBytes bytes(parsed.prehashed);
  if (!readSigned(list, &bytes, &err) || !bytes.verify(key, parsed, &err)) {
    *line = kRefused + err + "\n";
    return false;
  }
  placed->keyId = keyIdText(parsed.id);
  placed->trustedComment = parsed.trustedComment;
  *line = "[Info] md5sums.md5 signed by key " + placed->keyId +
          ", trusted comment: " + escapeForTerminal(parsed.trustedComment) + "\n";
  return true;
}

// Puts a whole fetch in place; one with the same bytes as the file there leaves
// that file as it is. False with *line saying why, the name left as it was.
bool putInPlace(Download& fetched, const std::string& url, std::vector<std::string>* named,
                std::string* line) {
  if (fetched.file->keepSameTarget()) return true;
  std::string err;
  if (!finishDownload(fetched, "", nullptr, nullptr, &err)) {
    *line = failedLine(url, err);
    return false;
  }
  named->push_back(fetched.target);
  return true;
}

}  // namespace

bool placeList(Downloader& downloader, const ListRequest& request, PlacedList* placed,
               std::string* line) {
  const std::string listUrl = request.baseUrl + kListName;
  const std::string signatureUrl = request.baseUrl + kListSignatureName;
  // Both go out at once. Neither is flushed ahead: a list that has not changed
  // since the last run is left as it is, and a run over a tree at rest writes
  // nothing at all.
  PendingDownload listFetch = downloader.start(listUrl, kListName, request.spareConnections, false);
  PendingDownload signatureFetch;
  if (request.key) {
    signatureFetch =
        downloader.start(signatureUrl, kListSignatureName, 0, false, kMaxSignatureFileBytes);
  }

  Download list, signature;
  if (!takeWhole(listFetch, listUrl, &list, line)) {
    if (request.key) {
      signatureFetch.abandon();
      signatureFetch.result.wait();
    }
    return false;
  }
  // The signature is over the list as published: each is checked decoded, and
  // every way a fetch can end other than whole ends the run here.
  if (request.key) {
    if (!takeWhole(signatureFetch, signatureUrl, &signature, line)) return false;
    if (!checkSignature(*request.key, *list.file, *signature.file, placed, line)) return false;
    placed->signedLine = *line;
    line->clear();
  }
  // Only here, past the check where there is one, does anything get a name.
  if (!putInPlace(list, listUrl, &placed->named, line)) return false;
  return !request.key || putInPlace(signature, signatureUrl, &placed->named, line);
}
