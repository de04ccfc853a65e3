#include "report/report.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>

#include "os/fs.h"
#include "os/local_path.h"
#include "text/text.h"
#include "text/utf8.h"

namespace {

constexpr int kSchemaVersion = 1;

struct OutcomeName {
  Outcome outcome;
  const char* name;
};

// The names reports and metrics give each outcome, in the summary's order.
constexpr OutcomeName kOutcomeNames[] = {
    {Outcome::kValid, "valid"},
    {Outcome::kFetched, "fetched"},
    {Outcome::kRepaired, "repaired"},
    {Outcome::kRemoved, "removed"},
    {Outcome::kKept, "kept"},
    {Outcome::kFetchFailed, "fetch_failed"},
    {Outcome::kDigestFailed, "digest_failed"},
    {Outcome::kRemoveFailed, "remove_failed"},
    {Outcome::kInvalidLine, "invalid_line"},
    {Outcome::kSkipped, "skipped"},
};
static_assert(sizeof(kOutcomeNames) / sizeof(kOutcomeNames[0]) == kOutcomeCount,
              "every outcome has a name");

const char* outcomeName(Outcome outcome) {
  return kOutcomeNames[static_cast<size_t>(outcome)].name;
}

// Appends text as the inside of a JSON string, or of a Prometheus label value
// (label: only backslash, quote and line feed are escaped there). Names come from
// the list as bytes: a byte that starts no UTF-8 sequence becomes U+FFFD, as both
// formats are UTF-8.
void appendEscaped(std::string* out, std::string_view text, bool label) {
  static const char kHex[] = "0123456789abcdef";
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text.front());
    if (c >= 0x80) {
      std::optional<Utf8Rune> rune = decodeUtf8(text);
      size_t width = rune ? rune->width : 1;
      if (rune) {
        out->append(text.substr(0, width));
      } else {
        out->append("\xef\xbf\xbd");
      }
      text.remove_prefix(width);
      continue;
    }
    text.remove_prefix(1);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out->append("\\n");
    } else if (!label && (c < 0x20 || c == 0x7f)) {
      out->append("\\u00");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  appendEscaped(&out, text, false);
  out.push_back('"');
  return out;
}

// Milliseconds as seconds with three decimals, as both formats take them.
std::string seconds(int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof(text), "%s%lld.%03lld", ms < 0 ? "-" : "",
                static_cast<long long>(std::llabs(ms) / 1000),
                static_cast<long long>(std::llabs(ms) % 1000));
  return text;
}

// The days since 1970-01-01 as a civil date (the proleptic Gregorian calendar).
void civilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

}  // namespace

bool runSucceeded(const RunSummary& summary, int status) {
  return status == 0 && !summary.anyFailed();
}

std::string_view statusMeaning(int status) {
  switch (status) {
    case 0: return "done, no mismatch (or mismatches kept with -k)";
    case 1: return "md5sums.md5 could not be downloaded, or its signature did not verify";
    case 2: return "md5sums.md5 could not be opened";
    case 3: return "reading md5sums.md5 failed";
    case 4: return "md5sums.md5 could not be removed";
    case 5: return "some file's first digest check failed";
    case 6: return "a listed file could not be fetched, digested or removed";
    default: return "unknown";
  }
}

std::string rfc3339(int64_t ms) {
  int64_t days = ms / 86400000, rest = ms % 86400000;
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  int64_t year;
  unsigned month, day;
  civilFromDays(days, &year, &month, &day);
  char text[40];
  std::snprintf(text, sizeof(text), "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(year), month, day,
                static_cast<long long>(rest / 3600000),
                static_cast<long long>(rest / 60000 % 60),
                static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
  return text;
}

std::string reportJson(const RunSummary& s, const RunFacts& facts) {
  std::string out = "{\n";
  out += "  \"schema\": " + std::to_string(kSchemaVersion) + ",\n";
  out += "  \"version\": " + jsonString(facts.version) + ",\n";
  out += "  \"started\": " + jsonString(rfc3339(facts.startedMs)) + ",\n";
  out += "  \"ended\": " + jsonString(rfc3339(facts.endedMs)) + ",\n";
  out += "  \"duration_seconds\": " + seconds(facts.endedMs - facts.startedMs) + ",\n";
  out += "  \"base_url\": " + jsonString(redactUrl(facts.baseUrl)) + ",\n";
  out += "  \"directory\": " + jsonString(facts.directory) + ",\n";
  out += "  \"status\": " + std::to_string(facts.status) + ",\n";
  out += "  \"status_meaning\": " + jsonString(statusMeaning(facts.status)) + ",\n";
  out += std::string("  \"success\": ") + (runSucceeded(s, facts.status) ? "true" : "false") +
         ",\n";
  if (s.listPlaced) {
    out += "  \"list\": {\"bytes\": " + std::to_string(s.listBytes) +
           ", \"changed\": " + (s.listChanged ? "true" : "false") +
           ", \"signed\": " + (s.listSigned ? "true" : "false");
    if (s.listVerified) {
      out += ", \"key_id\": " + jsonString(s.keyId) +
             ", \"trusted_comment\": " + jsonString(s.trustedComment);
    }
    out += "},\n";
  } else {
    out += "  \"list\": null,\n";
  }
  out += "  \"counts\": {";
  for (size_t i = 0; i < kOutcomeCount; ++i) {
    out += std::string(i ? ", " : "") + "\"" + kOutcomeNames[i].name +
           "\": " + std::to_string(s.counts[i]);
  }
  out += "},\n";
  out += "  \"bytes_fetched\": " + std::to_string(s.bytesFetched) + ",\n";
  out += "  \"retries\": " + std::to_string(s.retries) + ",\n";
  out += "  \"entries\": [";
  for (size_t i = 0; i < s.entries.size(); ++i) {
    const EntryRecord& e = s.entries[i];
    out += std::string(i ? ",\n    " : "\n    ") + "{\"name\": " + jsonString(e.name) +
           ", \"outcome\": \"" + outcomeName(e.outcome) + "\"";
    if (!e.error.empty()) out += ", \"error\": " + jsonString(redactUrlPasswords(e.error));
    out += "}";
  }
  out += s.entries.empty() ? "],\n" : "\n  ],\n";
  out += "  \"entries_left_out\": " + std::to_string(s.entriesLeftOut) + "\n";
  out += "}\n";
  return out;
}

double sampleValue(std::string_view text, std::string_view metric) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.size() <= metric.size() || line.compare(0, metric.size(), metric) != 0) continue;
    char next = line[metric.size()];
    if (next != '{' && next != ' ') continue;
    size_t space = line.find_last_of(' ');
    std::string value(line.substr(space + 1));
    char* parsedEnd = nullptr;
    double v = std::strtod(value.c_str(), &parsedEnd);
    if (!value.empty() && parsedEnd == value.c_str() + value.size() && v >= 0) return v;
  }
  return -1;
}

std::string metricsText(const RunSummary& s, const RunFacts& facts, std::string_view previous) {
  std::string labels = "directory=\"";
  appendEscaped(&labels, facts.directory, true);
  labels += "\"";
  std::string out;
  auto gauge = [&](const char* name, const char* help, const std::string& value) {
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " gauge\n";
    out += std::string(name) + "{" + labels + "} " + value + "\n";
  };
  gauge("kandrelo_run_timestamp_seconds", "When the last run ended, in seconds since 1970.",
        seconds(facts.endedMs));
  std::string lastSuccess;
  if (runSucceeded(s, facts.status)) {
    lastSuccess = seconds(facts.endedMs);
  } else {
    double before = sampleValue(previous, "kandrelo_last_success_timestamp_seconds");
    char text[40];
    std::snprintf(text, sizeof(text), "%.3f", before < 0 ? 0.0 : before);
    lastSuccess = text;
  }
  gauge("kandrelo_last_success_timestamp_seconds",
        "When a run last ended with status 0 and every listed file in step, in seconds since "
        "1970; 0 if none has.",
        lastSuccess);
  gauge("kandrelo_exit_status", "The last run's exit status.", std::to_string(facts.status));
  gauge("kandrelo_run_duration_seconds", "How long the last run took.",
        seconds(facts.endedMs - facts.startedMs));
  out += "# HELP kandrelo_files Lines of the checksum list by how they ended in the last run.\n";
  out += "# TYPE kandrelo_files gauge\n";
  for (size_t i = 0; i < kOutcomeCount; ++i) {
    out += "kandrelo_files{" + labels + ",outcome=\"" + kOutcomeNames[i].name + "\"} " +
           std::to_string(s.counts[i]) + "\n";
  }
  gauge("kandrelo_fetched_bytes", "Bytes of the files the last run fetched.",
        std::to_string(s.bytesFetched));
  gauge("kandrelo_retries", "Further tries the last run's fetches took.",
        std::to_string(s.retries));
  gauge("kandrelo_list_signed", "Whether a publisher's key was set for the checksum list.",
        s.listSigned ? "1" : "0");
  gauge("kandrelo_list_verified", "Whether the checksum list's signature verified in the last run.",
        s.listVerified ? "1" : "0");
  return out;
}

namespace {

// The folder path's file is in, where syncDirectory and the sweep take it.
std::string folderOf(const std::string& path) {
  std::string folder(parentFolder(path));
  if (folder.empty() && !path.empty() && (path[0] == '/' || path[0] == '\\')) folder = path[0];
  return folder;
}

}  // namespace

void writeWhole(std::vector<WholeFile>* files) {
  std::vector<std::unique_ptr<ReplacementFile>> made;
  std::vector<ReplacementFile*> finished;
  std::set<std::string> swept;
  for (WholeFile& f : *files) {
    // A run killed while it wrote here left its temporary file behind; no other run
    // comes through a folder such as a collector's to take it away.
    if (swept.insert(folderOf(f.path)).second) removeAbandonedTemps(folderOf(f.path));
    made.push_back(std::make_unique<ReplacementFile>());
    ReplacementFile& file = *made.back();
    if (file.create(f.path, &f.err) && file.write(f.text.data(), f.text.size(), &f.err) &&
        file.finish(&f.err)) {
      finished.push_back(&file);
    }
  }
  // One flush for them all where it fits; commit flushes any it left.
  ReplacementFile::makeDurableTogether(finished);
  std::set<std::string> changed;
  for (size_t i = 0; i < files->size(); ++i) {
    WholeFile& f = (*files)[i];
    if (f.err.empty() && made[i]->commit(&f.err)) changed.insert(folderOf(f.path));
  }
  for (const std::string& folder : changed) {
    std::string err;
    if (syncDirectory(folder, &err)) continue;
    for (WholeFile& f : *files) {
      if (f.err.empty() && folderOf(f.path) == folder) f.err = err;
    }
  }
}

std::string readPrevious(const std::string& path) {
  // A metrics file is a few kilobytes; one far larger is not ours to read whole.
  constexpr size_t kMostRead = 64 << 10;
  InputFile in;
  std::string text, err;
  if (!in.open(path, &err) || !readUpTo(&in, kMostRead, &text, &err)) return "";
  return text;
}
