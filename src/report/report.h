// A run's own account of itself, for programs that watch it: a JSON document and
// Prometheus metrics (node_exporter's textfile format), each written whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mirror/summary.h"

/// What the report says of a run besides its summary.
struct RunFacts {
  std::string version;    // the program's version line, without its line feed
  std::string baseUrl;    // as given; its password is masked when written
  std::string directory;  // the folder mirrored, as an absolute path where known
  int64_t startedMs = 0;  // milliseconds since 1970 (UTC)
  int64_t endedMs = 0;
  int status = 0;  // the process's exit status
};

/// Whether a run counts as a success for monitoring: status 0, no listed file
/// that could not be fetched, digested or removed.
bool runSucceeded(const RunSummary& summary, int status);

/// What an exit status means, in a few words.
std::string_view statusMeaning(int status);

/// ms since 1970 as RFC 3339 in UTC, to the millisecond: "2027-01-04T20:21:28.000Z".
std::string rfc3339(int64_t ms);

/// The JSON report of a run (schema doc/report.schema.json), ending in a line feed.
std::string reportJson(const RunSummary& summary, const RunFacts& facts);

/// The run's metrics in Prometheus' text format. previous is the file's text from
/// the run before (or ""): the time of the last successful run is carried over
/// from it when this run did not succeed.
std::string metricsText(const RunSummary& summary, const RunFacts& facts,
                        std::string_view previous);

/// The value of the sample of metric in Prometheus text, whatever its labels, or
/// -1 where there is none that reads as a number.
double sampleValue(std::string_view text, std::string_view metric);

/// A file to be put in place whole, and how that went.
struct WholeFile {
  std::string path;
  std::string text;
  std::string err;  // set when it could not be put in place
};

/// Puts each file's text in place at its path, as every file of a run is: written
/// to a temporary file beside it, made durable and renamed over it, so that each
/// path holds either its old bytes or all of its text. The files share their
/// flushes where the system allows. A file that could not be put in place gets its
/// err set; the others go on.
void writeWhole(std::vector<WholeFile>* files);

/// The file at path as it is now, or "" where it cannot be read (a first run).
std::string readPrevious(const std::string& path);
