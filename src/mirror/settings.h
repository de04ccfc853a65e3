// The settings of one mirror run, made by the command line and read by the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sign/minisign.h"

struct RunSettings {
  std::string baseUrl;  // ends with "/" once the command line has normalised it
  bool deleteManifest = false;
  bool keepMismatched = false;
  int transfers = 8;          // fetches at once; 1 does one thing at a time, in order
  int retries = 3;            // further tries of a fetch that failed for a passing reason
  long retrySecondMs = 1000;  // how long a second of waiting between tries lasts
  int idleSeconds = 120;      // a transfer that hears nothing this long is broken; 0: never
  int64_t rateLimit = 0;      // bytes received per second by the whole run; 0: no cap
  // When set, the list is used only if this key signed it.
  std::optional<PublicKey> listKey;
};
