// A transient status line on a terminal, drawn over the line being worked on and
// taken away again before the log goes on, so that the screen ends as the plain log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <string_view>

/// Where printed text goes and what the screen is like: kandrelo's own output once
/// started, a capture in a test.
class LiveOutput {
 public:
  using Writer = std::function<void(std::string_view)>;
  using Columns = std::function<int()>;

  /// Output to standard output; live: whether it is a terminal to draw on (see
  /// outputIsLiveTerminal()), its width read again at every show().
  explicit LiveOutput(bool live);

  /// Output through write, each call one whole message; the terminal's width from columns.
  LiveOutput(bool live, Writer write, Columns columns);

  /// Takes any transient line away first, so the screen ends as the log.
  ~LiveOutput();

  LiveOutput(const LiveOutput&) = delete;
  LiveOutput& operator=(const LiveOutput&) = delete;

  /// Writes log text, after taking any transient line away; not live, only writes it.
  void print(std::string_view text);

  /// Log text that changed nothing on disk, to be written with what follows it in
  /// one call: it goes out at the next print(), release(), or once a few KiB have
  /// gathered. When live, printed at once.
  void gather(std::string_view text);

  /// Writes out the text gathered; done before anything that may take long.
  void release();

  /// When live, draws line (one row that fits, see fitLine(); no '\n') in place of the
  /// line being printed, or of the transient line drawn before.
  void show(std::string_view line);

  /// When a transient line is drawn, puts the line being printed back in its place.
  void clear();

  /// True when show() draws anything.
  bool live() const { return live_; }

 private:
  bool live_;
  Writer write_;
  Columns columns_;
  static constexpr std::size_t kMostGathered = 8192;
  std::string partial_;   // printed since the last '\n': the row(s) a transient replaces
  std::string gathered_;  // see gather()
  bool shown_ = false;
};

/// Waits for result (a future, or anything with its wait_for() and get()) and takes
/// it. When out is live and the wait has taken a second, the line being printed shows
/// status() instead, redrawn four times a second until the result is there; the next
/// print puts the line back as it was. meanwhile, when given, is called every few
/// milliseconds of the wait until it returns false.
template <typename Result>
auto awaitShowing(LiveOutput& out, Result& result, const std::function<std::string()>& status,
                  const std::function<bool()>& meanwhile = nullptr) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kRedraw = std::chrono::milliseconds(250);
  constexpr auto kLookAgain = std::chrono::milliseconds(2);
  bool looking = static_cast<bool>(meanwhile);
  if (out.live() || looking) {
    const auto start = Clock::now();
    auto shown = start;
    while (result.wait_for(looking ? kLookAgain : kRedraw) != std::future_status::ready) {
      if (looking) looking = meanwhile();
      const auto now = Clock::now();
      if (out.live() && now - start >= std::chrono::seconds(1) && now - shown >= kRedraw) {
        out.show(status());
        shown = now;
      }
      if (!looking && !out.live()) break;
    }
  }
  return result.get();
}

/// Columns the UTF-8 text takes on a terminal: wide characters count 2, combining
/// marks and zero-width characters 0, a tab and each invalid byte 1.
std::size_t displayColumns(std::string_view utf8);

/// Rows the text takes when printed from the start of a row of a terminal columns
/// wide (tab stops every 8); text that ends at the last column is still on its row.
std::size_t rowsSpanned(std::string_view utf8, std::size_t columns);

/// The line before + name + after in at most columns - 1 columns (the last column
/// would make the terminal wait to wrap): the name shortened in its middle with
/// "...", keeping a few columns of each end, and if that is not enough the end of
/// the whole line cut off. UTF-8 sequences stay whole; tabs become spaces.
std::string fitLine(std::string_view before, std::string_view name, std::string_view after,
                    std::size_t columns);

/// A byte count for people: "512 B", "16.0 KiB", "12.3 MiB", "4.0 GiB".
std::string formatBytes(std::int64_t bytes);

/// A length of time for people: "7 s", "3 min 05 s", "2 h 10 min".
std::string formatDuration(std::int64_t seconds);

/// The progress of one transfer, e.g. "12.3 MiB of 40.0 MiB (30 %), 5.1 MiB/s, 6 s
/// left, 7 more in flight"; total -1 (size unknown), bytesPerSecond <= 0 (rate
/// unknown) and othersInFlight 0 leave out what they cannot tell.
std::string transferStatus(std::int64_t received, std::int64_t total, double bytesPerSecond,
                           int othersInFlight);

/// The wait before another try, e.g. "try 2 of 4 in 3 s"; "try 2 of 4" when no time is left.
std::string retryStatus(int nextTry, int tries, std::int64_t secondsLeft);

/// The rate of a growing byte count over its last few seconds of samples.
class RateMeter {
 public:
  /// Adds the count at timeMs (a steady clock) and returns bytes per second, 0 until
  /// the samples span some time. A count that went down (a body started over)
  /// starts the samples afresh.
  double sample(std::int64_t timeMs, std::int64_t bytes);

 private:
  std::deque<std::pair<std::int64_t, std::int64_t>> samples_;  // (time, bytes)
};
