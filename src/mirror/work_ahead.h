// How much work a run may do ahead of the entry it reports on.
#pragma once

#include <cstddef>

/// The shape of the work done ahead: fetches at once, and the manifest lines taken
/// in ahead of the one reported on (1: one thing at a time, nothing ahead).
struct WorkAhead {
  int transfers = 1;
  size_t window = 1;
  // How far fetches may run ahead where they share one connection (HTTP/2): lines
  // past the window are taken in for their fetch only; never less than window.
  size_t fetchDepth = 1;
};

/// The work ahead that transfers (the setting, 1 to 64) allows, cut down so that
/// the descriptors it holds at once, with digestThreads digests beside it, stay
/// below openFileLimit.
WorkAhead planWorkAhead(int transfers, unsigned digestThreads, size_t openFileLimit);
