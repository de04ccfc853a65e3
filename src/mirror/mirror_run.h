// The mirror run: fetch the manifest, bring every listed file in step, report.
#pragma once

#include "mirror/settings.h"
#include "mirror/summary.h"

/// Exit statuses of a mirror run; scripts rely on these numbers.
enum ExitStatus {
  kExitOk = 0,
  kExitManifestDownload = 1,
  kExitManifestOpen = 2,
  kExitManifestRead = 3,
  kExitManifestDelete = 4,
  kExitMismatch = 5,
  // Only with KANDRELO_STRICT=1, in place of 0: a listed file could not be
  // fetched, digested or removed.
  kExitFilesFailed = 6,
};

/// Mirrors settings.baseUrl into the working directory, printing one line per step
/// on standard output, and records what each line came to in *summary; returns the
/// exit status (0 to 5).
int runMirror(const RunSettings& settings, RunSummary* summary);
