// What a mirror run did, as plain values: counts by outcome and the entries that
// were not simply valid, for whatever reports on the run afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// How one line of the list ended.
enum class Outcome {
  kValid,         // there and its digest matched
  kFetched,       // missing, fetched, and there now
  kRepaired,      // mismatched, fetched again, and valid now
  kRemoved,       // still mismatched after the second fetch, and removed
  kKept,          // still mismatched, kept as asked (-k)
  kFetchFailed,   // a fetch (first or second) failed: the file is not there as listed
  kDigestFailed,  // its digest could not be computed
  kRemoveFailed,  // still mismatched, and could not be removed
  kInvalidLine,   // the line is not an entry
  kSkipped,       // an entry naming the list or its signature, left alone
};

constexpr size_t kOutcomeCount = static_cast<size_t>(Outcome::kSkipped) + 1;

/// One line of the list that was not simply valid.
struct EntryRecord {
  std::string name;  // as listed (for an invalid line, the line)
  Outcome outcome = Outcome::kValid;
  std::string error;  // what went wrong, "" when nothing did
};

/// The entries kept in a summary; the rest are only counted.
constexpr size_t kMostEntryRecords = 1000;

struct RunSummary {
  bool listPlaced = false;  // the list was fetched (and verified) and put in place
  int64_t listBytes = 0;
  bool listChanged = false;  // its bytes differ from those the folder had
  bool listSigned = false;   // a publisher's key was set
  bool listVerified = false;  // and the list's signature verified
  std::string keyId;          // the key's id as shown, when verified
  std::string trustedComment;  // the signature's trusted comment, when verified
  int64_t counts[kOutcomeCount] = {};
  std::vector<EntryRecord> entries;  // the first kMostEntryRecords not simply valid
  int64_t entriesLeftOut = 0;        // those past them
  int64_t bytesFetched = 0;          // bodies received by the fetches the run used
  int64_t retries = 0;               // further tries those fetches took

  /// Counts an outcome, and keeps a record of it unless it is kValid.
  void note(Outcome outcome, std::string_view name, std::string_view error = {}) {
    ++counts[static_cast<size_t>(outcome)];
    if (outcome == Outcome::kValid) return;
    if (entries.size() < kMostEntryRecords) {
      entries.push_back(EntryRecord{std::string(name), outcome, std::string(error)});
    } else {
      ++entriesLeftOut;
    }
  }

  int64_t count(Outcome outcome) const { return counts[static_cast<size_t>(outcome)]; }

  /// Whether a listed file could not be fetched, digested or removed.
  bool anyFailed() const {
    return count(Outcome::kFetchFailed) + count(Outcome::kDigestFailed) +
               count(Outcome::kRemoveFailed) >
           0;
  }
};
