#include "mirror/mirror_run.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mirror/digest_pool.h"
#include "mirror/download.h"
#include "mirror/list_step.h"
#include "mirror/manifest.h"
#include "mirror/window.h"
#include "mirror/work_ahead.h"
#include "net/url.h"
#include "os/console.h"
#include "os/fs.h"
#include "os/local_path.h"
#include "os/resources.h"
#include "text/live_line.h"
#include "text/text.h"

namespace {

// Fetches past the window start only while those ahead have received less than
// this: a deep queue of large files would otherwise fill the disk ahead of need.
constexpr int64_t kDeepBytes = 64 << 20;

// Text that came from the manifest or the server is shown with its control bytes
// escaped, so a crafted name cannot rewrite the user's terminal.
std::string shown(std::string_view text) {
  return escapeForTerminal(text);
}

// The plan, once the descriptor table has room for it: done before the run's first
// thread starts.
WorkAhead withRoomFor(WorkAhead plan) {
  reserveDescriptors(plan.descriptors);
  return plan;
}

class MirrorRun {
 public:
  MirrorRun(const RunSettings& settings, RunSummary* summary)
      : settings_(settings),
        summary_(*summary),
        plan_(withRoomFor(planWorkAhead(settings.transfers, std::thread::hardware_concurrency(),
                                        openFileLimit()))),
        downloader_(plan_.transfers, RetryPolicy{settings.retries, settings.retrySecondMs},
                    TransferLimits{settings.idleSeconds, settings.rateLimit}),
        ahead_(plan_.window > 1),
        window_(std::max(plan_.fetchDepth, plan_.window)),
        out_(outputIsLiveTerminal()) {
    // At a terminal a digest runs beside the thread that shows how far it is.
    if (ahead_ || out_.live())
      pool_ = std::make_unique<DigestPool>(ahead_ ? plan_.digestThreads : 1);
  }

  int run();

 private:
  int runSteps();
  PendingDownload startFetch(const std::string& name, int spareConnections = 0,
                             bool durableAhead = true, int64_t maxBytes = 0);
  void tidyOnce(std::string_view folder);
  void noteChanged(const std::string& name);
  void syncChanges();
  const char* namesListItself(const std::string& name, const std::string& key) const;
  void admit(std::string_view line);
  void startWithinWindow();
  void fetchWhatProbesMissed();
  bool startRepairsAhead(size_t from);
  bool keyHeldAhead(std::string_view key) const;
  int64_t bytesFetchedAhead() const;
  bool checkEntry(Slot& slot);
  void repairEntry(Slot& slot);
  bool fetch(const Slot& slot, bool again, std::optional<PendingDownload> ahead,
             std::string* digest, std::string* digestErr, std::string* err);
  Download awaitDownload(const std::string& name, bool again, PendingDownload& pending,
                         const std::function<bool()>& meanwhile = nullptr);
  bool anyWorkAhead() const;
  void settleWorkAhead();
  Digest awaitDigest(const std::string& name, PendingDigest& pending);
  bool digestOnce(const std::string& name, std::string* digest, std::string* err, bool* lacking);
  bool digestNow(const std::string& name, std::string* digest, std::string* err);
  bool checkReadable(const std::string& name, std::string* err);

  const RunSettings& settings_;
  RunSummary& summary_;
  const WorkAhead plan_;
  Downloader downloader_;
  const bool ahead_;  // work is done ahead of the entry reported on
  std::unique_ptr<DigestPool> pool_;
  Window window_;
  // The keys of the valid entries in window_, each with how many have it (names
  // that reach one file share a key): views of the slots' keys.
  std::unordered_map<std::string_view, uint32_t> windowKeys_;
  // Files this run has written or removed so far. While the count stands, what an
  // entry found when its line came in still holds, as far as this run can change it.
  uint64_t treeChanges_ = 0;
  // How many lines are taken in ahead: the window, or further where fetches share a
  // connection; and whether fetches past the window may start now.
  size_t depth_ = 1;
  std::optional<bool> deepRoom_;  // known once asked for, until the next refill
  bool deepRoom();
  // Over a tree at rest the files are looked at by the digests' own opens, on the
  // digest threads, not on this one that reports: once a window's worth in a row was
  // there, until a file is found missing.
  size_t presentInARow_ = 0;
  bool probeAhead_ = false;
  // Files digested ahead in a row that were small: then a digest thread is woken for
  // many of them at once, as each costs less than the wake-up.
  size_t smallInARow_ = 0;
  size_t warmInARow_ = 0;    // of those, read from memory
  bool smallFiles_ = false;  // the pool was told it digests small files from memory
  size_t digestsPerWake() const;
  LiveOutput out_;
  std::string validLine_;  // see checkEntry
  // Folders looked through for the temporary files of dead runs, and folders whose
  // entries this run changed, to be made durable once at the end.
  std::set<std::string, std::less<>> tidied_;
  bool sweep_ = false;  // known once the list is in place
  // The file names of the entries that look like temporary files, of every folder:
  // spared in each, as a folder may be spelled in more ways than its key tells (in
  // another case, on Windows). A dead run's file that shares a name with one of them
  // (six random letters and digits) only stays until a later run.
  std::vector<std::string> listedTemps_;
  std::set<std::string, std::less<>> changed_;
};

// Starts the fetch of name; the first fetch into a folder also has what runs that
// died there left behind removed, beside the fetches, so that no power cut or kill
// leaves files for good.
PendingDownload MirrorRun::startFetch(const std::string& name, int spareConnections,
                                      bool durableAhead, int64_t maxBytes) {
  tidyOnce(parentFolder(name));
  return downloader_.start(settings_.baseUrl + name, name, spareConnections, durableAhead,
                           maxBytes);
}

// Has what runs that died in folder left behind removed, the first time it is asked.
void MirrorRun::tidyOnce(std::string_view folder) {
  if (!sweep_ || tidied_.find(folder) != tidied_.end()) return;
  downloader_.tidy(std::string(folder), listedTemps_);
  tidied_.emplace(folder);
}

void MirrorRun::noteChanged(const std::string& name) {
  std::string_view folder = parentFolder(name);
  if (changed_.find(folder) == changed_.end()) changed_.emplace(folder);
}

// What the run reported stays so through a power cut: its renames and removals are
// made durable, a folder at a time, once at the end.
void MirrorRun::syncChanges() {
  for (const std::string& folder : changed_) {
    std::string err;
    if (!syncDirectory(folder, &err)) {
      out_.print("[!] Error syncing folder " + shown(folder.empty() ? "." : folder) + ": " + err +
                 "\n");
    }
  }
}

// Small files come 64 to a thread's wake-up, once a window's worth in a row was
// small and the tree is at rest, so that they are asked for far enough ahead.
constexpr int64_t kSmallFileBytes = 16 * 1024;
constexpr size_t kSmallPerWake = 64;
constexpr size_t kPerWake = 16;  // otherwise: a thread's lanes

// Lane threads that take small files at once, while a window's worth in a row were
// read from memory. Their opens and closes wait for each other at the process's
// descriptor table: 120,000 files of 1 KiB took 5 % less CPU time on three threads
// than on four, and 1.2 times the time, still a quarter of what one reader takes.
// Files that come from the disk are read on all of them: the same tree read cold
// took 1.15 times the time on three.
constexpr unsigned kSmallFileThreads = 3;

size_t MirrorRun::digestsPerWake() const {
  return probeAhead_ && smallInARow_ >= plan_.window ? kSmallPerWake : kPerWake;
}

Digest MirrorRun::awaitDigest(const std::string& name, PendingDigest& pending) {
  // Nothing printed waits for a digest, and no digest waited for is still held back.
  if (pending.result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    out_.release();
    if (pool_) pool_->flush(digestsPerWake());
  }
  std::shared_ptr<const DigestProgress> progress = pending.progress;
  return awaitShowing(out_, pending.result, [&] {
    int64_t total = progress->total, done = progress->done;
    std::string percent;
    if (total > 0) percent.append(" ").append(std::to_string(done * 100 / total)).append(" %");
    return fitLine("checking ", shown(name), percent, static_cast<size_t>(terminalColumns()));
  });
}

// The digest of the file there now; at a terminal a long one shows how far it is.
bool MirrorRun::digestOnce(const std::string& name, std::string* digest, std::string* err,
                           bool* lacking) {
  if (!out_.live()) return calculateMD5(name, digest, err, nullptr, nullptr, lacking);
  PendingDigest pending = pool_->start(name);
  Digest d = awaitDigest(name, pending);
  if (!d.ok) {
    *err = d.err;
    *lacking = d.shortOfDescriptors;
    return false;
  }
  *digest = d.digest;
  return true;
}

// As a fetch is, a digest that found no descriptor while work ahead held them is
// made again with that work taken back.
bool MirrorRun::digestNow(const std::string& name, std::string* digest, std::string* err) {
  bool lacking = false;
  if (digestOnce(name, digest, err, &lacking)) return true;
  if (!lacking || !anyWorkAhead()) return false;
  settleWorkAhead();
  return digestOnce(name, digest, err, &lacking);
}

// A freshly fetched file is digested on its way in; it only has to be readable,
// as it would be for a digest read back from the disk.
bool MirrorRun::checkReadable(const std::string& name, std::string* err) {
  for (bool again : {false, true}) {
    InputFile file;
    std::string why;
    if (file.open(name, &why)) return true;
    *err = "[!] ERROR: Could not open file: " + why;
    if (again || !file.shortOfDescriptors() || !anyWorkAhead()) return false;
    settleWorkAhead();
  }
  return false;
}

// Why an entry is the list itself, or its signature file where that is checked
// with it, or null when it is neither. Fetched over itself, the list would be cut
// short under its own reader, and removed when it differs. A name spelled another
// way (another case, a Windows separator) is the very file only where the file
// system says so.
const char* MirrorRun::namesListItself(const std::string& name, const std::string& key) const {
  struct Own {
    std::string_view name;
    bool checked;
    const char* why;
  };
  const Own own[] = {
      {kListName, true, "the checksum list names itself"},
      {kListSignatureName, settings_.listKey.has_value(),
       "the checksum list names its own signature"},
  };
  for (const Own& file : own) {
    if (!file.checked || key.size() < file.name.size()) continue;
    const size_t leaf = key.size() - file.name.size();
    if (!equalsIgnoringAsciiCase(std::string_view(key).substr(leaf), file.name) ||
        (leaf > 0 && key[leaf - 1] != '/' && key[leaf - 1] != '\\')) {
      continue;
    }
    if (key == file.name) return file.why;
    FileIdentity listed = identifyPath(name), there = identifyPath(std::string(file.name));
    if (listed.known && there.known && listed.device == there.device &&
        listed.inode == there.inode) {
      return file.why;
    }
  }
  return nullptr;
}

// Takes a manifest line into the window and starts what can be done ahead for it.
void MirrorRun::admit(std::string_view line) {
  const bool within = window_.size() < plan_.window;
  Slot& slot = window_.push();
  slot.line.assign(line);
  ManifestEntry entry;
  slot.valid = parseManifestLine(slot.line, &entry);
  slot.tree = treeChanges_;
  if (slot.valid) {
    slot.digest.assign(entry.digest);
    slot.name.assign(entry.name);
    assignPathKey(slot.name, &slot.key);
    slot.skipped = namesListItself(slot.name, slot.key);
  }
  const bool used = slot.valid && slot.skipped == nullptr;
  bool ahead = used && ahead_;
  // An earlier entry that may still write this file, or the directory it is in,
  // would make anything found now stale.
  if (ahead) ahead = !keyHeldAhead(slot.key);
  if (ahead && probeAhead_) {
    // Past the window too: the digest holds no descriptor until its turn comes on
    // a digest thread, and the threads are handed more at a time.
    slot.probed = true;
    slot.digested = pool_->defer(slot.name);
  } else if (ahead) {
    // The file opened answers the query, and is what its digest reads: a file that
    // is there costs one open, with the identity taken from it.
    InputFile file;
    switch (openIfPresent(slot.name, &file)) {
      case PathState::kMissing:
        presentInARow_ = 0;
        if (within || deepRoom()) {
          slot.fetched = startFetch(slot.name);
        } else {
          slot.fetchLater = true;
        }
        break;
      case PathState::kPresent:
        probeAhead_ = ++presentInARow_ >= plan_.window;
        slot.digestLater = !within;
        slot.opened = std::move(file);
        if (within) slot.digested = pool_->defer(slot.name, std::move(slot.opened));
        break;
      case PathState::kUnknown: presentInARow_ = 0; break;
    }
  }
  // The slot's key stays where it is until the slot is popped.
  if (used) ++windowKeys_[std::string_view(slot.key)];
}

// Whether an entry in the window has key, or a folder that holds it, as its own
// key: looked up a folder at a time, not entry by entry.
bool MirrorRun::keyHeldAhead(std::string_view key) const {
  return anyKeyHolding(key, [this](std::string_view k) { return windowKeys_.count(k) != 0; });
}

// Starts what waited for its line to come within the window.
void MirrorRun::startWithinWindow() {
  for (size_t i = 0; i < window_.size() && i < plan_.window; ++i) {
    Slot& slot = window_[i];
    if (slot.digestLater) slot.digested = pool_->defer(slot.name, std::move(slot.opened));
    if (slot.fetchLater) slot.fetched = startFetch(slot.name);
    slot.digestLater = slot.fetchLater = false;
  }
}

// Starts the fetches of files that digests ahead found missing, as a look when their
// lines came in would have; and looks on this thread again from then on. Digests end
// about in the order asked for, so the look stops at the first still under way: a
// deep window of them is not gone through at every refill.
void MirrorRun::fetchWhatProbesMissed() {
  for (size_t i = 0; i < window_.size(); ++i) {
    Slot& slot = window_[i];
    if (!slot.probed || !slot.digested) continue;
    const Digest* d = slot.digested->result.peek();
    if (d == nullptr) break;
    slot.probed = false;
    if (!d->missing) continue;
    probeAhead_ = false;
    presentInARow_ = 0;
    if (i < plan_.window || deepRoom()) {
      slot.fetched = startFetch(slot.name);
    } else {
      slot.fetchLater = true;
    }
  }
}

// Starts the second fetch of each file ahead whose digest done ahead differs from the
// list's, as the first fetches of missing files are, past the window too while the
// bytes fetched ahead leave room: a repair then waits for no transfer when its turn
// comes, repairs go out side by side, and one flush covers many of them. The fetch
// is taken, or abandoned, when the entry's turn comes. Looked for at each refill,
// and while a repair waits for its own transfer, from the line from on. Whether a
// digest that may find one is still under way.
bool MirrorRun::startRepairsAhead(size_t from) {
  if (!ahead_) return false;
  bool underWay = false;
  for (size_t i = from; i < window_.size() && (i < plan_.window || deepRoom()); ++i) {
    Slot& slot = window_[i];
    if (!slot.digested || slot.repairLooked) continue;
    const Digest* d = slot.digested->result.peek();
    if (d == nullptr) {
      underWay = true;
      continue;
    }
    slot.repairLooked = true;
    if (!d->ok || !d->identity.known || digestsEqual(slot.digest, d->digest)) continue;
    // The digest must still be of the file there, and no earlier entry's fetch may
    // lead to that file by another name: a repair that its turn finds needless
    // would have asked the server for nothing.
    if (identifyUnsharedFile(slot.name) == d->identity) slot.refetched = startFetch(slot.name);
  }
  return underWay;
}

// Whether fetches past the window may start: asked once a refill, and only where one
// would, as it goes through the whole window.
bool MirrorRun::deepRoom() {
  if (depth_ <= plan_.window) return false;
  if (!deepRoom_) deepRoom_ = bytesFetchedAhead() < kDeepBytes;
  return *deepRoom_;
}

// The bytes received by fetches ahead whose lines have not been reported.
int64_t MirrorRun::bytesFetchedAhead() const {
  int64_t bytes = 0;
  for (size_t i = 0; i < window_.size(); ++i) {
    if (window_[i].fetched) bytes += window_[i].fetched->progress->received;
    if (window_[i].refetched) bytes += window_[i].refetched->progress->received;
  }
  return bytes;
}

Download MirrorRun::awaitDownload(const std::string& name, bool again, PendingDownload& pending,
                                  const std::function<bool()>& meanwhile) {
  pending.awaited();
  std::shared_ptr<const TransferProgress> progress = pending.progress;
  RateMeter rate;
  Download d = awaitShowing(
      out_, pending.result,
      [&] {
        int64_t now = steadyMs();
        int64_t received = progress->received, retryAt = progress->retryAtMs;
        std::string status =
            retryAt != 0 ? retryStatus(progress->attempt, settings_.retries + 1,
                                       (retryAt - now + 999) / 1000)
                         : transferStatus(received, progress->total, rate.sample(now, received),
                                          std::max(0, downloader_.inFlight() - 1));
        // A second fetch has no line of its own to show it on: it gets one that says so.
        size_t columns = static_cast<size_t>(terminalColumns());
        return again ? fitLine("re-downloading ", shown(name), ": " + status, columns)
                     : fitLine("[New!] ", shown(name), " downloading... " + status, columns);
      },
      meanwhile);
  summary_.bytesFetched += progress->received;
  summary_.retries += progress->attempt - 1;
  return d;
}

// Work started for the entries after the one reported on.
bool MirrorRun::anyWorkAhead() const {
  for (size_t i = 1; i < window_.size(); ++i) {
    const Slot& slot = window_[i];
    if (slot.fetched || slot.refetched || slot.digested || slot.opened.isOpen()) return true;
  }
  return false;
}

// Takes back the work done ahead, so that what comes next runs as it would one thing
// at a time: fetches under way stop and files fetched ahead are thrown away, which
// gives back their disk space and descriptors; digests under way are waited for,
// and idle connections closed.
// The entries concerned are fetched when their turn comes.
void MirrorRun::settleWorkAhead() {
  for (size_t i = 1; i < window_.size(); ++i) {
    if (window_[i].fetched) window_[i].fetched->abandon();
    if (window_[i].refetched) window_[i].refetched->abandon();
    window_[i].opened.close();  // its digest opens it again when it starts
  }
  for (size_t i = 1; i < window_.size(); ++i) {
    Slot& slot = window_[i];
    for (std::optional<PendingDownload>* ahead : {&slot.fetched, &slot.refetched}) {
      if (!*ahead) continue;
      // Taken here, so that a file fetched ahead is gone before anything goes on.
      (*ahead)->awaited();
      Download thrownAway = (*ahead)->result.get();
      ahead->reset();
    }
    if (slot.digested) slot.digested->result.wait();
  }
  // Connections kept for reuse hold descriptors too.
  downloader_.closeIdleConnections();
}

// Fetches slot's file into place; on success *digest gets its MD5, or "" with
// *digestErr saying why it has none.
bool MirrorRun::fetch(const Slot& slot, bool again, std::optional<PendingDownload> ahead,
                      std::string* digest, std::string* digestErr, std::string* err) {
  const std::string& name = slot.name;
  ++treeChanges_;
  const bool early = ahead.has_value();
  PendingDownload pending = early ? std::move(*ahead) : startFetch(name);
  // While a repair waits, the digests ahead that end may find more to fetch beside it.
  Download d = again ? awaitDownload(name, again, pending, [this] { return startRepairsAhead(1); })
                     : awaitDownload(name, again, pending);
  if (!d.ok && d.shortOfResources && (early || anyWorkAhead())) {
    // The space or descriptors it lacked may have gone to work done beside it. What
    // counts is what a run that does one thing at a time gets: the same fetch with
    // everything else finished or given back.
    settleWorkAhead();
    pending = startFetch(name);
    d = awaitDownload(name, again, pending);
  }
  bool done = finishDownload(d, slot.digest, digest, digestErr, err);
  if (!done && d.ok && d.shortOfResources && anyWorkAhead()) {
    // The whole body is there, but putting it in place found no room (a directory
    // that had to grow).
    settleWorkAhead();
    done = finishDownload(d, slot.digest, digest, digestErr, err);
  }
  if (done) noteChanged(name);
  return done;
}

// Fetches a file whose digest differs once more; removes it if it still differs.
void MirrorRun::repairEntry(Slot& slot) {
  const std::string& name = slot.name;
  std::string err, digest, digestErr;
  out_.print("[!] Attempting to re-download file " + shown(name) + " to resolve MD5 mismatch...\n");
  // Those after it go out beside it, while nothing in the tree has changed yet.
  startRepairsAhead(1);
  if (!fetch(slot, true, std::exchange(slot.refetched, std::nullopt), &digest, &digestErr, &err)) {
    out_.print("[!] Error re-downloading file " + shown(name) + ": " + showError(err) + "\n");
    summary_.note(Outcome::kFetchFailed, name, err);
    return;
  }
  out_.print("[!] File " + shown(name) + " re-downloaded successfully.\n");
  if (!checkReadable(name, &err) || !digestErr.empty()) {
    out_.print("[!] Error recalculating MD5 for file " + shown(name) + ": " +
               showError(digestErr.empty() ? err : digestErr) + "\n");
    summary_.note(Outcome::kDigestFailed, name, digestErr.empty() ? err : digestErr);
    return;
  }
  if (digestsEqual(slot.digest, digest)) {
    out_.print("[!] File " + shown(name) + " is now valid after re-downloading (MD5 matches)\n");
    summary_.note(Outcome::kRepaired, name);
    return;
  }
  out_.print("[!] WARNING2: MD5 mismatch still persists for file " + shown(name) + ". Expected: [" +
             shown(slot.digest) + "], Got: [" + digest + "]\n");
  if (settings_.keepMismatched) {
    summary_.note(Outcome::kKept, name, "MD5 mismatch: got " + digest);
    return;
  }
  ++treeChanges_;
  if (!removeFile(name, &err)) {
    out_.print("[!] Error deleting mismatched file " + shown(name) + ": " + err + "\n");
    summary_.note(Outcome::kRemoveFailed, name, err);
  } else {
    noteChanged(name);
    out_.print("[!] Mismatched file " + shown(name) + " deleted.\n");
    summary_.note(Outcome::kRemoved, name, "MD5 mismatch: got " + digest);
  }
}

// Brings one listed file in step; false when its first comparison failed.
bool MirrorRun::checkEntry(Slot& slot) {
  const std::string& name = slot.name;
  std::string err, digest, digestErr;
  bool digestKnown = false;
  bool fetchedNow = false;
  // A digest done ahead while nothing in the tree has changed since is of the file
  // that is there: no further look at it is needed. A failed one is looked at anew,
  // as the file may have gone in the meantime.
  std::optional<Digest> ahead;
  bool sameTree = slot.digested && slot.tree == treeChanges_;
  if (sameTree) {
    ahead = awaitDigest(name, *slot.digested);
    slot.digested.reset();
    sameTree = ahead->ok && ahead->identity.known;
    smallInARow_ = sameTree && static_cast<int64_t>(ahead->identity.size) <= kSmallFileBytes
                       ? smallInARow_ + 1
                       : 0;
    warmInARow_ = smallInARow_ > 0 && ahead->fromMemory ? warmInARow_ + 1 : 0;
  }
  // Any other way may take long: nothing printed waits for it.
  if (!sameTree) out_.release();
  if (!sameTree && queryPath(name) == PathState::kMissing) {
    // Not a tree at rest: the files after it are looked at before their digests.
    probeAhead_ = false;
    presentInARow_ = 0;
    out_.print("[New!] " + shown(name) + " downloading... ");
    if (!fetch(slot, false, std::exchange(slot.fetched, std::nullopt), &digest, &digestErr, &err)) {
      out_.print("[!] Error downloading file " + shown(name) + ": " + showError(err) + "\n");
      summary_.note(Outcome::kFetchFailed, name, err);
      return true;
    }
    out_.print("OK!\n");
    fetchedNow = true;
    // A digest that could not be computed is no mismatch: the file stays as it came.
    if (!checkReadable(name, &err) || !digestErr.empty()) {
      out_.print("[!] Error calculating MD5 for file " + shown(name) + ": " +
                 showError(digestErr.empty() ? err : digestErr) + "\n");
      summary_.note(Outcome::kDigestFailed, name, digestErr.empty() ? err : digestErr);
      return true;
    }
    digestKnown = true;
  } else if (sameTree) {
    digest = std::move(ahead->digest);
    digestKnown = true;
  } else if (slot.digested || ahead) {
    // Good only for the very file that is there now.
    if (!ahead) ahead = awaitDigest(name, *slot.digested);
    if (ahead->ok && ahead->identity.known && ahead->identity == identifyPath(name)) {
      digest = std::move(ahead->digest);
      digestKnown = true;
    }
  }
  if (slot.fetched) {
    // The file turned up after all: that fetch is of no use, and must not go on
    // taking space and descriptors unseen.
    slot.fetched->abandon();
    slot.fetched.reset();
  }
  if (!digestKnown && !digestNow(name, &digest, &err)) {
    out_.print("[!] Error calculating MD5 for file " + shown(name) + ": " + showError(err) + "\n");
    summary_.note(Outcome::kDigestFailed, name, err);
    return true;
  }
  if (digestsEqual(slot.digest, digest)) {
    // Built in a buffer kept for it: a tree at rest prints little else.
    validLine_.assign("[!OK!] ");
    appendEscapedForTerminal(&validLine_, name);
    validLine_.append(" is valid (MD5 matches)\n");
    // A run of files found valid from digests done ahead is written in one call: it
    // changed nothing, so an interrupt among them leaves what one before them would.
    if (sameTree) {
      out_.gather(validLine_);
    } else {
      out_.print(validLine_);
    }
    summary_.note(fetchedNow ? Outcome::kFetched : Outcome::kValid, name);
    return true;
  }
  out_.print("[!] WARNING1: MD5 mismatch for file " + shown(name) + ". Expected: [" +
             shown(slot.digest) + "], Got: [" + digest + "]\n");
  repairEntry(slot);
  return false;
}

int MirrorRun::run() {
  int status = runSteps();
  syncChanges();
  return status;
}

int MirrorRun::runSteps() {
  std::string err;
  // Where https may multiplex, connections are opened beside the list's, so that
  // the fetches after it go out at once over all of them. A run that fetches
  // nothing pays a handshake for each.
  ListRequest request{settings_.baseUrl, settings_.listKey ? &*settings_.listKey : nullptr, 0};
  if (ahead_ && isHttps(settings_.baseUrl + kListName)) {
    request.spareConnections = plan_.spareConnections;
  }
  PlacedList placed;
  std::string line;
  // Known whatever the list step comes to: a refused signature is a signed list's.
  summary_.listSigned = settings_.listKey.has_value();
  if (!placeList(downloader_, request, &placed, &line)) {
    out_.print(line);
    return kExitManifestDownload;
  }
  out_.print(placed.signedLine);
  for (const std::string& name : placed.named) noteChanged(name);
  summary_.listPlaced = true;
  summary_.listVerified = !placed.signedLine.empty();
  summary_.keyId = placed.keyId;
  summary_.trustedComment = placed.trustedComment;
  summary_.listChanged =
      std::find(placed.named.begin(), placed.named.end(), kListName) != placed.named.end();
  const FileIdentity list = identifyPath(kListName);
  if (list.known) summary_.listBytes = static_cast<int64_t>(list.size);
  // Files the list names that only look like temporary ones are no dead run's to
  // sweep. A list that cannot be read through may name more: then nothing is swept.
  std::map<std::string, std::vector<std::string>, std::less<>> byFolder;
  sweep_ = findListedTempNames(kListName, &byFolder, &err);
  for (const auto& [folder, names] : byFolder) {
    listedTemps_.insert(listedTemps_.end(), names.begin(), names.end());
  }
  // The folder the list is in is tidied whether or not anything is fetched into it.
  tidyOnce("");

  LineReader reader;
  if (!reader.open(kListName, &err)) {
    out_.print("[!] Error opening file: " + err + "\n");
    return kExitManifestOpen;
  }
  // Lines are reported one by one in their order, while the work for the lines
  // after them is already under way. Lines are taken in further ahead for their
  // fetch alone, while digests and reports keep to the window: over HTTP/2 more
  // fetches cost no more connections, and on HTTP/1.1 they wait for one of the
  // transfers' connections, so that these go on fetching while a report waits for
  // the flush that puts its file on the disk.
  depth_ = ahead_ ? plan_.fetchDepth : plan_.window;
  // The window is topped up a quarter at a time, so that the digest threads are
  // handed work in batches rather than woken for every line.
  const size_t refill = std::max<size_t>(1, plan_.window / 4);
  size_t turns = refill;  // since the window was last topped up
  bool mismatchSeen = false;
  bool more = true;
  while (true) {
    std::string_view line;
    if (turns >= refill) {
      turns = 0;
      out_.release();
      deepRoom_.reset();
      fetchWhatProbesMissed();
      startRepairsAhead(0);
      while (more && window_.size() < depth_) {
        more = reader.next(&line);
        if (!more) break;
        admit(line);
        // Past the window a line is taken in for its fetch alone: one that needs no
        // fetch gains nothing there, and the intake waits for the next refill.
        const Slot& last = window_.back();
        if (window_.size() > plan_.window && !last.fetched && !last.fetchLater && !last.probed) {
          break;
        }
      }
      if (depth_ > plan_.window) startWithinWindow();
      const size_t perWake = digestsPerWake();
      if (pool_ && (perWake <= kPerWake || !more || pool_->deferred() >= perWake)) {
        const bool small = perWake == kSmallPerWake && warmInARow_ >= plan_.window;
        if (small != smallFiles_) pool_->limitLaneThreads(small ? kSmallFileThreads : 0);
        smallFiles_ = small;
        pool_->flush(perWake);
      }
    }
    if (window_.empty()) break;
    Slot& slot = window_.front();
    if (!slot.valid) {
      out_.print("[!] Invalid line format: " + shown(slot.line) + "\n");
      summary_.note(Outcome::kInvalidLine, slot.line, "Invalid line format");
    } else if (slot.skipped != nullptr) {
      out_.print("[!] Skipping " + shown(slot.name) + ": " + slot.skipped + "\n");
      summary_.note(Outcome::kSkipped, slot.name, slot.skipped);
    } else if (!checkEntry(slot)) {
      mismatchSeen = true;
    }
    if (slot.valid && slot.skipped == nullptr) {
      auto held = windowKeys_.find(std::string_view(slot.key));
      if (--held->second == 0) windowKeys_.erase(held);
    }
    window_.pop();
    ++turns;
  }
  out_.release();
  if (!reader.error().empty()) {
    out_.print("[!] Error reading file: " + reader.error() + "\n");
    return kExitManifestRead;
  }
  reader.close();

  if (settings_.deleteManifest) {
    if (!removeFile(kListName, &err)) {
      out_.print(std::string("[!] Error deleting file ") + kListName + ": [" + err + "]\n");
      return kExitManifestDelete;
    }
    noteChanged(kListName);
    out_.print(std::string("[Info] Downloaded file ") + kListName + " deleted successfully.\n");
    if (settings_.listKey) {
      if (!removeFile(kListSignatureName, &err)) {
        out_.print(std::string("[!] Error deleting file ") + kListSignatureName + ": [" + err +
                   "]\n");
        return kExitManifestDelete;
      }
      out_.print(std::string("[Info] Downloaded file ") + kListSignatureName +
                 " deleted successfully.\n");
    }
  }
  return mismatchSeen && !settings_.keepMismatched ? kExitMismatch : kExitOk;
}

}  // namespace

int runMirror(const RunSettings& settings, RunSummary* summary) {
  MirrorRun run(settings, summary);
  return run.run();
}
