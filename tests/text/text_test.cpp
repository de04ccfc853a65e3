#include "text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::literals;

struct TextCase {
  std::string_view in;
  std::string_view out;
};

TEST(EscapeForTerminalTest, EscapesControlBytesButTab) {
  const TextCase cases[] = {
      {"plain name.txt"sv, "plain name.txt"sv},
      {"\x1b[2J\x1b]0;owned\x07"sv, R"(\x1b[2J\x1b]0;owned\x07)"sv},
      {"a\x7f"
       "b"sv,
       R"(a\x7fb)"sv},
      {"col\tcol"sv, "col\tcol"sv},
      {"a\rb\nc"sv, R"(a\x0db\x0ac)"sv},
      {"\0\x01\x1f "sv, R"(\x00\x01\x1f )"sv},
      // UTF-8 text reaches the terminal as it is, continuation bytes 0x80-0x9F
      // included, and so do stray bytes outside the C1 range.
      {"d\xc3\xa9j\xc3\xa0 \xe2\x80\x83 \xc2\xa0\xc2\xbf"sv,
       "d\xc3\xa9j\xc3\xa0 \xe2\x80\x83 \xc2\xa0\xc2\xbf"sv},
      {"\xff\xa0\xc0"sv, "\xff\xa0\xc0"sv},
      // C1 controls, encoded (U+0080-U+009F) or as lone bytes, are escaped.
      {"junk\xc2\x9b"
       "2J"sv,
       R"(junk\xc2\x9b2J)"sv},
      {"\xc2\x80\xc2\x9f"sv, R"(\xc2\x80\xc2\x9f)"sv},
      {"a\x9b"
       "2J\x80"sv,
       R"(a\x9b2J\x80)"sv},
      {"\xe2\x9b"sv, "\xe2\\x9b"sv},                   // a cut sequence: its lone C1 byte
      {"\xc0\x9b"sv, "\xc0\\x9b"sv},                   // overlong: no sequence at all
      {"\xed\xa0\x80\x85"sv, "\xed\xa0\\x80\\x85"sv},  // an encoded surrogate
      // A backslash is not escaped: the output is for reading, not for parsing back.
      {R"(a\x1b)"sv, R"(a\x1b)"sv},
  };
  for (const TextCase& c : cases) EXPECT_EQ(escapeForTerminal(c.in), c.out) << "input " << c.out;
}

TEST(RedactUrlPasswordsTest, HidesOnlyThePassword) {
  const TextCase cases[] = {
      {"http://user:secret@host/dl/", "http://user:xxxxx@host/dl/"},
      {"https://user:secret@host:8443/dl/?q", "https://user:xxxxx@host:8443/dl/?q"},
      {"http://user:secret@host", "http://user:xxxxx@host"},
      {"HTTP://User:Secret@Host/", "HTTP://User:xxxxx@Host/"},
      {"http://user@host/dl/", "http://user@host/dl/"},
      {"http://host/dl/", "http://host/dl/"},
      {"http://host:8080/dl/", "http://host:8080/dl/"},
      // The host follows the last "@" of the authority, so a raw "@" or ":" in the
      // password is hidden with the rest of it.
      {"http://user:p@ss@host/", "http://user:xxxxx@host/"},
      {"http://user:a:b@host/", "http://user:xxxxx@host/"},
      // An "@" after the authority is part of the path or query.
      {"http://host/a:b@c", "http://host/a:b@c"},
      {"http://host?x=u:p@h", "http://host?x=u:p@h"},
      {"http://host#u:p@h", "http://host#u:p@h"},
      {"[!] Error downloading file: http://a:one@h1/dl/md5sums.md5 (see https://b:two@h2/x)",
       "[!] Error downloading file: http://a:xxxxx@h1/dl/md5sums.md5 (see https://b:xxxxx@h2/x)"},
      {"(http://u:p@h)", "(http://u:xxxxx@h)"},
      {"http://a:b@h1,http://c:d@h2/", "http://a:xxxxx@h1,http://c:xxxxx@h2/"},
      {"http://a:b@h1,://c:d@h2/", "http://a:xxxxx@h1,://c:xxxxx@h2/"},
      {"proxy \"http://u:p@h\" refused", "proxy \"http://u:xxxxx@h\" refused"},
      {"no scheme here: user:pw@host/dl/", "no scheme here: user:pw@host/dl/"},
      {"", ""},
  };
  for (const TextCase& c : cases) EXPECT_EQ(redactUrlPasswords(c.in), c.out) << "input " << c.in;
}

TEST(ShowUrlTest, RedactsAndEscapes) {
  EXPECT_EQ(showUrl("http://u:p\x1b@h/dl/\x1b[1m"), R"(http://u:xxxxx@h/dl/\x1b[1m)");
  EXPECT_EQ(showUrl("http://h/dl/"), "http://h/dl/");
}

// A whole URL is known to be one, so the password goes whatever it holds; in free
// text the same characters may end the address instead.
TEST(RedactUrlTest, HidesAnyPassword) {
  const TextCase cases[] = {
      {"http://bob:pa)ss@h:1/auth/", "http://bob:xxxxx@h:1/auth/"},
      {"http://bob:p w@h/dl/", "http://bob:xxxxx@h/dl/"},
      {"http://bob:it's\"q\"@h/", "http://bob:xxxxx@h/"},
      {"http://bob:p@ss@h", "http://bob:xxxxx@h"},
      {"https://bob@h/dl/", "https://bob@h/dl/"},
      {"http://h/dl/a:b@c", "http://h/dl/a:b@c"},
      {"-k", "-k"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(redactUrl(c.in), c.out) << "input " << c.in;
  EXPECT_EQ(showError("see http://bob:pw@h/ (x)"), "see http://bob:xxxxx@h/ (x)");
}

TEST(DigestsEqualTest, IgnoresCaseButNotLength) {
  struct Case {
    std::string_view expected, actual;
    bool equal;
  };
  const Case cases[] = {
      {"d41d8cd98f00b204e9800998ecf8427e", "d41d8cd98f00b204e9800998ecf8427e", true},
      {"D41D8CD98F00B204E9800998ECF8427E", "d41d8cd98f00b204e9800998ecf8427e", true},
      {"D41d8cD98f00B204e9800998eCF8427e", "d41d8cd98f00b204e9800998ecf8427e", true},
      {"d41d8cd98f00b204e9800998ecf8427f", "d41d8cd98f00b204e9800998ecf8427e", false},
      {"d41d8cd98f00b204e9800998ecf8427", "d41d8cd98f00b204e9800998ecf8427e", false},
      {"d41d8cd98f00b204e9800998ecf8427e0", "d41d8cd98f00b204e9800998ecf8427e", false},
      {"", "d41d8cd98f00b204e9800998ecf8427e", false},
      {"", "", true},
      // Only letters fold: "@" and "`" sit next to "A" and "a" but are not their cases.
      {"@", "`", false},
      {"[", "{", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(digestsEqual(c.expected, c.actual), c.equal)
        << "expected [" << c.expected << "] actual [" << c.actual << "]";
  }
}

}  // namespace
