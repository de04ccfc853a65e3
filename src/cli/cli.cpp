#include "cli/cli.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "build_config.h"
#include "cli/help.h"
#include "cli/key_setting.h"
#include "cli/options.h"
#include "mirror/mirror_run.h"
#include "os/arguments.h"
#include "os/console.h"
#include "os/environment.h"
#include "os/fs.h"
#include "report/report.h"
#include "text/text.h"

namespace {

int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Where the run's account of itself goes: a file's path, or "" for none.
struct ReportPaths {
  std::string report;   // KANDRELO_REPORT: the JSON report
  std::string metrics;  // KANDRELO_METRICS: Prometheus' text format
};

std::string pathSetting(const char* name) {
  const char* value = environmentVariable(name);
  return value ? value : "";
}

// Writes the report and the metrics of a finished run; a file that cannot be
// written is said so, and changes nothing else.
void writeReports(const ReportPaths& paths, const RunSettings& settings,
                  const RunSummary& summary, int64_t startedMs, int status) {
  if (paths.report.empty() && paths.metrics.empty()) return;
  RunFacts facts;
  facts.version = versionLine();
  if (!facts.version.empty() && facts.version.back() == '\n') facts.version.pop_back();
  facts.baseUrl = settings.baseUrl;
  facts.directory = currentDirectory();
  facts.startedMs = startedMs;
  facts.endedMs = wallClockMs();
  facts.status = status;
  std::vector<WholeFile> files;
  if (!paths.report.empty()) files.push_back({paths.report, reportJson(summary, facts), ""});
  if (!paths.metrics.empty()) {
    files.push_back(
        {paths.metrics, metricsText(summary, facts, readPrevious(paths.metrics)), ""});
  }
  writeWhole(&files);
  for (const WholeFile& f : files) {
    if (!f.err.empty()) {
      printOut("[!] Error writing report " + escapeForTerminal(f.path) + ": " + f.err + "\n");
    }
  }
}

}  // namespace

int runKandrelo(int argc, char** argv) {
  installInterruptCleanup();
  printOut(bannerText());

  std::vector<std::string> args = commandLineArguments(argc, argv);
  if (args.empty()) args.push_back("kandrelo");
  args = rewriteLongOptions(args);
  const std::string& invocationName = args[0];
  const std::string defaultUrl = KANDRELO_DEFAULT_BASE_URL;

  CommandLine line =
      parseCommandLine(std::vector<std::string>(args.begin() + 1, args.end()), defaultUrl);
  switch (line.action) {
    case CommandLine::kError:
      printErr(line.diagnostic + "\n" + usageListing(invocationName, defaultUrl));
      return 2;
    case CommandLine::kUsage: printErr(usageListing(invocationName, defaultUrl)); return 0;
    case CommandLine::kVersion: printOut(versionLine()); return 0;
    case CommandLine::kHelp: displayHelp(); return 0;
    case CommandLine::kRun: break;
  }

  RunSettings settings = line.settings;
  std::string err;
  if (!readCountSetting("KANDRELO_TRANSFERS", environmentVariable("KANDRELO_TRANSFERS"), 1, 64,
                        &settings.transfers, &err)) {
    printErr(err + "\n");
    return 2;
  }
  if (!readCountSetting("KANDRELO_RETRIES", environmentVariable("KANDRELO_RETRIES"), 0, 20,
                        &settings.retries, &err)) {
    printErr(err + "\n");
    return 2;
  }
  if (!readCountSetting("KANDRELO_IDLE_TIMEOUT", environmentVariable("KANDRELO_IDLE_TIMEOUT"), 0,
                        86400, &settings.idleSeconds, &err) ||
      !readRateSetting("KANDRELO_RATE_LIMIT", environmentVariable("KANDRELO_RATE_LIMIT"),
                       &settings.rateLimit, &err) ||
      !readKeySetting("KANDRELO_MANIFEST_KEY", environmentVariable("KANDRELO_MANIFEST_KEY"),
                      &settings.listKey, &err)) {
    printErr(err + "\n");
    return 2;
  }
  int strict = 0;
  if (!readCountSetting("KANDRELO_STRICT", environmentVariable("KANDRELO_STRICT"), 0, 1, &strict,
                        &err)) {
    printErr(err + "\n");
    return 2;
  }
  const ReportPaths reports{pathSetting("KANDRELO_REPORT"), pathSetting("KANDRELO_METRICS")};
  // The tests wait for tries in milliseconds rather than seconds.
  int secondMs = 1000;
  std::string ignored;
  if (readCountSetting("KANDRELO_TEST_RETRY_SECOND_MS",
                       environmentVariable("KANDRELO_TEST_RETRY_SECOND_MS"), 0, 1000, &secondMs,
                       &ignored)) {
    settings.retrySecondMs = secondMs;
  }
  settings.baseUrl = normaliseBaseUrl(settings.baseUrl);
  printOut("[Info] Mirroring now website: " + showUrl(settings.baseUrl) + "\n");
  const int64_t startedMs = wallClockMs();
  RunSummary summary;
  int status = runMirror(settings, &summary);
  // Opt-in, as the statuses scripts rely on do not change by default: a mirror
  // missing files then fails for a service manager too.
  if (strict && status == kExitOk && summary.anyFailed()) status = kExitFilesFailed;
  writeReports(reports, settings, summary, startedMs, status);
  return status;
}
