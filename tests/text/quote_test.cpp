#include "text/quote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>

#include "test_util.h"
#include "text/unicode.h"

namespace {

using namespace std::literals;

struct QuoteCase {
  std::string_view input;
  std::string_view expected;
};

// The input may hold any byte, so failures show it as hex rather than raw.
void PrintTo(const QuoteCase& c, std::ostream* os) {
  *os << "input bytes [" << hexBytes(c.input, " ") << " ] expected " << c.expected;
}

class QuoteTextTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTextTest, MatchesExpected) {
  EXPECT_EQ(quoteText(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    AsciiEscapes, QuoteTextTest,
    testing::Values(QuoteCase{""sv, R"("")"sv}, QuoteCase{"plain text"sv, R"("plain text")"sv},
                    QuoteCase{"a\"b\\c"sv, R"("a\"b\\c")"sv},
                    QuoteCase{"\a\b\f\n\r\t\v"sv, R"("\a\b\f\n\r\t\v")"sv},
                    QuoteCase{"col1\tcol2\n"sv, R"("col1\tcol2\n")"sv},
                    QuoteCase{"\x01"sv, R"("\x01")"sv}, QuoteCase{"a\0b"sv, R"("a\x00b")"sv},
                    QuoteCase{"\x1b[0m"sv, R"("\x1b[0m")"sv}, QuoteCase{"\x1f"sv, R"("\x1f")"sv},
                    QuoteCase{"\x7f"sv, R"("\x7f")"sv}, QuoteCase{" ~"sv, R"(" ~")"sv}));

INSTANTIATE_TEST_SUITE_P(
    InvalidUtf8, QuoteTextTest,
    testing::Values(QuoteCase{"\xff"sv, R"("\xff")"sv}, QuoteCase{"\x80"sv, R"("\x80")"sv},
                    QuoteCase{"\xf5\x80\x80\x80"sv, R"("\xf5\x80\x80\x80")"sv},
                    // Truncated sequences, at the end and before more text.
                    QuoteCase{"\xe6\x97"sv, R"("\xe6\x97")"sv},
                    QuoteCase{"\xe6\x97"
                              "a"sv,
                              R"("\xe6\x97a")"sv},
                    QuoteCase{"\xc3"
                              "\xc3\xa9"sv,
                              R"("\xc3é")"sv},
                    QuoteCase{"\xf0\x9f\x98"sv, R"("\xf0\x9f\x98")"sv},
                    // The view ends inside a sequence whose rest still sits in memory after it.
                    QuoteCase{"\xc3\xa9"sv.substr(0, 1), R"("\xc3")"sv},
                    QuoteCase{"\xf0\x9f\x98\x80"sv.substr(0, 3), R"("\xf0\x9f\x98")"sv},
                    // Overlong forms.
                    QuoteCase{"\xc0\x80"sv, R"("\xc0\x80")"sv},
                    QuoteCase{"\xc1\xbf"sv, R"("\xc1\xbf")"sv},
                    QuoteCase{"\xe0\x80\xaf"sv, R"("\xe0\x80\xaf")"sv},
                    QuoteCase{"\xf0\x8f\xbf\xbf"sv, R"("\xf0\x8f\xbf\xbf")"sv},
                    // Surrogates and code points past U+10FFFF.
                    QuoteCase{"\xed\xa0\x80"sv, R"("\xed\xa0\x80")"sv},
                    QuoteCase{"\xed\xbf\xbf"sv, R"("\xed\xbf\xbf")"sv},
                    QuoteCase{"\xf4\x90\x80\x80"sv, R"("\xf4\x90\x80\x80")"sv}));

INSTANTIATE_TEST_SUITE_P(
    NonPrintableRunes, QuoteTextTest,
    testing::Values(QuoteCase{"\u0080"sv, R"("\u0080")"sv}, QuoteCase{"\u0085"sv, R"("\u0085")"sv},
                    QuoteCase{"a\u00a0b"sv, R"("a\u00a0b")"sv},
                    QuoteCase{"\u00ad"sv, R"("\u00ad")"sv}, QuoteCase{"\u200b"sv, R"("\u200b")"sv},
                    QuoteCase{"\u2028"sv, R"("\u2028")"sv}, QuoteCase{"\u3000"sv, R"("\u3000")"sv},
                    QuoteCase{"\ufeff"sv, R"("\ufeff")"sv}, QuoteCase{"\ue000"sv, R"("\ue000")"sv},
                    QuoteCase{"\xef\xbf\xbf"sv, R"("\uffff")"sv},
                    QuoteCase{"\xf0\x9f\xbf\xbf"sv, R"("\U0001ffff")"sv},
                    QuoteCase{"\U000e0001"sv, R"("\U000e0001")"sv},
                    QuoteCase{"\U0010fffd"sv, R"("\U0010fffd")"sv},
                    QuoteCase{"\xf4\x8f\xbf\xbf"sv, R"("\U0010ffff")"sv}));

INSTANTIATE_TEST_SUITE_P(PrintableKept, QuoteTextTest,
                         testing::Values(QuoteCase{"\u00e9"sv, "\"\u00e9\""sv},
                                         QuoteCase{"\u65e5\u672c"sv, "\"\u65e5\u672c\""sv},
                                         QuoteCase{"e\u0301"sv, "\"e\u0301\""sv},
                                         QuoteCase{"\u0800"sv, "\"\u0800\""sv},
                                         QuoteCase{"\ufffd"sv, "\"\ufffd\""sv},
                                         QuoteCase{"\U00010000"sv, "\"\U00010000\""sv},
                                         QuoteCase{"\U0001f600 ok"sv, "\"\U0001f600 ok\""sv},
                                         QuoteCase{"\U000e0100"sv, "\"\U000e0100\""sv}));

// Encodes a scalar value by the textbook rules, independent of the decoder under test.
std::string encodeUtf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Every scalar value above ASCII must decode to itself: kept whole when printable,
// otherwise escaped with its own number, never split into \x bytes.
TEST(QuoteTextSweep, EveryNonAsciiScalarValueDecodesToItself) {
  int failures = 0;
  for (char32_t cp = 0x80; cp <= 0x10FFFF && failures < 10; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string utf8 = encodeUtf8(cp);
    std::string expected;
    if (isPrintableRune(cp)) {
      expected = '"' + utf8 + '"';
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, cp < 0x10000 ? "\"\\u%04x\"" : "\"\\U%08x\"",
                    static_cast<unsigned>(cp));
      expected = buf;
    }
    const std::string actual = quoteText(utf8);
    if (actual != expected) {
      ++failures;
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp) << ": got " << actual
                    << ", want " << expected;
    }
  }
}

struct RuneCase {
  char32_t rune;
  bool printable;
};

void PrintTo(const RuneCase& c, std::ostream* os) {
  *os << "U+" << std::hex << static_cast<unsigned>(c.rune) << (c.printable ? " printable" : " not");
}

class IsPrintableRuneTest : public testing::TestWithParam<RuneCase> {};

TEST_P(IsPrintableRuneTest, ClassifiesBorders) {
  EXPECT_EQ(isPrintableRune(GetParam().rune), GetParam().printable);
}

INSTANTIATE_TEST_SUITE_P(
    RangeBorders, IsPrintableRuneTest,
    testing::Values(
        // Control characters around ASCII and the only space that counts.
        RuneCase{0x00, false}, RuneCase{0x1F, false}, RuneCase{0x20, true}, RuneCase{0x21, true},
        RuneCase{0x7E, true}, RuneCase{0x7F, false}, RuneCase{0x9F, false}, RuneCase{0xA0, false},
        RuneCase{0xA1, true}, RuneCase{0xAC, true}, RuneCase{0xAD, false}, RuneCase{0xAE, true},
        // Separators and format characters among punctuation.
        RuneCase{0x2027, true}, RuneCase{0x2028, false}, RuneCase{0x2029, false},
        RuneCase{0x202A, false}, RuneCase{0x202F, false}, RuneCase{0x2030, true},
        RuneCase{0x3000, false}, RuneCase{0x3001, true},
        // Surrogates, private use and noncharacters in the basic plane.
        RuneCase{0xD7A3, true}, RuneCase{0xD800, false}, RuneCase{0xDFFF, false},
        RuneCase{0xE000, false}, RuneCase{0xF8FF, false}, RuneCase{0xF900, true},
        RuneCase{0xFEFF, false}, RuneCase{0xFFFD, true}, RuneCase{0xFFFE, false},
        RuneCase{0xFFFF, false},
        // Supplementary planes and the end of the code space.
        RuneCase{0x10000, true}, RuneCase{0x1FFFF, false}, RuneCase{0x20000, true},
        RuneCase{0xE0001, false}, RuneCase{0xE0100, true}, RuneCase{0xE01EF, true},
        RuneCase{0xE01F0, false}, RuneCase{0xF0000, false}, RuneCase{0x10FFFF, false},
        RuneCase{0x110000, false}, RuneCase{0xFFFFFFFF, false}));

}  // namespace
