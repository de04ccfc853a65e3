#include "mirror/work_ahead.h"

#include <algorithm>

namespace {

// How far the run looks ahead of the entry it reports on.
constexpr size_t kWindow = 64;

// Descriptors a run holds whatever it does: the standard streams, the manifest, the
// HTTP client's own, the file checked at the entry's turn, and some to spare.
constexpr size_t kBaseDescriptors = 16;

// What one fetch holds at once: its file and its connection, and while it connects
// the pair a name lookup uses. Over HTTP/2 every fetch of the window runs at once.
constexpr size_t kPerFetch = 4;
// A line past the window holds one descriptor: the file its fetch writes, or the
// file that was there, open for its digest; its fetch waits in the client for a
// connection's turn (on HTTP/1.1) or a stream (a server offers 100 to 128 on each
// of the run's connections). Within the temporary files an interrupt can clean up
// (512).
constexpr size_t kFetchDepth = 384;

// The streams a server commonly takes at a time on one connection (nginx's 128).
constexpr size_t kStreamsPerConnection = 128;

// A digest thread for each core: small files stay on the few whose lanes a window
// fills, and the others each take a large file alone, so a release directory of
// large images goes at the pace of one file on one core. Past 16, a window's large
// files (64 of them at most, taking at least a second each) gain little more.
constexpr unsigned kMostDigestThreads = 16;

}  // namespace

WorkAhead planWorkAhead(int transfers, unsigned cores, size_t openFileLimit) {
  WorkAhead plan;
  if (transfers <= 1) return plan;  // fetchDepth 1 too
  const unsigned digestThreads = std::clamp(cores, 1u, kMostDigestThreads);
  size_t fixed = kBaseDescriptors + digestThreads;
  size_t fetches = openFileLimit > fixed ? (openFileLimit - fixed) / kPerFetch : 0;
  size_t window = std::min(kWindow, fetches);
  if (window < 2) return plan;
  plan.window = window;
  plan.digestThreads = digestThreads;
  plan.transfers = static_cast<int>(std::min(static_cast<size_t>(transfers), window));
  size_t spare = openFileLimit - fixed - window * kPerFetch;
  plan.fetchDepth = window < kWindow ? window : std::min(kFetchDepth, window + spare);
  plan.descriptors = fixed + window * kPerFetch + (plan.fetchDepth - window);
  plan.spareConnections =
      static_cast<int>((plan.fetchDepth + kStreamsPerConnection - 1) / kStreamsPerConnection) - 1;
  return plan;
}
