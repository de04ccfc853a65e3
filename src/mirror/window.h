// The lines of the checksum list between the reader and their reports, with the
// work started ahead for each.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirror/digest_pool.h"
#include "mirror/download.h"
#include "os/fs.h"

/// One line of the manifest on its way from the reader to its report.
struct Slot {
  std::string line;  // kept, since the reader's buffer moves on
  bool valid = false;
  // A valid line that is left alone, with why: the list naming itself.
  const char* skipped = nullptr;
  std::string digest;
  std::string name;
  std::string key;
  // Work started ahead: a fetch when the file was missing, a digest when it was
  // there. Each is used only if that still holds when the entry's turn comes.
  std::optional<PendingDownload> fetched;
  std::optional<PendingDigest> digested;
  // The second fetch of a file whose digest done ahead differs, started before its
  // turn; and whether that digest was looked at for it.
  std::optional<PendingDownload> refetched;
  bool repairLooked = false;
  uint64_t tree = 0;  // the run's changes to the tree when the line came in
  // Taken in past the window, for a fetch over a shared connection: what is still
  // to start once the line comes within the window.
  bool digestLater = false;  // the file was there: opened, where it could be
  bool fetchLater = false;   // it was missing, and fetches ahead held enough bytes
  InputFile opened;
  // Not looked at when the line came in: the digest's own open tells whether the
  // file is there, and a fetch starts once it says it is not.
  bool probed = false;
};

/// The lines in the window, oldest first, in slots used again: a line taken in
/// writes into the buffers of one reported, so that the lines of a tree at rest cost
/// no allocation each. A slot holds a line from push() to pop().
class Window {
 public:
  /// Room for most lines at once; push() beyond it is not allowed.
  explicit Window(size_t most) : slots_(std::max<size_t>(1, most)) {}

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Slot& operator[](size_t i) { return slots_[(head_ + i) % slots_.size()]; }
  const Slot& operator[](size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
  Slot& front() { return (*this)[0]; }
  Slot& back() { return (*this)[count_ - 1]; }

  /// A slot for a new last line, with nothing of the line it held before but the
  /// capacity of its texts.
  Slot& push() {
    Slot& slot = slots_[(head_ + count_++) % slots_.size()];
    slot.line.clear();
    slot.digest.clear();
    slot.name.clear();
    slot.key.clear();
    slot.valid = slot.digestLater = slot.fetchLater = slot.probed = slot.repairLooked = false;
    slot.skipped = nullptr;
    slot.tree = 0;
    return slot;
  }

  /// Ends the first line: what was started for it goes now, as it would with the
  /// slot itself.
  void pop() {
    Slot& slot = slots_[head_];
    // A second fetch that its entry did not take is of no use.
    if (slot.refetched) slot.refetched->abandon();
    slot.refetched.reset();
    slot.fetched.reset();
    slot.digested.reset();
    slot.opened.close();
    // A line that was kept long (the reader takes up to 64 KiB) is not kept for good.
    if (slot.line.capacity() > kKeptLineBytes) std::string().swap(slot.line);
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }

 private:
  static constexpr size_t kKeptLineBytes = 4096;
  std::vector<Slot> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};
