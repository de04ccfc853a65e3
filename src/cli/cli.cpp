#include "cli/cli.h"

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
#include "text/text.h"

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
  return runMirror(settings);
}
