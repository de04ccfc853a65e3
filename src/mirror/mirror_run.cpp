#include "mirror/mirror_run.h"

#include <deque>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "mirror/console.h"
#include "mirror/digest.h"
#include "mirror/download.h"
#include "mirror/fs.h"
#include "mirror/manifest.h"
#include "mirror/text.h"

namespace {

const char kManifest[] = "md5sums.md5";

// How far the run looks ahead of the entry it reports on.
constexpr size_t kWindow = 64;

// Text that came from the manifest or the server is shown with its control bytes
// escaped, so a crafted name cannot rewrite the user's terminal.
std::string shown(std::string_view text) {
  return escapeForTerminal(text);
}

// One spelling for the names that lead to one file: "a", "./a" and "a//" are "a".
std::string pathKey(std::string_view name) {
  std::string key;
  while (!name.empty()) {
    size_t slash = name.find('/');
    std::string_view element = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (!key.empty()) key += '/';
    key += element;
  }
  return key;
}

// One line of the manifest on its way from the reader to its report.
struct Slot {
  std::string line;  // kept, since the reader's buffer moves on
  bool valid = false;
  std::string digest;
  std::string name;
  std::string key;
  // Work started ahead: a fetch when the file was missing, a digest when it was
  // there. Each is used only if that still holds when the entry's turn comes.
  std::optional<PendingDownload> fetched;
  std::optional<PendingDigest> digested;
};

class MirrorRun {
 public:
  explicit MirrorRun(const RunSettings& settings)
      : settings_(settings),
        downloader_(settings.transfers, RetryPolicy{settings.retries, settings.retrySecondMs}) {
    if (settings.transfers > 1) {
      pool_ = std::make_unique<DigestPool>(std::max(1u, std::thread::hardware_concurrency()));
    }
  }

  int run();

 private:
  void admit(std::string_view line);
  bool checkEntry(Slot& slot);
  void repairEntry(const Slot& slot, const std::string& url);
  bool fetch(const std::string& url, const std::string& name,
             std::optional<PendingDownload> ahead, std::string* digest, std::string* err);

  const RunSettings& settings_;
  Downloader downloader_;
  std::unique_ptr<DigestPool> pool_;
  std::deque<Slot> window_;
};

// A freshly fetched file is digested on its way in; it only has to be readable,
// as it would be for a digest read back from the disk.
bool checkReadable(const std::string& name, std::string* err) {
  InputFile file;
  std::string why;
  if (file.open(name, &why)) return true;
  *err = "[!] ERROR: Could not open file: " + why;
  return false;
}

// Takes a manifest line into the window and starts what can be done ahead for it.
void MirrorRun::admit(std::string_view line) {
  Slot slot;
  slot.line.assign(line);
  ManifestEntry entry;
  slot.valid = parseManifestLine(slot.line, &entry);
  if (slot.valid) {
    slot.digest.assign(entry.digest);
    slot.name.assign(entry.name);
    slot.key = pathKey(slot.name);
  }
  bool ahead = slot.valid && pool_ != nullptr;
  // An earlier entry that may still write this file, or the directory it is in,
  // would make anything found now stale.
  for (const Slot& earlier : window_) {
    if (!ahead) break;
    if (!earlier.valid) continue;
    if (earlier.key == slot.key || slot.key.starts_with(earlier.key + "/")) ahead = false;
  }
  if (ahead) {
    switch (queryPath(slot.name)) {
      case PathState::kMissing:
        slot.fetched = downloader_.start(settings_.baseUrl + slot.name, slot.name);
        break;
      case PathState::kPresent: slot.digested = pool_->start(slot.name); break;
      case PathState::kUnknown: break;
    }
  }
  window_.push_back(std::move(slot));
}

bool MirrorRun::fetch(const std::string& url, const std::string& name,
                      std::optional<PendingDownload> ahead, std::string* digest,
                      std::string* err) {
  PendingDownload pending = ahead ? std::move(*ahead) : downloader_.start(url, name);
  return finishDownload(pending, digest, err);
}

// Fetches a file whose digest differs once more; removes it if it still differs.
void MirrorRun::repairEntry(const Slot& slot, const std::string& url) {
  const std::string& name = slot.name;
  std::string err, digest;
  printOut("[!] Attempting to re-download file " + shown(name) + " to resolve MD5 mismatch...\n");
  if (!fetch(url, name, std::nullopt, &digest, &err)) {
    printOut("[!] Error re-downloading file " + shown(name) + ": " + showError(err) + "\n");
    return;
  }
  printOut("[!] File " + shown(name) + " re-downloaded successfully.\n");
  if (!checkReadable(name, &err)) {
    printOut("[!] Error recalculating MD5 for file " + shown(name) + ": " + showError(err) + "\n");
    return;
  }
  if (digestsEqual(slot.digest, digest)) {
    printOut("[!] File " + shown(name) + " is now valid after re-downloading (MD5 matches)\n");
    return;
  }
  printOut("[!] WARNING2: MD5 mismatch still persists for file " + shown(name) + ". Expected: [" +
           shown(slot.digest) + "], Got: [" + digest + "]\n");
  if (settings_.keepMismatched) return;
  if (!removeFile(name, &err)) {
    printOut("[!] Error deleting mismatched file " + shown(name) + ": " + err + "\n");
  } else {
    printOut("[!] Mismatched file " + shown(name) + " deleted.\n");
  }
}

// Brings one listed file in step; false when its first comparison failed.
bool MirrorRun::checkEntry(Slot& slot) {
  const std::string& name = slot.name;
  const std::string url = settings_.baseUrl + name;
  std::string err, digest;
  bool digestKnown = false;
  if (queryPath(name) == PathState::kMissing) {
    printOut("[New!] " + shown(name) + " downloading... ");
    if (!fetch(url, name, std::move(slot.fetched), &digest, &err)) {
      printOut("[!] Error downloading file " + shown(name) + ": " + showError(err) + "\n");
      return true;
    }
    printOut("OK!\n");
    if (!checkReadable(name, &err)) {
      printOut("[!] Error calculating MD5 for file " + shown(name) + ": " + showError(err) + "\n");
      return true;
    }
    digestKnown = true;
  } else if (slot.digested) {
    // Good only for the very file that is there now.
    Digest ahead = slot.digested->result.get();
    if (ahead.ok && ahead.identity.known && ahead.identity == identifyPath(name)) {
      digest = std::move(ahead.digest);
      digestKnown = true;
    }
  }
  slot.fetched.reset();  // the file turned up after all: that fetch is of no use
  if (!digestKnown && !calculateMD5(name, &digest, &err)) {
    printOut("[!] Error calculating MD5 for file " + shown(name) + ": " + showError(err) + "\n");
    return true;
  }
  if (digestsEqual(slot.digest, digest)) {
    printOut("[!OK!] " + shown(name) + " is valid (MD5 matches)\n");
    return true;
  }
  printOut("[!] WARNING1: MD5 mismatch for file " + shown(name) + ". Expected: [" +
           shown(slot.digest) + "], Got: [" + digest + "]\n");
  repairEntry(slot, url);
  return false;
}

int MirrorRun::run() {
  const std::string manifestUrl = settings_.baseUrl + kManifest;
  std::string err;
  if (!downloadFile(downloader_, manifestUrl, kManifest, &err)) {
    printOut("[!] Error downloading file: " + showUrl(manifestUrl) + " (" + showError(err) + ")\n");
    return kExitManifestDownload;
  }

  LineReader reader;
  if (!reader.open(kManifest, &err)) {
    printOut("[!] Error opening file: " + err + "\n");
    return kExitManifestOpen;
  }
  // Lines are reported one by one in their order, while the work for the lines
  // after them is already under way.
  const size_t window = pool_ != nullptr ? kWindow : 1;
  bool mismatchSeen = false;
  bool more = true;
  while (true) {
    std::string_view line;
    while (more && window_.size() < window) {
      more = reader.next(&line);
      if (more) admit(line);
    }
    if (window_.empty()) break;
    Slot& slot = window_.front();
    if (!slot.valid) {
      printOut("[!] Invalid line format: " + shown(slot.line) + "\n");
    } else if (!checkEntry(slot)) {
      mismatchSeen = true;
    }
    window_.pop_front();
  }
  if (!reader.error().empty()) {
    printOut("[!] Error reading file: " + reader.error() + "\n");
    return kExitManifestRead;
  }
  reader.close();

  if (settings_.deleteManifest) {
    if (!removeFile(kManifest, &err)) {
      printOut(std::string("[!] Error deleting file ") + kManifest + ": [" + err + "]\n");
      return kExitManifestDelete;
    }
    printOut(std::string("[Info] Downloaded file ") + kManifest + " deleted successfully.\n");
  }
  return mismatchSeen && !settings_.keepMismatched ? kExitMismatch : kExitOk;
}

}  // namespace

int runMirror(const RunSettings& settings) {
  MirrorRun run(settings);
  return run.run();
}
