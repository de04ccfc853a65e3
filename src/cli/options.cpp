/*
 * Turns the argument vector into a CommandLine and numeric environment values into checked
 * integers. rewriteLongOptions maps long forms to the one-letter options that parseCommandLine
 * knows, and the parser either fills the settings or returns a diagnostic. The two setting readers
 * write their output only after the whole text has passed, so a rejected value leaves the caller's
 * number untouched.
 */
#include "cli/options.h"

#include <string_view>

#include "text/quote.h"

namespace {

struct LongForm {
  const char* typed;
  const char* shortForm;
};

const LongForm kLongForms[] = {
    {"--help", "-h"}, {"--version", "-V"}, {"--delete", "-d"}, {"--keep", "-k"}, {"--url", "-u"},
};

// The switches in byte order of their names, as the usage listing shows them.
struct Switch {
  char name;
  const char* usage;
};

// Both isSwitch and usageListing read this table, so a row added here is accepted by the parser at
// once; it also needs its own case in parseCommandLine, whose default branch takes it for '?'.
const Switch kSwitches[] = {
    {'?', "Show a detailed help message."},
    {'V', "Show the program version."},
    {'d', "Delete the md5sums.md5 file after processing."},
    {'h', "Show a detailed help message."},
    {'k', "Keep files that did not match the MD5 hash."},
};

const char kUrlUsage[] = "Specify an other base URL";

bool parseBool(std::string_view text, bool* value) {
  static const std::string_view kOn[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::string_view kOff[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (std::string_view on : kOn) {
    if (text == on) return *value = true, true;
  }
  for (std::string_view off : kOff) {
    if (text == off) return *value = false, true;
  }
  return false;
}

bool isSwitch(std::string_view name) {
  if (name.size() != 1) return false;
  for (const Switch& s : kSwitches) {
    if (s.name == name[0]) return true;
  }
  return false;
}

CommandLine failure(std::string diagnostic) {
  CommandLine result;
  result.action = CommandLine::kError;
  result.diagnostic = std::move(diagnostic);
  return result;
}

}  // namespace

std::vector<std::string> rewriteLongOptions(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    out.push_back(args[i]);
    if (i == 0) continue;  // the invocation name is never an option
    for (const LongForm& form : kLongForms) {
      if (args[i] == form.typed) out.back() = form.shortForm;
    }
  }
  return out;
}

// Walks the arguments left to right; a repeated option overwrites the earlier one, and parsing
// stops at the first argument that is not an option, leaving the rest unread.
CommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& defaultUrl) {
  CommandLine result;
  result.settings.baseUrl = defaultUrl;
  bool version = false, help = false, question = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = arg[1] == '-' ? 2 : 1;
    if (minuses == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string_view name = std::string_view(arg).substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + arg);
    }
    bool hasValue = false;
    std::string_view value;
    // The search starts at 1 since name[0] is known not to be '='. Only the first '=' splits:
    // "-u=x?a=b" gives the name "u" and the value "x?a=b".
    size_t eq = name.find('=', 1);
    if (eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (isSwitch(name)) {
      // A bare switch means on; "-k=false" turns it off again, even after an earlier "-k".
      bool on = true;
      if (hasValue && !parseBool(value, &on)) {
        return failure("invalid boolean value " + quoteText(value) + " for -" + std::string(name) +
                       ": parse error");
      }
      switch (name[0]) {
        case 'd': result.settings.deleteManifest = on; break;
        case 'k': result.settings.keepMismatched = on; break;
        case 'V': version = on; break;
        case 'h': help = on; break;
        default: question = on; break;  // '?'
      }
      continue;
    }
    if (name == "u") {
      // Without '=', the next argument is taken whatever it looks like, even one starting with
      // '-'; "-u=" gives an empty URL.
      if (!hasValue) {
        if (i + 1 == args.size()) return failure("flag needs an argument: -u");
        value = args[++i];
      }
      result.settings.baseUrl = std::string(value);
      continue;
    }
    // Takes effect at once, so faulty arguments after it go unreported.
    if (name == "help") {
      result.action = CommandLine::kUsage;
      return result;
    }
    return failure("flag provided but not defined: -" + std::string(name));
  }
  // Decided only after the options were parsed, so an error in one of them wins over -V and -h,
  // and -V wins over help.
  if (version) {
    result.action = CommandLine::kVersion;
  } else if (help || question) {
    result.action = CommandLine::kHelp;
  }
  return result;
}

std::string usageListing(const std::string& invocationName, const std::string& defaultUrl) {
  std::string out = "Usage of " + invocationName + ":\n";
  for (const Switch& s : kSwitches) {
    out += "  -";
    out += s.name;
    out += "\t";
    out += s.usage;
    out += "\n";
  }
  out += "  -u string\n    \t";
  out += kUrlUsage;
  if (!defaultUrl.empty()) out += " (default " + quoteText(defaultUrl) + ")";
  out += "\n";
  return out;
}

std::string normaliseBaseUrl(std::string url) {
  if (url.empty() || url.back() != '/') url += '/';
  return url;
}

bool readRateSetting(const char* name, const char* value, int64_t* bytesPerSecond,
                     std::string* err) {
  if (value == nullptr || *value == '\0') return true;
  std::string_view text(value);
  int shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k':
      case 'K': shift = 10; break;
      case 'm':
      case 'M': shift = 20; break;
      case 'g':
      case 'G': shift = 30; break;
      default: break;
    }
  }
  // "5M" leaves the digits "5" and shift 20, thus 5242880; "M" alone leaves no digits and is
  // rejected.
  std::string_view digits = shift > 0 ? text.substr(0, text.size() - 1) : text;
  // Up to a PiB a second, far beyond any link, and far inside 64 bits.
  constexpr int64_t kMost = int64_t{1} << 50;
  // Sixteen digits stay far below the 64-bit limit, so stoll cannot throw; a failed check becomes
  // 0, which the range test refuses.
  bool ok = !digits.empty() && digits.size() <= 16 &&
            digits.find_first_not_of("0123456789") == std::string_view::npos;
  int64_t n = ok ? std::stoll(std::string(digits)) : 0;
  // The limit is shifted down rather than n up, so the comparison cannot overflow: with G the
  // largest n is 1048576.
  if (n <= 0 || n > (kMost >> shift)) {
    *err = std::string("invalid value ") + quoteText(text) + " for " + name +
           ": a whole number of bytes per second from 1 on is expected, optionally followed "
           "by k, M or G (1024-based)";
    return false;
  }
  *bytesPerSecond = n << shift;
  return true;
}

bool readCountSetting(const char* name, const char* value, int min, int max, int* number,
                      std::string* err) {
  if (value == nullptr || *value == '\0') return true;
  std::string_view text(value);
  // Nine digits at most keep stoi inside a 32-bit int, so it cannot throw; signs and spaces are
  // refused, leading zeros are not.
  bool digits = text.size() <= 9 && text.find_first_not_of("0123456789") == std::string_view::npos;
  int n = digits ? std::stoi(std::string(text)) : -1;
  if (!digits || n < min || n > max) {
    *err = std::string("invalid value ") + quoteText(text) + " for " + name +
           ": a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
           " is expected";
    return false;
  }
  *number = n;
  return true;
}
