#include "text/live_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "test_util.h"
#include "text/utf8.h"

namespace {

using namespace std::literals;

// What a LiveOutput wrote, one entry per write, on a terminal whose width a test sets.
struct Screen {
  std::vector<std::string> writes;
  int columns = 80;

  LiveOutput output(bool live) {
    return LiveOutput(
        live, [this](std::string_view text) { writes.emplace_back(text); },
        [this] { return columns; });
  }
};

bool validUtf8(std::string_view text) {
  while (!text.empty()) {
    std::optional<Utf8Rune> r = decodeUtf8(text);
    if (!r) return false;
    text.remove_prefix(r->width);
  }
  return true;
}

TEST(DisplayColumnsTest, CountsTerminalCells) {
  const struct {
    std::string_view text;
    std::size_t columns;
  } cases[] = {
      {""sv, 0},
      {"md5sums.md5"sv, 11},
      {"caf\xc3\xa9"sv, 4},                   // precomposed e acute
      {"cafe\xcc\x81"sv, 4},                  // e + combining acute
      {"\xe6\x97\xa5\xe6\x9c\xac.txt"sv, 8},  // two CJK ideographs
      {"\xef\xbc\xa1\xef\xbd\xb1"sv, 3},      // fullwidth A, halfwidth katakana
      {"\xf0\x9f\x98\x80!"sv, 3},             // an emoji
      {"a\xe2\x80\x8b"
       "b"sv,
       2},                                            // zero width space
      {"\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab"sv, 2},  // a Hangul syllable in jamo
      {"\xff\xfe"sv, 2},                              // bytes that start nothing
      {"\xe6\x97"sv, 2},                              // a cut sequence: each byte
      {"a\tb"sv, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(displayColumns(c.text), c.columns) << hexBytes(c.text, " ");
  }
}

TEST(RowsSpannedTest, WrapsAsATerminal) {
  const struct {
    std::string text;
    std::size_t rows;
  } cases[] = {
      {"", 1},
      {std::string(9, 'a'), 1},
      {std::string(10, 'a'), 1},  // the cursor waits in the last column
      {std::string(11, 'a'), 2},
      {std::string(20, 'a'), 2},
      {std::string(21, 'a'), 3},
      {std::string(8, 'a') + "\xe6\x97\xa5", 1},
      {std::string(9, 'a') + "\xe6\x97\xa5", 2},  // a wide character goes to the next row whole
      {std::string(10, 'a') + "e\xcc\x81", 2},
      {std::string(9, 'a') + "e\xcc\x81", 1},  // a mark stays on its character's row
      {"abc\tdefgh", 2},                       // the tab takes the cursor to column 8
      {"\t\t\tx", 1},                          // tabs stop at the last column
  };
  for (const auto& c : cases) EXPECT_EQ(rowsSpanned(c.text, 10), c.rows) << c.text;
  EXPECT_EQ(rowsSpanned("abc", 0), 3u);  // a width of 0 is taken as 1
}

TEST(FitLineTest, ShortensTheNameInTheMiddle) {
  const struct {
    std::string_view before, name, after;
    std::size_t columns;
    std::string_view line;
  } cases[] = {
      {"[New!] "sv, "a.txt"sv, " 5 %"sv, 80, "[New!] a.txt 5 %"sv},
      {"["sv, "abcdefgh"sv, "]"sv, 11, "[abcdefgh]"sv},  // exactly the columns but one
      {"["sv, "abcdefghijklmnop"sv, "]"sv, 18, "[abcdef...klmnop]"sv},
      {"[New!] "sv, "abcdefghijklmnopqrstuvwxyz.bin"sv, " 12 %"sv, 30,
       "[New!] abcdefg...xyz.bin 12 %"sv},
      // Two-byte characters: never half of one.
      {""sv,
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"sv,
       ""sv, 12, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9...\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"sv},
      // Wide characters: the head takes only the whole ones that fit.
      {""sv, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe5\x90\x8d.txt"sv, ""sv, 13,
       "\xe6\x97\xa5\xe6\x9c\xac....txt"sv},
      // A combining mark whose letter falls into the cut goes with it.
      {""sv, "abcdefghijklmnoe\xcc\x81wxyz"sv, ""sv, 13, "abcde...wxyz"sv},
      {"a\tb "sv, "n"sv, "\t"sv, 80, "a b n "sv},
  };
  for (const auto& c : cases) {
    std::string got = fitLine(c.before, c.name, c.after, c.columns);
    EXPECT_EQ(got, c.line) << hexBytes(got, " ");
  }
}

TEST(FitLineTest, CutsTheEndWhenTheNameCannotShrinkEnough) {
  const struct {
    std::string_view before, name, after;
    std::size_t columns;
    std::string_view line;
  } cases[] = {
      {"[New!] "sv, "abcdefghijklmnopqrstuvwxyz.bin"sv, " downloading... 12 %"sv, 10,
       "[New!] ab"sv},
      {"[New!] "sv, "abcdefghijklmnopqrstuvwxyz.bin"sv, " downloading... 12 %"sv, 24,
       "[New!] abcd....bin down"sv},
      {"[New!] "sv, "abcdefghijklmnopqrstuvwxyz.bin"sv, " 12 %"sv, 1, ""sv},
      {"[New!] "sv, "abcdefghijklmnopqrstuvwxyz.bin"sv, " 12 %"sv, 0, ""sv},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"sv, "x"sv, ""sv, 6, "\xe6\x97\xa5\xe6\x9c\xac"sv},
      {"0123456789"sv, "short"sv, " done"sv, 14, "0123456789sho"sv},
      // "..." would leave fewer than four columns of each end: the name stays whole.
      {"["sv, "abcdefghi"sv, "]"sv, 11, "[abcdefghi"sv},
  };
  for (const auto& c : cases) {
    std::string got = fitLine(c.before, c.name, c.after, c.columns);
    EXPECT_EQ(got, c.line) << c.columns << " columns: " << hexBytes(got, " ");
  }
}

TEST(FitLineTest, AlwaysFitsAndStaysValidUtf8) {
  const std::string_view names[] = {
      "plain-name-of-some-length.tar.gz"sv,
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe5\x90\x8d\xe5\x89\x8d.iso"sv,
      "mix\xc3\xa9\xf0\x9f\x98\x80"
      "e\xcc\x81\xe6\x97\xa5z\xf0\x9f\x98\x80\xf0\x9f\x98\x80tail"sv,
  };
  const std::string_view before = "[New!] "sv;
  const std::string_view after = " 40.0 MiB of 99.0 MiB (40 %)"sv;
  const std::size_t fixed = displayColumns(before) + displayColumns(after);
  for (std::string_view name : names) {
    const std::string whole = std::string(before) + std::string(name) + std::string(after);
    for (std::size_t columns = 0; columns <= whole.size() + 2; ++columns) {
      std::string got = fitLine(before, name, after, columns);
      SCOPED_TRACE(std::to_string(columns) + " columns: " + got);
      EXPECT_LE(displayColumns(got), columns > 0 ? columns - 1 : 0);
      EXPECT_TRUE(validUtf8(got));
      if (displayColumns(whole) < columns) {
        EXPECT_EQ(got, whole);
      } else if (columns > fixed + 3 + 2 * 4) {
        // Room for the rest and a shortened name: both ends of the line are there.
        EXPECT_EQ(got.substr(0, before.size()), before);
        EXPECT_EQ(got.substr(got.size() - after.size()), after);
        EXPECT_NE(got.find("..."), std::string::npos);
      }
    }
  }
}

TEST(FormatTest, Bytes) {
  const struct {
    std::int64_t bytes;
    std::string_view text;
  } cases[] = {
      {0, "0 B"sv},
      {512, "512 B"sv},
      {1023, "1023 B"sv},
      {1024, "1.0 KiB"sv},
      {16384, "16.0 KiB"sv},
      {1048514, "1023.9 KiB"sv},
      {1048575, "1.0 MiB"sv},  // not "1024.0 KiB"
      {12897484, "12.3 MiB"sv},
      {4294967296, "4.0 GiB"sv},
      {INT64_MAX, "8.0 EiB"sv},
      {-5, "0 B"sv},
  };
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
}

TEST(FormatTest, Duration) {
  const struct {
    std::int64_t seconds;
    std::string_view text;
  } cases[] = {
      {0, "0 s"sv},           {7, "7 s"sv},           {59, "59 s"sv},
      {60, "1 min 00 s"sv},   {185, "3 min 05 s"sv},  {3599, "59 min 59 s"sv},
      {3600, "1 h 00 min"sv}, {7800, "2 h 10 min"sv}, {360000, "100 h 00 min"sv},
      {-3, "0 s"sv},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.seconds), c.text) << c.seconds;
}

TEST(FormatTest, TransferStatusLeavesOutWhatIsUnknown) {
  const double kRate = 5.1 * 1024 * 1024;
  const struct {
    std::int64_t received, total;
    double rate;
    int others;
    std::string_view text;
  } cases[] = {
      {12897484, 41943040, kRate, 7,
       "12.3 MiB of 40.0 MiB (30 %), 5.1 MiB/s, 6 s left, 7 more in flight"sv},
      {12897484, -1, kRate, 0, "12.3 MiB, 5.1 MiB/s"sv},
      {512, 2048, 0, 0, "512 B of 2.0 KiB (25 %)"sv},
      {512, 2048, -1, 1, "512 B of 2.0 KiB (25 %), 1 more in flight"sv},
      {0, -1, 0, 3, "0 B, 3 more in flight"sv},
      {29, 100, 0, 0, "29 B of 100 B (29 %)"sv},  // whole numbers: not 28 %
      {99, 100, 0, 0, "99 B of 100 B (99 %)"sv},  // 100 % only when done
      {2048, 2048, 100, 0, "2.0 KiB of 2.0 KiB (100 %), 100 B/s"sv},
      {150, 100, 0, 0, "150 B of 100 B (100 %)"sv},
      {0, 0, 0, 0, "0 B of 0 B (100 %)"sv},
      {0, 7200, 1, 0, "0 B of 7.0 KiB (0 %), 1 B/s, 2 h 00 min left"sv},
      {INT64_MAX / 2, INT64_MAX, 0, 0, "4.0 EiB of 8.0 EiB (50 %)"sv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transferStatus(c.received, c.total, c.rate, c.others), c.text) << c.received;
  }
}

TEST(FormatTest, RetryStatus) {
  EXPECT_EQ(retryStatus(2, 4, 3), "try 2 of 4 in 3 s");
  EXPECT_EQ(retryStatus(3, 4, 125), "try 3 of 4 in 2 min 05 s");
  EXPECT_EQ(retryStatus(2, 4, 0), "try 2 of 4");
  EXPECT_EQ(retryStatus(2, 4, -1), "try 2 of 4");
}

TEST(LiveOutputTest, NotLiveOnlyPassesTextThrough) {
  Screen screen;
  {
    LiveOutput out = screen.output(false);
    EXPECT_FALSE(out.live());
    out.print("[New!] a.txt downloading... ");
    out.show("[New!] a.txt 1.0 KiB");
    out.clear();
    out.print("OK!\n");
    out.show("after the line");
  }
  EXPECT_EQ(screen.writes, (std::vector<std::string>{"[New!] a.txt downloading... ", "OK!\n"}));
}

// Gathered lines go out together, before anything printed after them, at a release
// and at the end; nothing gathered is lost or put out of order. Live, each goes at once.
TEST(LiveOutputTest, GatheredLinesGoOutInOneWriteAndInOrder) {
  Screen screen;
  {
    LiveOutput out = screen.output(false);
    out.gather("[!OK!] a\n");
    out.gather("[!OK!] b\n");
    EXPECT_TRUE(screen.writes.empty());
    out.print("[New!] c downloading... ");
    out.gather("[!OK!] d\n");
    out.release();
    out.release();
    out.gather("[!OK!] e\n");
  }
  EXPECT_EQ(screen.writes, (std::vector<std::string>{"[!OK!] a\n[!OK!] b\n",
                                                     "[New!] c downloading... ", "[!OK!] d\n",
                                                     "[!OK!] e\n"}));

  Screen live;
  LiveOutput out = live.output(true);
  out.gather("[!OK!] a\n");
  EXPECT_EQ(live.writes, (std::vector<std::string>{"[!OK!] a\n"}));

  // A long run of them goes out a few KiB at a time, not all held to the end.
  const std::string_view line = "[!OK!] some/file/name is valid (MD5 matches)\n";
  Screen many;
  {
    LiveOutput out2 = many.output(false);
    for (int i = 0; i < 1000; ++i) out2.gather(line);
    EXPECT_GT(many.writes.size(), 1u);
  }
  size_t total = 0;
  for (const std::string& w : many.writes) total += w.size();
  EXPECT_EQ(total, 1000 * line.size());
}

TEST(LiveOutputTest, DrawsOverTheLineAndPutsItBackBeforeTheLogGoesOn) {
  Screen screen;
  LiveOutput out = screen.output(true);
  EXPECT_TRUE(out.live());
  out.print("[Info] Mirroring\n");
  out.print("[New!] a.txt downloading... ");
  out.show("[New!] a.txt 1.0 KiB");
  out.show("[New!] a.txt 2.0 KiB");
  out.print("OK!\n");
  out.show("next");
  out.clear();
  out.clear();  // nothing shown any more: nothing to take away
  EXPECT_EQ(screen.writes, (std::vector<std::string>{
                               "[Info] Mirroring\n",
                               "[New!] a.txt downloading... ",
                               "\r\x1b[J[New!] a.txt 1.0 KiB",
                               "\r\x1b[K[New!] a.txt 2.0 KiB",
                               "\r\x1b[K[New!] a.txt downloading... ",
                               "OK!\n",
                               "\r\x1b[Jnext",
                               "\r\x1b[K",
                           }));
}

TEST(LiveOutputTest, FirstShowGoesBackToTheFirstRowOfAWrappedLine) {
  Screen screen;
  screen.columns = 10;
  LiveOutput out = screen.output(true);
  // The partial line is what follows the last newline, however it was printed.
  out.print("a full line that wraps\nabc");
  out.print("defghijklmnopqrstuvwxy");  // 25 columns: three rows of 10
  out.show("one");
  out.clear();
  out.print("z");       // 26 columns
  screen.columns = 13;  // the terminal got wider: two rows now
  out.show("two");
  out.clear();
  out.print(std::string("\n").append(20, 'x'));  // exactly two rows: the cursor waits on the second
  screen.columns = 10;
  out.show("three");
  EXPECT_EQ(screen.writes, (std::vector<std::string>{
                               "a full line that wraps\nabc",
                               "defghijklmnopqrstuvwxy",
                               "\r\x1b[2A\x1b[Jone",
                               "\r\x1b[Kabcdefghijklmnopqrstuvwxy",
                               "z",
                               "\r\x1b[1A\x1b[Jtwo",
                               "\r\x1b[Kabcdefghijklmnopqrstuvwxyz",
                               "\n" + std::string(20, 'x'),
                               "\r\x1b[1A\x1b[Jthree",
                           }));
}

TEST(LiveOutputTest, GoingAwayTakesTheTransientLineAway) {
  Screen screen;
  {
    LiveOutput out = screen.output(true);
    out.print("[New!] a.txt downloading... ");
    out.show("[New!] a.txt 1.0 KiB");
  }
  ASSERT_EQ(screen.writes.size(), 3u);
  EXPECT_EQ(screen.writes.back(), "\r\x1b[K[New!] a.txt downloading... ");
}

}  // namespace
