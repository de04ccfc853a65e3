// How much work a run may do ahead of the entry it reports on.
#pragma once

#include <cstddef>

/// The shape of the work done ahead: fetches at once, and the manifest lines taken
/// in ahead of the one reported on (1: one thing at a time, nothing ahead).
struct WorkAhead {
  int transfers = 1;
  size_t window = 1;
  // How far fetches may run ahead: lines past the window are taken in for their
  // fetch only, which waits for a connection or a stream; never less than window.
  size_t fetchDepth = 1;
  unsigned digestThreads = 1;  // that digest the present files ahead
  // Connections opened beside the list's where it may multiplex, so that fetches
  // as deep as fetchDepth go out at once at a server's usual streams a connection.
  int spareConnections = 0;
  // The descriptors the run may hold at once with this plan, its own among them;
  // 0 when it does one thing at a time and holds a handful.
  size_t descriptors = 0;
};

/// The work ahead that transfers (the setting, 1 to 64) allows on a machine with
/// cores cores, cut down so that the descriptors it holds at once, the digests'
/// among them, stay below openFileLimit.
WorkAhead planWorkAhead(int transfers, unsigned cores, size_t openFileLimit);
