#include "cli/options.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

const char kDefaultUrl[] = "http://www.tarnova.example/dl/";

// What parseCommandLine should make of one command line.
struct ParseCase {
  std::vector<std::string> argv;  // the arguments after the invocation name, as typed
  CommandLine::Action action;
  std::string baseUrl;  // for kRun
  bool deleteManifest;
  bool keepMismatched;
  std::string diagnostic;  // for kError
};

void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << "argv {";
  for (const std::string& arg : c.argv) *os << " \"" << arg << "\"";
  *os << " }";
}

ParseCase run(std::vector<std::string> argv, std::string url, bool del, bool keep) {
  return {std::move(argv), CommandLine::kRun, std::move(url), del, keep, ""};
}

ParseCase act(std::vector<std::string> argv, CommandLine::Action action) {
  return {std::move(argv), action, "", false, false, ""};
}

ParseCase error(std::vector<std::string> argv, std::string diagnostic) {
  return {std::move(argv), CommandLine::kError, "", false, false, std::move(diagnostic)};
}

// The arguments go through the long-form rewrite first, as the entry does it.
CommandLine parseTyped(const std::vector<std::string>& typed) {
  std::vector<std::string> args = {"kandrelo"};
  args.insert(args.end(), typed.begin(), typed.end());
  std::vector<std::string> rewritten = rewriteLongOptions(args);
  return parseCommandLine(std::vector<std::string>(rewritten.begin() + 1, rewritten.end()),
                          kDefaultUrl);
}

class ParseCommandLineTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLineTest, GivesActionAndSettingsOrDiagnostic) {
  const ParseCase& c = GetParam();
  CommandLine line = parseTyped(c.argv);
  ASSERT_EQ(line.action, c.action) << "diagnostic: " << line.diagnostic;
  if (c.action == CommandLine::kError) {
    EXPECT_EQ(line.diagnostic, c.diagnostic);
  } else if (c.action == CommandLine::kRun) {
    EXPECT_EQ(line.settings.baseUrl, c.baseUrl);
    EXPECT_EQ(line.settings.deleteManifest, c.deleteManifest);
    EXPECT_EQ(line.settings.keepMismatched, c.keepMismatched);
  }
}

INSTANTIATE_TEST_SUITE_P(Switches, ParseCommandLineTest,
                         testing::Values(run({}, kDefaultUrl, false, false),
                                         run({"-d"}, kDefaultUrl, true, false),
                                         run({"-k"}, kDefaultUrl, false, true),
                                         run({"-d", "-k"}, kDefaultUrl, true, true),
                                         run({"--delete", "--keep"}, kDefaultUrl, true, true),
                                         // Two hyphens before a one-letter name work like one.
                                         run({"--d", "--k"}, kDefaultUrl, true, true),
                                         run({"--u", "http://h/"}, "http://h/", false, false),
                                         // The last occurrence wins.
                                         run({"-d", "-d=false"}, kDefaultUrl, false, false),
                                         run({"-k=0", "-k"}, kDefaultUrl, false, true)));

INSTANTIATE_TEST_SUITE_P(
    BooleanValues, ParseCommandLineTest,
    testing::Values(
        run({"-d=1"}, kDefaultUrl, true, false), run({"-d=t"}, kDefaultUrl, true, false),
        run({"-d=T"}, kDefaultUrl, true, false), run({"-d=TRUE"}, kDefaultUrl, true, false),
        run({"-d=true"}, kDefaultUrl, true, false), run({"-d=True"}, kDefaultUrl, true, false),
        run({"--k=true"}, kDefaultUrl, false, true), run({"-d", "-d=0"}, kDefaultUrl, false, false),
        run({"-d", "-d=f"}, kDefaultUrl, false, false),
        run({"-d", "-d=F"}, kDefaultUrl, false, false),
        run({"-d", "-d=FALSE"}, kDefaultUrl, false, false),
        run({"-d", "-d=false"}, kDefaultUrl, false, false),
        run({"-d", "-d=False"}, kDefaultUrl, false, false),
        // A switch never takes the next argument as its value.
        run({"-d", "false"}, kDefaultUrl, true, false),
        // A help switch turned off again is no help request.
        run({"-h=false", "-?=0"}, kDefaultUrl, false, false),
        error({"-d=yes"}, R"(invalid boolean value "yes" for -d: parse error)"),
        error({"-d="}, R"(invalid boolean value "" for -d: parse error)"),
        error({"-k=tRuE"}, R"(invalid boolean value "tRuE" for -k: parse error)"),
        error({"-d=1=1"}, R"(invalid boolean value "1=1" for -d: parse error)"),
        error({"-V=a\"b\\\n"}, R"(invalid boolean value "a\"b\\\n" for -V: parse error)")));

INSTANTIATE_TEST_SUITE_P(
    UrlValue, ParseCommandLineTest,
    testing::Values(run({"-u", "http://h/x"}, "http://h/x", false, false),
                    run({"-u=http://h/x"}, "http://h/x", false, false),
                    run({"--u=http://h/x"}, "http://h/x", false, false),
                    run({"-u=a=b"}, "a=b", false, false),
                    run({"--url", "http://h/x"}, "http://h/x", false, false),
                    // Any value is taken, also the empty one and one that looks like an option.
                    run({"-u", ""}, "", false, false), run({"-u="}, "", false, false),
                    run({"-u", "-d"}, "-d", false, false), run({"-u", "--"}, "--", false, false),
                    // The rewrite reaches option values too: the URL becomes "-k".
                    run({"-u", "--keep"}, "-k", false, false),
                    run({"-u", "http://a/", "-d", "-u", "http://b/"}, "http://b/", true, false),
                    error({"-u"}, "flag needs an argument: -u"),
                    error({"-d", "--url"}, "flag needs an argument: -u"),
                    // Only whole arguments are rewritten, so this names the undefined "url".
                    error({"--url=http://h/"}, "flag provided but not defined: -url")));

INSTANTIATE_TEST_SUITE_P(
    Requests, ParseCommandLineTest,
    testing::Values(
        act({"-h"}, CommandLine::kHelp), act({"-?"}, CommandLine::kHelp),
        act({"--help"}, CommandLine::kHelp), act({"--h"}, CommandLine::kHelp),
        act({"-V"}, CommandLine::kVersion), act({"--version"}, CommandLine::kVersion),
        // The version request beats the help request in either order.
        act({"-V", "-h"}, CommandLine::kVersion), act({"-h", "-V"}, CommandLine::kVersion),
        act({"-?", "--version"}, CommandLine::kVersion),
        // "-h" and "-?" are two switches: turning one off leaves the other on.
        act({"-h", "-?=false"}, CommandLine::kHelp), act({"-?", "-h=0"}, CommandLine::kHelp),
        run({"-h", "-h=false"}, kDefaultUrl, false, false), act({"-help"}, CommandLine::kUsage),
        act({"--help=1"}, CommandLine::kUsage), act({"-d", "-help"}, CommandLine::kUsage),
        // A diagnostic ends the parse before a later request is seen.
        error({"-x", "-V"}, "flag provided but not defined: -x"),
        // A request before a faulty option is forgotten.
        error({"-V", "-x"}, "flag provided but not defined: -x")));

INSTANTIATE_TEST_SUITE_P(EndOfOptions, ParseCommandLineTest,
                         testing::Values(run({"word", "-d"}, kDefaultUrl, false, false),
                                         run({"-k", "word", "-d"}, kDefaultUrl, false, true),
                                         run({"-", "-d"}, kDefaultUrl, false, false),
                                         run({"", "-d"}, kDefaultUrl, false, false),
                                         run({"--", "-d"}, kDefaultUrl, false, false),
                                         run({"-k", "--", "-x"}, kDefaultUrl, false, true),
                                         run({"-d", "--", "--", "-k"}, kDefaultUrl, true, false),
                                         run({"word", "-x", "-V"}, kDefaultUrl, false, false)));

INSTANTIATE_TEST_SUITE_P(
    Diagnostics, ParseCommandLineTest,
    testing::Values(error({"---x"}, "bad flag syntax: ---x"),
                    error({"-=x"}, "bad flag syntax: -=x"),
                    error({"--=", "-d"}, "bad flag syntax: --="),
                    error({"--=d"}, "bad flag syntax: --=d"),
                    error({"-x"}, "flag provided but not defined: -x"),
                    error({"--x=1"}, "flag provided but not defined: -x"),
                    error({"-delete"}, "flag provided but not defined: -delete"),
                    error({"-D"}, "flag provided but not defined: -D"),
                    error({"-dk"}, "flag provided but not defined: -dk"),
                    error({"-d", "-k", "-q"}, "flag provided but not defined: -q")));

// Only the exact long forms are rewritten; the invocation name is never touched.
TEST(RewriteLongOptionsTest, RewritesWholeArgumentsOnly) {
  std::vector<std::string> in = {"--help",  "--help", "--version", "--delete", "--keep",   "--url",
                                 "--url=x", "--HELP", "--keeps",   "-keep",    "--delete", "--"};
  std::vector<std::string> expected = {"--help",  "-h",     "-V",      "-d",    "-k", "-u",
                                       "--url=x", "--HELP", "--keeps", "-keep", "-d", "--"};
  EXPECT_EQ(rewriteLongOptions(in), expected);
}

TEST(UsageListingTest, ListsOptionsInByteOrderWithDefault) {
  EXPECT_EQ(usageListing("kandrelo", kDefaultUrl),
            "Usage of kandrelo:\n"
            "  -?\tShow a detailed help message.\n"
            "  -V\tShow the program version.\n"
            "  -d\tDelete the md5sums.md5 file after processing.\n"
            "  -h\tShow a detailed help message.\n"
            "  -k\tKeep files that did not match the MD5 hash.\n"
            "  -u string\n"
            "    \tSpecify an other base URL (default \"http://www.tarnova.example/dl/\")\n");
}

TEST(UsageListingTest, LeavesOutAnEmptyDefaultAndQuotesTheDefault) {
  const std::string tail = "  -u string\n    \tSpecify an other base URL";
  std::string listing = usageListing("/usr/bin/kandrelo", "");
  EXPECT_EQ(listing.rfind("Usage of /usr/bin/kandrelo:\n", 0), 0u) << listing;
  EXPECT_EQ(listing.substr(listing.size() - tail.size() - 1), tail + "\n");

  listing = usageListing("kandrelo", "http://h/\"q\"\x01/");
  EXPECT_NE(listing.find(R"( (default "http://h/\"q\"\x01/"))"
                         "\n"),
            std::string::npos)
      << listing;
}

TEST(NormaliseBaseUrlTest, AppendsOneSlashWhenMissing) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "/"},
      {"http://h/dl", "http://h/dl/"},
      {"http://h/dl/", "http://h/dl/"},
      {"http://h", "http://h/"},
      {"-k", "-k/"},
      {"x//", "x//"},
      {"http://h/?q=1", "http://h/?q=1/"},
  };
  for (const Case& c : cases) EXPECT_EQ(normaliseBaseUrl(c.in), c.out) << "input " << c.in;
}

TEST(ReadCountSettingTest, TakesPlainDecimalNumbersInRange) {
  struct Case {
    const char* value;  // nullptr: the variable is not set
    bool ok;
    int number;  // what the setting holds afterwards; 7 stands for "left alone"
  };
  const Case cases[] = {
      {nullptr, true, 7}, {"", true, 7},     {"1", true, 1},           {"64", true, 64},
      {"08", true, 8},    {"0", false, 7},   {"65", false, 7},         {"-1", false, 7},
      {"+3", false, 7},   {" 8", false, 7},  {"8 ", false, 7},         {"3x", false, 7},
      {"0x10", false, 7}, {"1e1", false, 7}, {"4294967304", false, 7},
  };
  for (const Case& c : cases) {
    int number = 7;
    std::string err;
    EXPECT_EQ(readCountSetting("KANDRELO_TRANSFERS", c.value, 1, 64, &number, &err), c.ok)
        << (c.value ? c.value : "(unset)");
    EXPECT_EQ(number, c.number) << (c.value ? c.value : "(unset)");
    if (!c.ok) {
      EXPECT_EQ(err, "invalid value \"" + std::string(c.value) +
                         "\" for KANDRELO_TRANSFERS: a whole number from 1 to 64 is expected");
    }
  }
}

TEST(ReadRateSettingTest, TakesBytesPerSecondWithBinarySuffixes) {
  struct Case {
    const char* value;  // nullptr: the variable is not set
    bool ok;
    int64_t rate;  // what the setting holds afterwards; -7 stands for "left alone"
  };
  const Case cases[] = {
      {nullptr, true, -7},
      {"", true, -7},
      {"1", true, 1},
      {"500", true, 500},
      {"0100", true, 100},
      {"200k", true, 200 * 1024},
      {"200K", true, 200 * 1024},
      {"3M", true, 3 << 20},
      {"3m", true, 3 << 20},
      {"2G", true, int64_t{2} << 30},
      {"1048576G", true, int64_t{1} << 50},
      {"1125899906842624", true, int64_t{1} << 50},
      {"1048577G", false, -7},
      {"999999999999G", false, -7},
      {"1125899906842625", false, -7},
      {"0", false, -7},
      {"0k", false, -7},
      {"k", false, -7},
      {"-5", false, -7},
      {"+5", false, -7},
      {"5 k", false, -7},
      {" 5", false, -7},
      {"5kb", false, -7},
      {"5T", false, -7},
      {"1.5M", false, -7},
      {"1e3", false, -7},
      {"99999999999999999", false, -7},
  };
  for (const Case& c : cases) {
    int64_t rate = -7;
    std::string err;
    const char* shown = c.value ? c.value : "(unset)";
    EXPECT_EQ(readRateSetting("KANDRELO_RATE_LIMIT", c.value, &rate, &err), c.ok) << shown;
    EXPECT_EQ(rate, c.rate) << shown;
    if (!c.ok) {
      EXPECT_EQ(err, "invalid value \"" + std::string(c.value) +
                         "\" for KANDRELO_RATE_LIMIT: a whole number of bytes per second from "
                         "1 on is expected, optionally followed by k, M or G (1024-based)");
    }
  }
}

}  // namespace
