#include "text/live_line.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "os/console.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace {

// One character of shown text: a code point, or a byte that starts none.
struct Unit {
  std::size_t offset;
  std::size_t size;
  int columns;
  bool tab;
};

std::vector<Unit> unitsOf(std::string_view text) {
  std::vector<Unit> units;
  for (std::size_t at = 0; at < text.size();) {
    std::optional<Utf8Rune> r = decodeUtf8(text.substr(at));
    if (!r) {
      units.push_back({at, 1, 1, false});
      ++at;
      continue;
    }
    units.push_back({at, r->width, r->rune == '\t' ? 1 : runeColumns(r->rune), r->rune == '\t'});
    at += r->width;
  }
  return units;
}

// The longest start of text within columns; marks after its last character stay on it.
std::string_view headWithin(std::string_view text, std::size_t columns) {
  std::size_t used = 0;
  std::size_t end = 0;
  for (const Unit& u : unitsOf(text)) {
    if (used + u.columns > columns) break;
    used += u.columns;
    end = u.offset + u.size;
  }
  return text.substr(0, end);
}

// The longest end of text within columns, not starting with a mark whose base is cut off.
std::string_view tailWithin(std::string_view text, std::size_t columns) {
  std::vector<Unit> units = unitsOf(text);
  std::size_t used = 0;
  std::size_t first = units.size();
  while (first > 0 && used + units[first - 1].columns <= columns) used += units[--first].columns;
  while (first < units.size() && units[first].columns == 0) ++first;
  return first < units.size() ? text.substr(units[first].offset) : std::string_view();
}

std::string spacedTabs(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\t', ' ');
  return out;
}

std::string printed(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// Rounded down, so that 100 % means done; in whole numbers, as 29 % of 100 is 28.99... in
// binary fractions.
int percentOf(std::int64_t part, std::int64_t whole) {
  if (part >= whole) return 100;
  if (part <= 0) return 0;
  if (whole > INT64_MAX / 100) return static_cast<int>(part / (whole / 100));
  return static_cast<int>(part * 100 / whole);
}

// "..." and this many columns of each end are the least a shortened name keeps.
constexpr std::size_t kEllipsis = 3;
constexpr std::size_t kEndColumns = 4;

}  // namespace

LiveOutput::LiveOutput(bool live) : LiveOutput(live, printOut, terminalColumns) {}

LiveOutput::LiveOutput(bool live, Writer write, Columns columns)
    : live_(live), write_(std::move(write)), columns_(std::move(columns)) {}

LiveOutput::~LiveOutput() {
  release();
  clear();
}

void LiveOutput::gather(std::string_view text) {
  if (live_) {
    print(text);
    return;
  }
  gathered_.append(text);
  if (gathered_.size() >= kMostGathered) release();
}

void LiveOutput::release() {
  if (gathered_.empty()) return;
  write_(gathered_);
  gathered_.clear();
}

void LiveOutput::print(std::string_view text) {
  if (!live_) {
    release();
    write_(text);
    return;
  }
  clear();
  write_(text);
  std::size_t newline = text.rfind('\n');
  if (newline == std::string_view::npos) {
    partial_ += text;
  } else {
    partial_.assign(text.substr(newline + 1));
  }
}

void LiveOutput::show(std::string_view line) {
  if (!live_) return;
  std::string out = "\r";
  if (shown_) {
    out += "\x1b[K";
  } else {
    // The line being printed may have wrapped: its first row is where the transient
    // goes, and all of its rows are erased.
    std::size_t columns = static_cast<std::size_t>(std::max(1, columns_()));
    std::size_t up = rowsSpanned(partial_, columns) - 1;
    if (up > 0) out += "\x1b[" + std::to_string(up) + "A";
    out += "\x1b[J";
  }
  out += line;
  write_(out);
  shown_ = true;
}

void LiveOutput::clear() {
  if (!shown_) return;
  write_("\r\x1b[K" + partial_);
  shown_ = false;
}

std::size_t displayColumns(std::string_view utf8) {
  std::size_t columns = 0;
  for (const Unit& u : unitsOf(utf8)) columns += u.columns;
  return columns;
}

// Wrapping as terminals do it: a character that does not fit on the row, a wide
// one in the last column included, starts the next; a tab stops at the last column.
std::size_t rowsSpanned(std::string_view utf8, std::size_t columns) {
  columns = std::max<std::size_t>(columns, 1);
  std::size_t rows = 1;
  std::size_t column = 0;
  for (const Unit& u : unitsOf(utf8)) {
    if (u.tab) {
      if (column < columns) column = std::min((column / 8 + 1) * 8, columns - 1);
      continue;
    }
    if (u.columns == 0) continue;
    if (column + u.columns > columns) {
      ++rows;
      column = 0;
    }
    column += u.columns;
  }
  return rows;
}

std::string fitLine(std::string_view before, std::string_view name, std::string_view after,
                    std::size_t columns) {
  const std::size_t room = columns > 0 ? columns - 1 : 0;
  const std::string head = spacedTabs(before);
  const std::string tail = spacedTabs(after);
  std::string shown = spacedTabs(name);
  const std::size_t fixed = displayColumns(head) + displayColumns(tail);
  const std::size_t nameColumns = displayColumns(shown);
  if (fixed + nameColumns <= room) return head + shown + tail;

  const std::size_t nameRoom = room > fixed ? room - fixed : 0;
  const std::size_t ends = std::max(nameRoom, kEllipsis + 2 * kEndColumns) - kEllipsis;
  if (ends + kEllipsis < nameColumns) {
    shown = std::string(headWithin(shown, ends - ends / 2)) + "..." +
            std::string(tailWithin(shown, ends / 2));
  }
  return std::string(headWithin(head + shown + tail, room));
}

std::string formatBytes(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(std::max<std::int64_t>(bytes, 0)) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // Past 1023.95 the value would show as "1024.0": the next unit reads better.
  while (value >= 1023.95 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return printed("%.1f ", value) + kUnits[unit];
}

std::string formatDuration(std::int64_t seconds) {
  seconds = std::max<std::int64_t>(seconds, 0);
  char buffer[64];
  if (seconds < 60) {
    std::snprintf(buffer, sizeof buffer, "%lld s", static_cast<long long>(seconds));
  } else if (seconds < 3600) {
    std::snprintf(buffer, sizeof buffer, "%lld min %02lld s", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld h %02lld min",
                  static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60));
  }
  return buffer;
}

std::string transferStatus(std::int64_t received, std::int64_t total, double bytesPerSecond,
                           int othersInFlight) {
  std::string out = formatBytes(received);
  if (total >= 0) {
    out += " of " + formatBytes(total) + " (" + std::to_string(percentOf(received, total)) + " %)";
  }
  if (bytesPerSecond > 0) {
    out += ", " + formatBytes(static_cast<std::int64_t>(bytesPerSecond)) + "/s";
    if (total > received) {
      double left = std::ceil(static_cast<double>(total - received) / bytesPerSecond);
      out += ", " + formatDuration(static_cast<std::int64_t>(std::min(left, 1e15))) + " left";
    }
  }
  if (othersInFlight > 0) out += ", " + std::to_string(othersInFlight) + " more in flight";
  return out;
}

std::string retryStatus(int nextTry, int tries, std::int64_t secondsLeft) {
  std::string out = "try " + std::to_string(nextTry) + " of " + std::to_string(tries);
  if (secondsLeft > 0) out += " in " + formatDuration(secondsLeft);
  return out;
}

double RateMeter::sample(std::int64_t timeMs, std::int64_t bytes) {
  // A few seconds follow a changing link without jumping at every piece.
  constexpr std::int64_t kSpanMs = 3000;
  if (!samples_.empty() && bytes < samples_.back().second) samples_.clear();
  samples_.emplace_back(timeMs, bytes);
  while (samples_.size() > 2 && timeMs - samples_[1].first >= kSpanMs) samples_.pop_front();
  std::int64_t span = timeMs - samples_.front().first;
  if (span <= 0) return 0;
  return static_cast<double>(bytes - samples_.front().second) * 1000.0 / static_cast<double>(span);
}
