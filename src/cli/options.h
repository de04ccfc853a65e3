// The command line: long-form rewrite, option parsing and the usage listing.
#pragma once

#include <string>
#include <vector>

#include "mirror/settings.h"

/// Replaces each argument that is exactly a known long form ("--help" ...) by its
/// one-letter option; every other argument, the first included, stays as it is.
std::vector<std::string> rewriteLongOptions(const std::vector<std::string>& args);

/// What the command line asks for.
struct CommandLine {
  enum Action { kRun, kVersion, kHelp, kUsage, kError };
  Action action = kRun;
  RunSettings settings;    // for kRun: base URL not yet normalised
  std::string diagnostic;  // for kError: one line without its line feed
};

/// Parses the arguments that follow the invocation name.
CommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& defaultUrl);

/// The usage listing written to standard error for diagnostics and "-help".
std::string usageListing(const std::string& invocationName, const std::string& defaultUrl);

/// Appends "/" to url unless it already ends with one.
std::string normaliseBaseUrl(std::string url);

/// Reads a whole number from min to max written in plain decimal digits, the value
/// of the environment variable name; a missing or empty value leaves *number as it
/// is. Otherwise false, with *err a one-line diagnostic.
bool readCountSetting(const char* name, const char* value, int min, int max, int* number,
                      std::string* err);

/// Reads a rate in bytes per second, the value of the environment variable name: a
/// whole number from 1 on, optionally followed by k, M or G (1024-based, either
/// case), as curl's and wget's --limit-rate take it. Missing or empty leaves
/// *bytesPerSecond as it is; otherwise false, with *err a one-line diagnostic.
bool readRateSetting(const char* name, const char* value, int64_t* bytesPerSecond,
                     std::string* err);
