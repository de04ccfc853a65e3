#include "mirror/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "os/local_path.h"
#include "test_util.h"

namespace {

using namespace std::literals;

// The result of reading a whole file: the lines (copied, since a line lives only
// until the next call) and the error that stopped the reader.
struct ReadResult {
  std::vector<std::string> lines;
  // Empty when the reader came to the end of the file without trouble.
  std::string error;
};

// Opens, drains and closes one file. A failed open is recorded with ADD_FAILURE because the ASSERT
// macros return without a value and so cannot be used in a function that returns one; the caller
// then goes on with an empty result in a test already marked as failed.
ReadResult readAll(const std::string& path) {
  LineReader reader;
  std::string err;
  ReadResult result;
  if (!reader.open(path, &err)) {
    ADD_FAILURE() << "open " << path << ": " << err;
    return result;
  }
  // next() reuses this view, so emplace_back has to copy the bytes into a string before the loop
  // asks for another line.
  std::string_view line;
  while (reader.next(&line)) result.lines.emplace_back(line);
  // Fetched before close(), so the result does not depend on whether closing keeps the message.
  result.error = reader.error();
  reader.close();
  return result;
}

class LineReaderTest : public testing::Test {
 protected:
  // Uses the same file name on each call, so a test that calls it repeatedly needs writeFile to
  // replace the earlier content.
  ReadResult readContent(const std::string& content) {
    std::string path = dir_.file("md5sums.md5");
    writeFile(path, content);
    return readAll(path);
  }

  ScopedTempDir dir_;
};

// The content is a view made from a literal with the sv suffix: its length includes an embedded
// zero byte, and the literal outlives the stored parameter.
struct LinesCase {
  std::string_view content;
  std::vector<std::string> lines;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LinesCase. Hex keeps carriage returns and zero bytes visible in a failure message.
void PrintTo(const LinesCase& c, std::ostream* os) {
  *os << "content bytes [" << hexBytes(c.content, " ") << " ]";
}

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second testing::Test
// base beside the one from LineReaderTest.
class LineReaderLinesTest : public LineReaderTest, public testing::WithParamInterface<LinesCase> {};

TEST_P(LineReaderLinesTest, SplitsAtLineFeeds) {
  ReadResult result = readContent(std::string(GetParam().content));
  EXPECT_EQ(result.lines, GetParam().lines);
  EXPECT_EQ(result.error, "");
}

// A line feed ends a line and does not separate two: "a\nb\n" gives two lines, not three, and "\n"
// gives one empty line, while empty content gives none. Exactly one carriage return directly
// before the line feed is dropped, so "a\r\r\n" yields "a\r", and one in the middle of a line
// stays.
INSTANTIATE_TEST_SUITE_P(
    LineEnds, LineReaderLinesTest,
    testing::Values(LinesCase{""sv, {}}, LinesCase{"\n"sv, {""}}, LinesCase{"\n\n"sv, {"", ""}},
                    LinesCase{"a\nb\n"sv, {"a", "b"}}, LinesCase{"a\nb"sv, {"a", "b"}},
                    LinesCase{"a"sv, {"a"}}, LinesCase{"a\r\nb\r\n"sv, {"a", "b"}},
                    LinesCase{"a\r\r\n"sv, {"a\r"}}, LinesCase{"\r\n"sv, {""}},
                    LinesCase{"a\rb\n"sv, {"a\rb"}}, LinesCase{"a\n\r\nb"sv, {"a", "", "b"}},
                    LinesCase{"x\0y\n"sv, {"x\0y"s}}));

TEST_F(LineReaderTest, AcceptsTheLongestLineWithAndWithoutLineFeed) {
  const std::string longest(kMaxManifestLine, 'x');
  // Fixes the limit as a number. The other lengths here derive from the constant and would
  // silently follow a change to it.
  ASSERT_EQ(longest.size(), 65535u);

  ReadResult result = readContent(longest + "\nnext\n");
  EXPECT_EQ(result.error, "");
  ASSERT_EQ(result.lines.size(), 2u);
  EXPECT_EQ(result.lines[0], longest);
  EXPECT_EQ(result.lines[1], "next");

  // Without a line feed the end of the file completes the line, and the same limit holds.
  result = readContent(longest);
  EXPECT_EQ(result.error, "");
  ASSERT_EQ(result.lines.size(), 1u);
  EXPECT_EQ(result.lines[0], longest);

  // The carriage return counts towards the limit before it is dropped.
  const std::string withCr(kMaxManifestLine - 1, 'c');
  // 65534 letters plus the carriage return make 65535 bytes, exactly the limit; the line handed
  // out has 65534.
  result = readContent(withCr + "\r\n");
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.lines, std::vector<std::string>{withCr});
}

TEST_F(LineReaderTest, StopsWithAnErrorOnALongerLine) {
  const std::string tooLong(kMaxManifestLine + 1, 'x');
  // The first two are one byte over the limit, with and without a line feed. The third has 65535
  // letters, and its carriage return makes 65536, so it fails although the text alone would fit.
  // The last is three times the limit, and the "after" that follows must not be handed out either.
  const std::string cases[] = {
      tooLong + "\n",
      tooLong,
      std::string(kMaxManifestLine, 'x') + "\r\n",
      std::string(3 * kMaxManifestLine, 'x') + "\nafter\n",
  };
  for (const std::string& content : cases) {
    ReadResult result = readContent(content);
    // No shortened piece of the long line may come out. The message gives the size because the
    // content itself would flood the log.
    EXPECT_TRUE(result.lines.empty()) << "content of " << content.size() << " bytes";
    EXPECT_NE(result.error, "") << "content of " << content.size() << " bytes";
  }
}

TEST_F(LineReaderTest, HandsOutTheLinesBeforeAnOverlongOne) {
  const std::string overlong(kMaxManifestLine + 1, 'x');
  ReadResult result = readContent("first\r\nsecond\n" + overlong + "\nnever\n");
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(result.lines, (std::vector<std::string>{"first", "second"}));
  EXPECT_NE(result.error, "");

  // The third line crosses the end of the first buffer load, so it must be moved to
  // the front before the rest arrives.
  const std::string crossing(60000, 'm');
  // The line of 60000 bytes is within the limit and must arrive whole. The error comes only with
  // the line after it, and "never" stays unread because the reader does not resume behind an
  // overlong line.
  result = readContent("first\r\nsecond\n" + crossing + "\n" + overlong + "\nnever\n");
  EXPECT_EQ(result.lines, (std::vector<std::string>{"first", "second", crossing}));
  EXPECT_NE(result.error, "");
}

TEST_F(LineReaderTest, ReadsManyLinesAcrossBufferRefills) {
  // Lines of varying length, so line ends fall at every offset of the refilled buffer.
  std::vector<std::string> expected;
  std::string content;
  for (int i = 0; i < 20000; ++i) {
    // Each line starts with its own number, so a lost or repeated line shows at once. For i = 100
    // the padding is 100 % 97 = 3 letters of 'a' + 22, giving "100www", and as 100 is divisible by
    // 5 it ends in "\r\n".
    std::string line = std::to_string(i) + std::string(i % 97, 'a' + i % 26);
    expected.push_back(line);
    content += line + (i % 5 == 0 ? "\r\n" : "\n");
  }
  // A long line right at a refill boundary.
  std::string big(kMaxManifestLine, 'b');
  expected.push_back(big);
  content += big + "\n";
  expected.push_back("tail");
  content += "tail";
  // Guards the premise of the test: with 196608 bytes or fewer there might be too few refills to
  // prove anything.
  ASSERT_GT(content.size(), 3 * (kMaxManifestLine + 1));

  ReadResult result = readContent(content);
  EXPECT_EQ(result.error, "");
  // Must be an ASSERT, since the loop below indexes both vectors by the expected size.
  ASSERT_EQ(result.lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // Stops at the first difference; one dropped line would otherwise report thousands of shifted
    // ones.
    ASSERT_EQ(result.lines[i], expected[i]) << "line " << i;
  }
}

// A read failure must stop the walk as an error, not pass for the end of the file.
TEST_F(LineReaderTest, ReportsAReadFailureAsAnError) {
  LineReader reader;
  std::string err;
  ASSERT_TRUE(reader.open(dir_.path(), &err)) << err;  // a directory opens but cannot be read
  std::string_view line;
  // next() returns false both at the end and on a failure, so a caller has to ask error() to tell
  // them apart.
  EXPECT_FALSE(reader.next(&line));
  EXPECT_EQ(reader.error(), "Is a directory");
}

TEST_F(LineReaderTest, OpenOfAMissingFileFails) {
  LineReader reader;
  std::string err;
  EXPECT_FALSE(reader.open(dir_.file("absent"), &err));
  // The message is the system's text without the path, which is why readAll adds the path itself.
  EXPECT_EQ(err, "No such file or directory");
}

struct FieldsCase {
  std::string_view line;
  std::vector<std::string_view> fields;
};

void PrintTo(const FieldsCase& c, std::ostream* os) {
  *os << "line bytes [" << hexBytes(c.line, " ") << " ]";
}

class SplitFieldsTest : public testing::TestWithParam<FieldsCase> {};

TEST_P(SplitFieldsTest, SplitsAtRunsOfWhiteSpace) {
  // The vectors compare by content, so this does not check whether the fields point into the line.
  EXPECT_EQ(splitFields(GetParam().line), GetParam().fields);
}

// Runs of white space at either end produce no empty fields, and a line of nothing else gives no
// fields at all. Some literals are broken before "b" because a hex escape takes in all hex digits
// that follow: "\x08b" would be a single escape.
INSTANTIATE_TEST_SUITE_P(
    Ascii, SplitFieldsTest,
    testing::Values(FieldsCase{""sv, {}}, FieldsCase{" \t "sv, {}}, FieldsCase{"abc"sv, {"abc"sv}},
                    FieldsCase{"a b"sv, {"a"sv, "b"sv}}, FieldsCase{"  a \t b  "sv, {"a"sv, "b"sv}},
                    FieldsCase{"a\vb\fc\rd\ne"sv, {"a"sv, "b"sv, "c"sv, "d"sv, "e"sv}},
                    FieldsCase{"a b c"sv, {"a"sv, "b"sv, "c"sv}},
                    // Other control bytes are not white space.
                    FieldsCase{"a\x1c\x1d\x1e\x1f\x08"
                               "b"sv,
                               {"a\x1c\x1d\x1e\x1f\x08"
                                "b"sv}},
                    FieldsCase{"a\0b"sv, {"a\0b"sv}}));

// White space is recognised as whole UTF-8 sequences, not by single bytes. C2 A0 splits but C2 A1
// does not, and E2 80 8A splits but E2 80 8B does not. The last case has C3 A0, a letter whose
// second byte equals that of U+00A0; matching on that byte alone would cut the word.
INSTANTIATE_TEST_SUITE_P(
    Unicode, SplitFieldsTest,
    testing::Values(FieldsCase{"a\xc2\xa0"
                               "b"sv,
                               {"a"sv, "b"sv}},  // U+00A0
                    FieldsCase{"a\xc2\x85"
                               "b"sv,
                               {"a"sv, "b"sv}},  // U+0085
                    FieldsCase{"a\xe1\x9a\x80"
                               "b"sv,
                               {"a"sv, "b"sv}},  // U+1680
                    FieldsCase{"a\xe2\x80\x80"
                               "b\xe2\x80\x8a"
                               "c"sv,
                               {"a"sv, "b"sv, "c"sv}},  // U+2000, U+200A
                    FieldsCase{"a\xe2\x80\x83"
                               "b"sv,
                               {"a"sv, "b"sv}},  // U+2003
                    FieldsCase{"a\xe2\x80\xa8"
                               "b\xe2\x80\xa9"
                               "c"sv,
                               {"a"sv, "b"sv, "c"sv}},  // U+2028, U+2029
                    FieldsCase{"a\xe2\x80\xaf"
                               "b\xe2\x81\x9f"
                               "c"sv,
                               {"a"sv, "b"sv, "c"sv}},  // U+202F, U+205F
                    FieldsCase{"a\xe3\x80\x80"
                               "b"sv,
                               {"a"sv, "b"sv}},  // U+3000
                    FieldsCase{"\xe3\x80\x80 a\xc2\xa0\t\xe2\x80\x83"
                               "b\xc2\x85"sv,
                               {"a"sv, "b"sv}},
                    // Letters and format characters near the spaces are not spaces.
                    FieldsCase{"a\xe2\x80\x8b"
                               "b"sv,
                               {"a\xe2\x80\x8b"
                                "b"sv}},  // U+200B
                    FieldsCase{"a\xe1\xa0\x8e"
                               "b"sv,
                               {"a\xe1\xa0\x8e"
                                "b"sv}},  // U+180E
                    FieldsCase{"a\xef\xbb\xbf"
                               "b"sv,
                               {"a\xef\xbb\xbf"
                                "b"sv}},  // U+FEFF
                    FieldsCase{"a\xc2\xa1"
                               "b"sv,
                               {"a\xc2\xa1"
                                "b"sv}},  // U+00A1
                    FieldsCase{"d\xc3\xa9j\xc3\xa0 x"sv, {"d\xc3\xa9j\xc3\xa0"sv, "x"sv}}));

// Malformed bytes are ordinary field content and come back unchanged. C0 A0 and E0 80 A0 would
// both give 20 hex, a space, in a decoder that accepts overlong forms, so they must not split. In
// the E2 80 C2 A0 case the scan has to start afresh at C2 to find the space behind the broken
// sequence.
INSTANTIATE_TEST_SUITE_P(
    InvalidUtf8, SplitFieldsTest,
    testing::Values(FieldsCase{"\xc2"sv, {"\xc2"sv}}, FieldsCase{"a \xc2"sv, {"a"sv, "\xc2"sv}},
                    FieldsCase{"\xe2\x80"sv, {"\xe2\x80"sv}},
                    // A space between the bytes of a sequence breaks it; neither part is space.
                    FieldsCase{"\xe2\x80 \x80"sv, {"\xe2\x80"sv, "\x80"sv}},
                    FieldsCase{"\xc2 \xa0"sv, {"\xc2"sv, "\xa0"sv}},
                    FieldsCase{"a\xa0"
                               "b"sv,
                               {"a\xa0"
                                "b"sv}},  // a lone continuation byte
                    FieldsCase{"a\xc0\xa0"
                               "b"sv,
                               {"a\xc0\xa0"
                                "b"sv}},  // overlong form of a space
                    FieldsCase{"a\xe0\x80\xa0"
                               "b"sv,
                               {"a\xe0\x80\xa0"
                                "b"sv}},
                    // An incomplete sequence before a real space: the space still splits.
                    FieldsCase{"a\xe2\x80\xc2\xa0"
                               "b"sv,
                               {"a\xe2\x80"sv, "b"sv}},
                    // The line ends inside a sequence whose rest still sits in memory after it.
                    FieldsCase{"a\xe3\x80\x80"
                               "b"sv.substr(0, 3),
                               {"a\xe3\x80"sv}},
                    FieldsCase{"a\xc2\xa0"
                               "b"sv.substr(0, 2),
                               {"a\xc2"sv}}));

// The cases every platform shares; local_path_<platform>_test.cpp has the rest.
TEST(IsLocalPathTest, RejectsAbsoluteAndParentPaths) {
  struct Case {
    // A view rather than a C string, so that a name can hold a zero byte; the length 13 below
    // counts the 8 bytes before it, the zero itself and the 4 after.
    std::string_view name;
    bool local;
  };
  // ".." is refused only as a whole element, so "..a" and "a/..b/c" pass. It is refused wherever
  // it stands: "a/../b" fails although it would resolve to a place inside the directory.
  const Case cases[] = {
      {"a", true},
      {"a/b", true},
      {"./a", true},
      {".", true},
      {"..a", true},
      {"a/..b/c", true},
      {"a//b", true},
      {"a/", true},
      {"*name", true},
      {"", false},
      {"..", false},
      {"../a", false},
      {"a/..", false},
      // The file system would read "keep.txt" and act on that file instead.
      {std::string_view("keep.txt\0evil", 13), false},
      {"a/../b", false},
      {"a/b/../..", false},
      {"/abs", false},
      {"/", false},
      {"//host/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLocalPath(c.name), c.local) << "name " << c.name;
}

TEST(ParseManifestLineTest, MakesEntriesOfTwoFieldLinesOnly) {
  struct Case {
    std::string_view line;
    bool valid;
    // Left empty for invalid lines, where they are not compared.
    std::string_view digest, name;
  };
  // A valid line has exactly two fields and a local name. The digest is not checked for form here:
  // "#" and "abc" pass, and letter case is kept. A star before the name stays part of it, and a
  // name containing spaces fails because it makes more than two fields.
  const Case cases[] = {
      {"d41d8cd98f00b204e9800998ecf8427e  file.txt", true, "d41d8cd98f00b204e9800998ecf8427e",
       "file.txt"},
      {"  abc\tsub/dir/f.bin  ", true, "abc", "sub/dir/f.bin"},
      {"D41D8CD98F00B204E9800998ECF8427E x", true, "D41D8CD98F00B204E9800998ECF8427E", "x"},
      {"abc *name", true, "abc", "*name"},
      {"# comment", true, "#", "comment"},
      {"abc\xc2\xa0name", true, "abc", "name"},
      {"abc name\r", true, "abc", "name"},
      {"abc ./a?b#c", true, "abc", "./a?b#c"},
      {"", false, "", ""},
      {"   ", false, "", ""},
      {"onlyone", false, "", ""},
      {"abc file with spaces", false, "", ""},
      {"abc name extra", false, "", ""},
      {"abc ../escape", false, "", ""},
      {"abc a/../b", false, "", ""},
      {"abc /etc/passwd", false, "", ""},
      {"abc ..", false, "", ""},
  };
  for (const Case& c : cases) {
    // Filled beforehand so that a field the parser forgets to set shows up as "untouched".
    ManifestEntry entry{"untouched", "untouched"};
    ASSERT_EQ(parseManifestLine(c.line, &entry), c.valid)
        << "line [" << hexBytes(c.line, " ") << " ]";
    // What a rejected line leaves in the entry is not tested, so callers should not rely on it.
    if (c.valid) {
      EXPECT_EQ(entry.digest, c.digest) << "line " << c.line;
      EXPECT_EQ(entry.name, c.name) << "line " << c.line;
    }
  }
}

// The names that lead to one file share a key, and a key lies within another's
// file only at a whole element.
TEST(PathKeyTest, NamesOfOneFileShareAKey) {
  const struct {
    const char* name;
    const char* key;
  } keys[] = {
      {"a", "a"},           {"./a", "a"}, {"a//", "a"},        {"sub//b", "sub/b"},
      {"sub/./b", "sub/b"}, {"./", ""},   {"a/./b/./", "a/b"}, {".a/b", ".a/b"},
  };
  // Into a buffer used again, as the run does line after line: nothing of the
  // key before stays.
  std::string reused = "a/much/longer/key/than/any/of/these";
  for (const auto& k : keys) {
    EXPECT_EQ(pathKey(k.name), k.key) << k.name;
    assignPathKey(k.name, &reused);
    EXPECT_EQ(reused, k.key) << k.name;
  }

  // The keys a file may be changed through: itself and each folder that holds it.
  auto holding = [](std::string_view key, std::string_view stopAt = {}) {
    std::vector<std::string> seen;
    bool stopped = anyKeyHolding(key, [&](std::string_view k) {
      seen.emplace_back(k);
      return k == stopAt;
    });
    EXPECT_EQ(stopped, !stopAt.empty()) << key;
    return seen;
  };
  EXPECT_EQ(holding("d"), (std::vector<std::string>{"d"}));
  EXPECT_EQ(holding("d/x/y"), (std::vector<std::string>{"d/x/y", "d", "d/x"}));
  EXPECT_EQ(holding("dx"), (std::vector<std::string>{"dx"}));
  EXPECT_EQ(holding("e/d"), (std::vector<std::string>{"e/d", "e"}));
  EXPECT_EQ(holding("d/x/y", "d"), (std::vector<std::string>{"d/x/y", "d"}));
}

using TempNames = std::map<std::string, std::vector<std::string>, std::less<>>;

class ListedTempNamesTest : public testing::Test {
 protected:
  // The names found in a list of content; a failure to read it fails the test.
  TempNames find(const std::string& content) {
    const std::string path = dir_.file("md5sums.md5");
    writeFile(path, content);
    TempNames found = {{"stale", {"left from before"}}};
    std::string err;
    EXPECT_TRUE(findListedTempNames(path, &found, &err)) << err;
    return found;
  }

  ScopedTempDir dir_;
};

// Each line alone in a list: the folder key and file name it gives, if any.
TEST_F(ListedTempNamesTest, FindsTheEntriesNamedAsTemporaryFiles) {
  const std::string digest = "d41d8cd98f00b204e9800998ecf8427e ";
  // On Windows a backslash parts folders as a slash does.
  const bool backslashParts = parentFolder("sub\\x") == "sub";
  struct Case {
    std::string line;
    TempNames found;
  };
  const Case cases[] = {
      {digest + ".kandrelo-AbCdEf.tmp", {{"", {".kandrelo-AbCdEf.tmp"}}}},
      {digest + "sub/.kandrelo-Sub123.tmp", {{"sub", {".kandrelo-Sub123.tmp"}}}},
      {digest + "a/b/c/.kandrelo-Deep00.tmp", {{"a/b/c", {".kandrelo-Deep00.tmp"}}}},
      {"x\t.kandrelo-Tab000.tmp\r", {{"", {".kandrelo-Tab000.tmp"}}}},
      // Spellings of a folder share its key, as the rest of the run keys it.
      {digest + "./.kandrelo-Dot000.tmp", {{"", {".kandrelo-Dot000.tmp"}}}},
      {digest + "./sub//.kandrelo-Dot001.tmp", {{"sub", {".kandrelo-Dot001.tmp"}}}},
      {digest + "sub/./.kandrelo-Dot002.tmp", {{"sub", {".kandrelo-Dot002.tmp"}}}},
      // In another case, as the list spells it: one of ours where names fold case.
      {digest + ".KANDRELO-UPPER0.TMP", {{"", {".KANDRELO-UPPER0.TMP"}}}},
      {digest + "sub\\.kandrelo-Back00.tmp",
       backslashParts ? TempNames{{"sub", {".kandrelo-Back00.tmp"}}} : TempNames{}},
      // Lines that are not entries.
      {".kandrelo-Alone0.tmp", {}},
      {digest + ".kandrelo-Three0.tmp extra", {}},
      {digest + "../.kandrelo-Parent.tmp", {}},
      {digest + "/abs/.kandrelo-Abs000.tmp", {}},
      {".kandrelo-AbCdEf.tmp plain.txt", {}},  // the digest is not the name
      // Names that are almost ours.
      {digest + ".kandrelo-AbCdE.tmp", {}},
      {digest + ".kandrelo-AbCdEfG.tmp", {}},
      {digest + ".kandrelo-AbC-Ef.tmp", {}},
      {digest + ".kandrelo-AbCd\xc3\xa9.tmp", {}},
      {digest + "kandrelo-AbCdEf.tmp", {}},
      {digest + "x.kandrelo-AbCdEf.tmp", {}},
      {digest + ".kandrelo-AbCdEf.tmp.part", {}},
      {digest + ".kandrelo-AbCdEf.tmp/", {}},
      {digest + ".kandrelo-AbCdEf.tmp/inner.txt", {}},
      {digest + ".kandrelo-AbCdEf.tmpx", {}},
      {digest + ".kandrelo_AbCdEf.tmp", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find(c.line + "\n"), c.found) << "line [" << hexBytes(c.line, " ") << " ]";
  }
}

TEST_F(ListedTempNamesTest, GathersEachFolderNamesSortedAndOnce) {
  const std::string content =
      "1 sub/.kandrelo-Zzzzzz.tmp\n"
      "2 plain.txt\n"
      "3 .kandrelo-Bbbbbb.tmp\n"
      "4 sub/.kandrelo-Aaaaaa.tmp\n"
      "5 ./sub/.kandrelo-Zzzzzz.tmp\n"
      "6 .kandrelo-Aaaaaa.tmp\n"
      "7 ./.kandrelo-Bbbbbb.tmp\n"
      "8 other/file.bin";
  EXPECT_EQ(find(content), (TempNames{{"", {".kandrelo-Aaaaaa.tmp", ".kandrelo-Bbbbbb.tmp"}},
                                      {"sub", {".kandrelo-Aaaaaa.tmp", ".kandrelo-Zzzzzz.tmp"}}}));
  EXPECT_EQ(find(""), TempNames{});
}

// A list as long as a large release's, with the few names of ours at its ends and
// at lines that cross the reader's refills.
TEST_F(ListedTempNamesTest, ReadsALongListWhole) {
  std::string content = "0 .kandrelo-First0.tmp\n";
  for (int i = 0; i < 120000; ++i) {
    content += "0123456789abcdef0123456789abcdef  release/" + std::to_string(i % 300) + "/part." +
               std::to_string(i) + ".tar.gz\n";
    if (i % 40000 == 39999) content += "0 dir" + std::to_string(i) + "/.kandrelo-Middle.tmp\n";
  }
  content += "0 .kandrelo-Last00.tmp";
  EXPECT_EQ(find(content), (TempNames{{"", {".kandrelo-First0.tmp", ".kandrelo-Last00.tmp"}},
                                      {"dir119999", {".kandrelo-Middle.tmp"}},
                                      {"dir39999", {".kandrelo-Middle.tmp"}},
                                      {"dir79999", {".kandrelo-Middle.tmp"}}}));
}

// A list that cannot be read to its end gives nothing to spare, not the names
// before the fault: the caller then sweeps nothing.
TEST_F(ListedTempNamesTest, AListThatCannotBeReadGivesNoNames) {
  const std::string path = dir_.file("md5sums.md5");
  writeFile(path, "0 .kandrelo-Before.tmp\n" + std::string(kMaxManifestLine + 1, 'x') +
                      "\n0 .kandrelo-After0.tmp\n");
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {path, "line longer than 65535 bytes"},
      {dir_.file("absent"), "No such file or directory"},
      {dir_.path(), "Is a directory"},
  };
  for (const Case& c : cases) {
    TempNames found = {{"stale", {"left from before"}}};
    std::string err;
    EXPECT_FALSE(findListedTempNames(c.path, &found, &err)) << c.path;
    EXPECT_EQ(err, c.err) << c.path;
    EXPECT_EQ(found, TempNames{}) << c.path;
  }
}

}  // namespace
