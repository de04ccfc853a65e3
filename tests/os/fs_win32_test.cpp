#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/fs.h"
#include "os/interrupt_win32.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// The same file written and committed through the service.
void replaceWith(const std::string& target, const std::string& content) {
  // A failed ASSERT leaves only this helper, not the test that called it, so the caller goes on
  // and its own checks then run against a target that was not replaced.
  ReplacementFile file;
  std::string err;
  ASSERT_TRUE(file.create(target, &err)) << err;
  ASSERT_TRUE(file.write(content.data(), content.size(), &err)) << err;
  ASSERT_TRUE(file.finish(&err)) << err;
  ASSERT_TRUE(file.commit(&err)) << err;
}

// Returns the content or, on failure, the reason as text, so a caller can check either outcome
// with one string comparison.
std::string readThrough(const std::string& path) {
  InputFile in;
  std::string err, content;
  if (!in.open(path, &err)) return "open failed: " + err;
  // Smaller than most contents read here, so the loop has to join several reads: "hello world" is
  // 11 bytes and needs at least two.
  char buffer[7];
  for (long n; (n = in.read(buffer, sizeof buffer, &err)) != 0;) {
    // Must come before the cast below, which would turn a negative result into a huge length.
    if (n < 0) return "read failed: " + err;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

// A temporary file still held (locked) stays, one nobody holds goes, and names that
// only look like one are left alone. Across processes the lock works the same.
TEST(RemoveAbandonedTempsWin32Test, RemovesOnlyWhatNobodyHolds) {
  ScopedTempDir dir;
  // The first has three characters where a real name has six, the second lacks the leading dot,
  // and the third resembles nothing.
  const std::set<std::string> lookalikes = {".kandrelo-ABC.tmp", "kandrelo-ABCDEF.tmp", "data.bin"};
  for (const std::string& name : lookalikes) writeFile(dir.file(name), "keep");
  writeFile(dir.file(".kandrelo-Dead01.tmp"), "left by a crash");
  ReplacementFile mine;
  std::string err;
  ASSERT_TRUE(mine.create(dir.file("mine.bin"), &err)) << err;
  ASSERT_TRUE(mine.write("mine", 4, &err)) << err;
  // The file is finished but not committed when the sweep runs, so finishing must not give up the
  // hold on it.
  ASSERT_TRUE(mine.finish(&err)) << err;

  EXPECT_EQ(removeAbandonedTemps(dir.path()), 1);
  std::set<std::string> left = listDir(dir.path());
  for (const std::string& name : lookalikes) EXPECT_EQ(left.erase(name), 1u) << name << " went";
  // The held file's name is chosen by create and not known here. With the lookalikes erased, one
  // name must remain, and the next check shows that it is not the dead file's.
  EXPECT_EQ(left.size(), 1u) << "the dead file stayed or the held one went";
  EXPECT_EQ(left.count(".kandrelo-Dead01.tmp"), 0u);

  ASSERT_TRUE(mine.commit(&err)) << err;
  EXPECT_EQ(readThrough(dir.file("mine.bin")), "mine");
  // The commit gave the held file its final name, so a second sweep finds nothing to remove.
  EXPECT_EQ(removeAbandonedTemps(dir.path()), 0);
  EXPECT_TRUE(syncDirectory(dir.path(), &err)) << err;
}

// A file the checksum list names stays, though it has the form of ours and no one
// holds it: its name compares as Windows compares names, without regard to case.
TEST(RemoveAbandonedTempsWin32Test, LeavesTheFilesTheListNamesInAnyCase) {
  ScopedTempDir dir;
  for (const char* name : {".kandrelo-Listed.tmp", ".kandrelo-Mixed0.tmp", ".kandrelo-Dead01.tmp"})
    writeFile(dir.file(name), name);
  ReplacementFile held;
  std::string err;
  ASSERT_TRUE(held.create(dir.file("held.bin"), &err)) << err;
  const std::string& temp = held.tempPath();
  const std::string heldName = temp.substr(temp.find_last_of("/\\") + 1);

  const std::vector<std::string> spare = {".KANDRELO-LISTED.TMP", ".kandrelo-mIXED0.tmp",
                                          ".kandrelo-Dead02.tmp"};
  EXPECT_EQ(removeAbandonedTemps(dir.path(), spare), 1);
  EXPECT_EQ(listDir(dir.path()),
            (std::set<std::string>{".kandrelo-Listed.tmp", ".kandrelo-Mixed0.tmp", heldName}));
}

// Files made while another run's clean-up goes through their folder again and again
// are all this run's: none is taken in the moment before it is locked, which Wine
// (for one) would not tell from the file's state.
TEST(ReplacementFileWin32Test, FilesMadeBesideACleanUpAreNeverTaken) {
  ScopedTempDir dir;
  std::atomic<bool> done{false};
  std::atomic<int> removed{0};
  std::thread cleanUp([&] {
    while (!done) removed += removeAbandonedTemps(dir.path());
  });
  for (int i = 0; i < 300; ++i) {
    ReplacementFile file;
    std::string err;
    std::string name = "f";  // not "f" + ...: g++ 12 warns of an overlap that is not there
    name += std::to_string(i);
    const std::string target = dir.file(name);
    bool made = file.create(target, &err) && file.write("made", 4, &err) && file.finish(&err) &&
                file.commit(&err);
    if (!made) {
      done = true;
      cleanUp.join();
      FAIL() << "file " << i << ": " << err;
    }
  }
  done = true;
  cleanUp.join();
  EXPECT_EQ(removed.load(), 0);
  EXPECT_EQ(listDir(dir.path()).size(), 300u);
}

TEST(ReplacementFileWin32Test, CommitReplacesAndAnUncommittedFileLeavesNoTrace) {
  ScopedTempDir dir;
  const std::string target = dir.file("target");
  writeFile(target, "previous");
  replaceWith(target, "new content");
  EXPECT_EQ(readFile(target), "new content");

  {
    // The scope ends with the file written but never committed; its destructor has to remove the
    // temporary file before the directory is listed again below.
    ReplacementFile file;
    std::string err;
    ASSERT_TRUE(file.create(target, &err)) << err;
    ASSERT_TRUE(file.write("partial", 7, &err)) << err;
    std::set<std::string> names = listDir(dir.path());
    ASSERT_EQ(names.size(), 2u);
    const std::string temp = *names.begin();  // "." sorts before "t"
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(temp.rfind(".kandrelo-", 0), 0u) << temp;
    EXPECT_EQ(temp.size(), std::string(".kandrelo-XXXXXX.tmp").size()) << temp;
  }
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"target"});
  EXPECT_EQ(readFile(target), "new content");
}

TEST(ReplacementFileWin32Test, TemporaryFileGoesBesideATargetNamedWithBackslashes) {
  ScopedTempDir dir;
  fs::create_directory(dir.file("sub"));
  ReplacementFile file;
  std::string err;
  // The last separator is a backslash after a path that may hold other separators. Were it not
  // recognised, the temporary file would not land in sub, and the two listings would show it.
  ASSERT_TRUE(file.create(dir.path() + "\\sub\\t.bin", &err)) << err;
  EXPECT_EQ(listDir(dir.file("sub")).size(), 1u);
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"sub"});
}

TEST(ReplacementFileWin32Test, FailuresSayWhyAsOnLinux) {
  ScopedTempDir dir;
  ReplacementFile file;
  std::string err;
  EXPECT_FALSE(file.create(dir.file("absent/x"), &err));
  EXPECT_EQ(err, "No such file or directory");
  // A trailing slash names a directory, so create refuses it even though nothing called "name"
  // exists.
  EXPECT_FALSE(file.create(dir.file("name/"), &err));
  EXPECT_EQ(err, "Is a directory");

  fs::create_directory(dir.file("dir"));
  {
    // Creating and finishing over a directory both succeed, since the temporary file only sits
    // beside it. The clash shows at commit, and the listing after this scope checks that the
    // failed commit left no temporary file.
    ReplacementFile over;
    ASSERT_TRUE(over.create(dir.file("dir"), &err)) << err;
    ASSERT_TRUE(over.finish(&err)) << err;
    EXPECT_FALSE(over.commit(&err));
    EXPECT_EQ(err, "Is a directory");
  }
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"dir"});
}

TEST(FsWin32Test, NamesPastMaxPathAndNonAsciiNamesWork) {
  ScopedTempDir dir;
  // Two elements of 200 characters: the whole path is far past MAX_PATH (260).
  const std::string deep = dir.file(std::string(200, 'd'));
  ASSERT_TRUE(fs::create_directory(fs::u8path(deep)));
  const std::string longName = deep + "/" + std::string(200, 'f');
  replaceWith(longName, "far away");
  EXPECT_EQ(queryPath(longName), PathState::kPresent);
  EXPECT_EQ(readThrough(longName), "far away");
  std::string err;
  EXPECT_TRUE(removeFile(longName, &err)) << err;
  EXPECT_EQ(queryPath(longName), PathState::kMissing);

  // UTF-8 in, the same characters in the UTF-16 name on disk.
  const std::string name = "gr\xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80.txt";
  // The last character before the extension takes four bytes in UTF-8 and a surrogate pair in
  // UTF-16. The wide-character lookup below is needed because writing and reading through the
  // service alone would also agree on a wrongly converted name.
  replaceWith(dir.file(name), "unicode");
  EXPECT_TRUE(
      fs::exists(fs::path(dir.path()) / fs::path(L"gr\u00fc\u00df \u65e5\u672c \U0001F600.txt")));
  EXPECT_EQ(readThrough(dir.file(name)), "unicode");
}

TEST(FsWin32Test, QueryPathTellsMissingFromPresentFromUnknown) {
  ScopedTempDir dir;
  writeFile(dir.file("file"), "x");
  fs::create_directory(dir.file("dir"));
  struct Case {
    std::string path;
    PathState state;
  };
  const Case cases[] = {
      {dir.file("absent"), PathState::kMissing},
      {dir.file("absent/child"), PathState::kMissing},
      {dir.file("absent\\deeper\\child"), PathState::kMissing},
      {dir.file("file"), PathState::kPresent},
      {dir.file("dir"), PathState::kPresent},
      {dir.path(), PathState::kPresent},
      // A path through a plain file cannot be told to be absent.
      {dir.file("file/child"), PathState::kUnknown},
  };
  for (const Case& c : cases) {
    // Prints the path without the temporary directory; for the directory itself that leaves an
    // empty string.
    EXPECT_EQ(queryPath(c.path), c.state) << c.path.substr(dir.path().size());
  }
}

TEST(FsWin32Test, RemoveAndReadSayWhyNotAsOnLinux) {
  ScopedTempDir dir;
  std::string err;
  EXPECT_FALSE(removeFile(dir.file("absent"), &err));
  EXPECT_EQ(err, "No such file or directory");
  fs::create_directory(dir.file("dir"));
  EXPECT_FALSE(removeFile(dir.file("dir"), &err));
  EXPECT_EQ(err, "Is a directory");
  EXPECT_TRUE(fs::is_directory(dir.file("dir")));

  EXPECT_EQ(readThrough(dir.file("absent")), "open failed: No such file or directory");
  // A directory opens without error and fails only at the first read, as it does on Linux, hence
  // the other prefix.
  EXPECT_EQ(readThrough(dir.file("dir")), "read failed: Is a directory");
  writeFile(dir.file("f"), "hello world");
  EXPECT_EQ(readThrough(dir.file("f")), "hello world");
}

TEST(FsWin32Test, CommitOverALinkReplacesTheLinkNotItsTarget) {
  ScopedTempDir dir;
  writeFile(dir.file("real.txt"), "the link's target");
  std::error_code ec;
  // The link's target is relative, so it is resolved from the directory that holds the link.
  fs::create_symlink("real.txt", dir.file("link.txt"), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  replaceWith(dir.file("link.txt"), "downloaded");
  // symlink_status looks at the name itself, where status would follow a link and never report
  // one.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir.file("link.txt"))));
  EXPECT_EQ(readFile(dir.file("link.txt")), "downloaded");
  EXPECT_EQ(readFile(dir.file("real.txt")), "the link's target");
}

// A run in session 0 (a service, a task that runs whether a user is logged on or
// not) goes on when some user logs off; in a user's session the logoff is of that
// session, and ends the run as a close does. Windows itself sends no logoff here.
TEST(ConsoleEventTest, ALogoffEndsOnlyARunInTheSessionOfTheUserWhoLogsOff) {
  // The session is passed in as a plain number, so every pairing can be tried from whatever
  // session the test runs in. Event 7 is none of the named console events, and is left to Windows.
  struct Case {
    DWORD event;
    DWORD session;
    ConsoleEventAction action;
  };
  const Case cases[] = {
      {CTRL_LOGOFF_EVENT, 0, ConsoleEventAction::kGoOn},
      {CTRL_LOGOFF_EVENT, 1, ConsoleEventAction::kEndRun},
      {CTRL_LOGOFF_EVENT, 3, ConsoleEventAction::kEndRun},
      {CTRL_C_EVENT, 0, ConsoleEventAction::kEndRun},
      {CTRL_BREAK_EVENT, 1, ConsoleEventAction::kEndRun},
      {CTRL_CLOSE_EVENT, 0, ConsoleEventAction::kEndRun},
      {CTRL_SHUTDOWN_EVENT, 0, ConsoleEventAction::kEndRun},
      {CTRL_SHUTDOWN_EVENT, 2, ConsoleEventAction::kEndRun},
      {7, 1, ConsoleEventAction::kLeaveToWindows},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(consoleEventAction(c.event, c.session), c.action)
        << "event " << c.event << " in session " << c.session;
  }
}

}  // namespace
