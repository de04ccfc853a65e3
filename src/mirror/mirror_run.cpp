#include "mirror/mirror_run.h"

#include <string>

#include "mirror/console.h"
#include "mirror/digest.h"
#include "mirror/download.h"
#include "mirror/fs.h"
#include "mirror/http.h"
#include "mirror/manifest.h"
#include "mirror/text.h"

namespace {

const char kManifest[] = "md5sums.md5";

// Text that came from the manifest or the server is shown with its control bytes
// escaped, so a crafted name cannot rewrite the user's terminal.
std::string shown(std::string_view text) {
  return escapeForTerminal(text);
}

// Fetches a file whose digest differs once more; removes it if it still differs.
void repairEntry(HttpClient& client, const RunSettings& settings, const std::string& name,
                 std::string_view expected, const std::string& url) {
  std::string err, digest;
  printOut("[!] Attempting to re-download file " + shown(name) + " to resolve MD5 mismatch...\n");
  if (!downloadFile(client, url, name, &err)) {
    printOut("[!] Error re-downloading file " + shown(name) + ": " + showError(err) + "\n");
    return;
  }
  printOut("[!] File " + shown(name) + " re-downloaded successfully.\n");
  if (!calculateMD5(name, &digest, &err)) {
    printOut("[!] Error recalculating MD5 for file " + shown(name) + ": " + showError(err) + "\n");
    return;
  }
  if (digestsEqual(expected, digest)) {
    printOut("[!] File " + shown(name) + " is now valid after re-downloading (MD5 matches)\n");
    return;
  }
  printOut("[!] WARNING2: MD5 mismatch still persists for file " + shown(name) + ". Expected: [" +
           shown(expected) + "], Got: [" + digest + "]\n");
  if (settings.keepMismatched) return;
  if (!removeFile(name, &err)) {
    printOut("[!] Error deleting mismatched file " + shown(name) + ": " + err + "\n");
  } else {
    printOut("[!] Mismatched file " + shown(name) + " deleted.\n");
  }
}

// Brings one listed file in step; false when its first comparison failed.
bool checkEntry(HttpClient& client, const RunSettings& settings, const ManifestEntry& entry) {
  const std::string name(entry.name);
  const std::string url = settings.baseUrl + name;
  std::string err, digest;
  if (queryPath(name) == PathState::kMissing) {
    printOut("[New!] " + shown(name) + " downloading... ");
    if (!downloadFile(client, url, name, &err)) {
      printOut("[!] Error downloading file " + shown(name) + ": " + showError(err) + "\n");
      return true;
    }
    printOut("OK!\n");
  }
  if (!calculateMD5(name, &digest, &err)) {
    printOut("[!] Error calculating MD5 for file " + shown(name) + ": " + showError(err) + "\n");
    return true;
  }
  if (digestsEqual(entry.digest, digest)) {
    printOut("[!OK!] " + shown(name) + " is valid (MD5 matches)\n");
    return true;
  }
  printOut("[!] WARNING1: MD5 mismatch for file " + shown(name) + ". Expected: [" +
           shown(entry.digest) + "], Got: [" + digest + "]\n");
  repairEntry(client, settings, name, entry.digest, url);
  return false;
}

}  // namespace

int runMirror(const RunSettings& settings) {
  HttpClient client;  // one client, so the connection is reused from file to file
  const std::string manifestUrl = settings.baseUrl + kManifest;
  std::string err;
  if (!downloadFile(client, manifestUrl, kManifest, &err)) {
    printOut("[!] Error downloading file: " + showUrl(manifestUrl) + " (" + showError(err) + ")\n");
    return kExitManifestDownload;
  }

  LineReader reader;
  if (!reader.open(kManifest, &err)) {
    printOut("[!] Error opening file: " + err + "\n");
    return kExitManifestOpen;
  }
  bool mismatchSeen = false;
  std::string_view line;
  while (reader.next(&line)) {
    ManifestEntry entry;
    if (!parseManifestLine(line, &entry)) {
      printOut("[!] Invalid line format: " + shown(line) + "\n");
      continue;
    }
    if (!checkEntry(client, settings, entry)) mismatchSeen = true;
  }
  if (!reader.error().empty()) {
    printOut("[!] Error reading file: " + reader.error() + "\n");
    return kExitManifestRead;
  }
  reader.close();

  if (settings.deleteManifest) {
    if (!removeFile(kManifest, &err)) {
      printOut(std::string("[!] Error deleting file ") + kManifest + ": [" + err + "]\n");
      return kExitManifestDelete;
    }
    printOut(std::string("[Info] Downloaded file ") + kManifest + " deleted successfully.\n");
  }
  return mismatchSeen && !settings.keepMismatched ? kExitMismatch : kExitOk;
}
