#include "os/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "os/pending_temps.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// Sets the file-creation mask for the lifetime of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// The process's file-creation mask, read without changing it for long.
mode_t currentUmask() {
  mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

class ReplacementFileTest : public testing::Test {
 protected:
  // Creates, fills and closes a replacement for target; the caller commits or not.
  void prepare(ReplacementFile* file, const std::string& target, const std::string& content) {
    std::string err;
    ASSERT_TRUE(file->create(target, &err)) << err;
    ASSERT_TRUE(file->isOpen());
    ASSERT_TRUE(file->write(content.data(), content.size(), &err)) << err;
    ASSERT_TRUE(file->finish(&err)) << err;
    EXPECT_FALSE(file->isOpen());
  }

  ScopedTempDir dir_;
};

TEST_F(ReplacementFileTest, CommitReplacesTheTarget) {
  const std::string target = dir_.file("data.bin");
  writeFile(target, "old content that is longer than the new one");
  ReplacementFile file;
  prepare(&file, target, std::string("new\0content", 11));
  // Until the commit the target is untouched.
  EXPECT_EQ(readFile(target), "old content that is longer than the new one");
  std::string err;
  ASSERT_TRUE(file.commit(&err)) << err;
  EXPECT_EQ(readFile(target), std::string("new\0content", 11));
  EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{"data.bin"});
}

TEST_F(ReplacementFileTest, CommitCreatesAMissingTargetAndWritesInPieces) {
  const std::string target = dir_.file("fresh");
  ReplacementFile file;
  std::string err;
  ASSERT_TRUE(file.create(target, &err)) << err;
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    std::string piece = std::to_string(i) + ",";
    ASSERT_TRUE(file.write(piece.data(), piece.size(), &err)) << err;
    expected += piece;
  }
  ASSERT_TRUE(file.finish(&err)) << err;
  ASSERT_TRUE(file.commit(&err)) << err;
  EXPECT_EQ(readFile(target), expected);
}

TEST_F(ReplacementFileTest, UncommittedFileLeavesTheTargetAsItWas) {
  const std::string target = dir_.file("kept.iso");
  const std::string previous = std::string("previous\r\n\0bytes\xff", 17);
  writeFile(target, previous);
  {
    // Dropped while still open, as when the body breaks off.
    ReplacementFile file;
    std::string err;
    ASSERT_TRUE(file.create(target, &err)) << err;
    ASSERT_TRUE(file.write("partial", 7, &err)) << err;
    EXPECT_EQ(listDir(dir_.path()).size(), 2u) << "the temporary file sits beside the target";
  }
  EXPECT_EQ(readFile(target), previous);
  EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{"kept.iso"});
  {
    // Dropped after the close, as when the close reports an error.
    ReplacementFile file;
    prepare(&file, target, "complete but not wanted");
  }
  EXPECT_EQ(readFile(target), previous);
  EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{"kept.iso"});
}

TEST_F(ReplacementFileTest, TemporaryFileIsHiddenBesideTheTarget) {
  fs::create_directory(dir_.file("sub"));
  ReplacementFile file;
  std::string err;
  ASSERT_TRUE(file.create(dir_.file("sub/name.txt"), &err)) << err;
  std::set<std::string> names = listDir(dir_.file("sub"));
  ASSERT_EQ(names.size(), 1u);
  const std::string temp = *names.begin();
  EXPECT_EQ(temp.rfind(".kandrelo-", 0), 0u) << temp;
  EXPECT_EQ(temp.substr(temp.size() - 4), ".tmp") << temp;
  EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{"sub"});
}

TEST_F(ReplacementFileTest, CommittedFileModeFollowsTheUmask) {
  const mode_t masks[] = {022, 077, 0, 027};
  for (mode_t mask : masks) {
    const std::string target = dir_.file("mode-" + std::to_string(mask));
    {
      ScopedUmask umask(mask);
      ReplacementFile file;
      prepare(&file, target, "x");
      std::string err;
      ASSERT_TRUE(file.commit(&err)) << err;
    }
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << "umask " << std::oct << mask;
  }
}

TEST_F(ReplacementFileTest, CreateInAMissingDirectoryFails) {
  ReplacementFile file;
  std::string err;
  EXPECT_FALSE(file.create(dir_.file("missing/name.txt"), &err));
  EXPECT_EQ(err, "No such file or directory");
  EXPECT_FALSE(file.isOpen());
}

TEST_F(ReplacementFileTest, CreateForANameEndingInSlashFails) {
  ReplacementFile file;
  std::string err;
  EXPECT_FALSE(file.create(dir_.path() + "/", &err));
  EXPECT_NE(err, "");
  EXPECT_FALSE(file.isOpen());
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

TEST_F(ReplacementFileTest, CommitOverADirectoryFailsAndLeavesNoTemporaryFile) {
  const std::string target = dir_.file("adir");
  fs::create_directory(target);
  writeFile(target + "/inside", "inside");
  {
    ReplacementFile file;
    prepare(&file, target, "content");
    std::string err;
    EXPECT_FALSE(file.commit(&err));
    EXPECT_EQ(err, "Is a directory");
  }
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(readFile(target + "/inside"), "inside");
  EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{"adir"});
}

TEST_F(ReplacementFileTest, CommitOverASymlinkReplacesTheLinkNotItsTarget) {
  const std::string real = dir_.file("real.txt");
  const std::string link = dir_.file("link.txt");
  writeFile(real, "the link's target");
  fs::create_symlink("real.txt", link);
  ReplacementFile file;
  prepare(&file, link, "downloaded");
  std::string err;
  ASSERT_TRUE(file.commit(&err)) << err;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
  EXPECT_EQ(readFile(link), "downloaded");
  EXPECT_EQ(readFile(real), "the link's target");
}

// An interrupted run must not leave a temporary file behind, nor remove a file it
// has already committed; it ends with the conventional status 128+signal. The
// signal is raised in a child, since the handler ends the process.
TEST_F(ReplacementFileTest, InterruptRemovesAPendingTemporaryFile) {
  struct Case {
    int sig;
    bool commitFirst;
  };
  const Case cases[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGTERM, true}};
  for (const Case& c : cases) {
    ScopedTempDir dir;
    const std::string target = dir.file("target");
    writeFile(target, "previous");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      installInterruptCleanup();
      ReplacementFile file;
      std::string err;
      if (!file.create(target, &err) || !file.write("new", 3, &err)) ::_exit(100);
      if (c.commitFirst && (!file.finish(&err) || !file.commit(&err))) ::_exit(101);
      ::raise(c.sig);
      ::_exit(102);  // the handler did not end the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << c.sig << " killed the process outright";
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.sig);
    EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"target"}) << "signal " << c.sig;
    EXPECT_EQ(readFile(target), c.commitFirst ? "new" : "previous") << "signal " << c.sig;
  }
}

// A list fetched again unchanged is left as it is: what a commit would leave (the
// same bytes, mode and owner, one name for the file) is kept, with the time of the
// fetch; anything else is replaced as ever.
TEST_F(ReplacementFileTest, KeepsATargetACommitWouldLeaveAsItIs) {
  struct Case {
    const char* what;
    std::string content;  // fetched; the target holds "same bytes"
    const char* shape;    // "plain", "link" (a symlink to such a file), "linked", "0600", "none"
    bool kept;
  };
  const Case cases[] = {
      {"the same bytes", "same bytes", "plain", true},
      {"other bytes, the same size", "same bytez", "plain", false},
      {"more bytes", "same bytes and more", "plain", false},
      {"no target", "same bytes", "none", false},
      {"a symlink to the same bytes", "same bytes", "link", false},
      {"a second name for the target", "same bytes", "linked", false},
      {"another mode", "same bytes", "0600", false},
  };
  for (const Case& c : cases) {
    ScopedTempDir dir;
    const std::string target = dir.file("list");
    const std::string shape = c.shape;
    if (shape == "link") {
      writeFile(dir.file("real"), "same bytes");
      fs::create_symlink("real", target);
    } else if (shape != "none") {
      writeFile(target, "same bytes");
      ::chmod(target.c_str(), shape == "0600" ? 0600 : 0666 & ~currentUmask());
      if (shape == "linked") fs::create_hard_link(target, dir.file("other"));
    }
    struct stat before = {};
    ::lstat(target.c_str(), &before);
    const struct timespec old = {1000000000, 0};
    const struct timespec times[2] = {old, old};
    if (shape != "none") ::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);

    ReplacementFile file;
    prepare(&file, target, c.content);
    EXPECT_EQ(file.keepSameTarget(), c.kept) << c.what;
    struct stat after = {};
    ::lstat(target.c_str(), &after);
    if (c.kept) {
      EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
      EXPECT_GT(after.st_mtim.tv_sec, old.tv_sec) << c.what << ": the time of the fetch";
      EXPECT_EQ(readFile(target), "same bytes") << c.what;
    } else {
      EXPECT_EQ(after.st_mtim.tv_sec, shape == "none" ? 0 : old.tv_sec) << c.what;
      std::string err;
      ASSERT_TRUE(file.commit(&err)) << c.what << ": " << err;
      EXPECT_EQ(readFile(target), c.content) << c.what;
    }
    for (const std::string& name : listDir(dir.path())) {
      EXPECT_FALSE(isTempFileName(name)) << c.what << ": " << name << " stayed";
    }
  }
}

// The temporary file a live process is making, in this process or another, stays;
// one whose maker died goes, and nothing that only looks like one is touched.
TEST(RemoveAbandonedTempsTest, RemovesOnlyWhatNoLiveProcessHolds) {
  ScopedTempDir dir;
  const std::string sub = dir.file("sub");
  fs::create_directory(sub);
  const std::set<std::string> lookalikes = {".kandrelo-ABC.tmp",         ".kandrelo-ABCDEFG.tmp",
                                            ".kandrelo-ABC-EF.tmp",      "kandrelo-ABCDEF.tmp",
                                            ".kandrelo-ABCDEF.tmp.part", "data.bin"};
  for (const std::string& name : lookalikes) writeFile(dir.file(name), "keep");
  writeFile(dir.file(".kandrelo-Dead01.tmp"), "left by a power cut");
  writeFile(sub + "/.kandrelo-Dead02.tmp", "left by a kill");
  fs::create_directory(dir.file(".kandrelo-Adir00.tmp"));
  fs::create_symlink("data.bin", dir.file(".kandrelo-Link00.tmp"));

  // Made here and finished, not yet committed: still held.
  ReplacementFile mine;
  std::string err;
  ASSERT_TRUE(mine.create(dir.file("mine.bin"), &err)) << err;
  ASSERT_TRUE(mine.write("mine", 4, &err)) << err;
  ASSERT_TRUE(mine.finish(&err)) << err;

  // Made by another process that is still alive, then killed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ReplacementFile theirs;
    std::string why;
    if (!theirs.create(sub + "/theirs.bin", &why)) ::_exit(100);
    if (::write(ready[1], "x", 1) != 1) ::_exit(101);
    for (;;) ::pause();
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const std::set<std::string> before = listDir(sub);

  EXPECT_EQ(removeAbandonedTemps(dir.path()), 1);
  EXPECT_EQ(removeAbandonedTemps(sub), 1);
  std::set<std::string> left = listDir(dir.path());
  std::set<std::string> kept = lookalikes;
  kept.insert({"sub", ".kandrelo-Adir00.tmp", ".kandrelo-Link00.tmp"});
  for (const std::string& name : kept) EXPECT_EQ(left.erase(name), 1u) << name << " went";
  ASSERT_EQ(left.size(), 1u) << "the dead file stayed or the live one went";
  EXPECT_TRUE(isTempFileName(*left.begin())) << *left.begin();
  std::set<std::string> held = before;
  held.erase(".kandrelo-Dead02.tmp");
  EXPECT_EQ(listDir(sub), held);
  ASSERT_EQ(held.size(), 1u);

  ::kill(child, SIGKILL);
  int status;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(removeAbandonedTemps(sub), 1);
  EXPECT_EQ(listDir(sub), std::set<std::string>{});

  // The file held here all along is put in place as ever.
  ASSERT_TRUE(mine.commit(&err)) << err;
  EXPECT_EQ(readFile(dir.file("mine.bin")), "mine");
  EXPECT_EQ(removeAbandonedTemps(dir.path()), 0);
  EXPECT_EQ(removeAbandonedTemps(dir.file("absent")), 0);
}

// A file the checksum list names stays, though it has the form of ours and no one
// holds it, and so does any other name of that file; the list's names shelter only
// the files they lead to in their own folder.
TEST(RemoveAbandonedTempsTest, LeavesTheFilesTheListNames) {
  ScopedTempDir dir;
  const std::string sub = dir.file("sub");
  fs::create_directory(sub);
  for (const char* name : {".kandrelo-Listed.tmp", ".kandrelo-Dead01.tmp", ".kandrelo-Dead02.tmp"})
    writeFile(dir.file(name), name);
  writeFile(sub + "/.kandrelo-Listed.tmp", "in another folder");
  // A second name of a listed file, as a file system that folds case gives one.
  fs::create_hard_link(dir.file(".kandrelo-Listed.tmp"), dir.file(".kandrelo-Alias0.tmp"));
  ReplacementFile held;
  std::string err;
  ASSERT_TRUE(held.create(dir.file("held.bin"), &err)) << err;
  const std::string heldName = fs::path(held.tempPath()).filename().string();
  // Another spelling of a dead run's file: the same file only where the file
  // system folds case (macOS's does by default).
  const bool foldsCase = queryPath(dir.file(".kandrelo-dead02.tmp")) == PathState::kPresent;

  const std::vector<std::string> spare = {".kandrelo-Absent.tmp", ".kandrelo-Listed.tmp",
                                          ".kandrelo-dead02.tmp"};
  EXPECT_EQ(removeAbandonedTemps(dir.path(), spare), foldsCase ? 1 : 2);
  std::set<std::string> kept = {".kandrelo-Alias0.tmp", ".kandrelo-Listed.tmp", heldName, "sub"};
  if (foldsCase) kept.insert(".kandrelo-Dead02.tmp");
  EXPECT_EQ(listDir(dir.path()), kept);
  EXPECT_EQ(readFile(dir.file(".kandrelo-Listed.tmp")), ".kandrelo-Listed.tmp");
  EXPECT_EQ(removeAbandonedTemps(sub, {}), 1);
  EXPECT_EQ(listDir(sub), std::set<std::string>{});
}

TEST(SyncDirectoryTest, SyncsAFolderOrExplainsWhyNot) {
  ScopedTempDir dir;
  std::string err;
  EXPECT_TRUE(syncDirectory(dir.path(), &err)) << err;
  EXPECT_TRUE(syncDirectory("", &err)) << err;
  EXPECT_FALSE(syncDirectory(dir.file("absent"), &err));
  EXPECT_EQ(err, "No such file or directory");
  writeFile(dir.file("plain"), "x");
  EXPECT_FALSE(syncDirectory(dir.file("plain"), &err));
  EXPECT_EQ(err, "Not a directory");
}

TEST(QueryPathTest, TellsMissingFromPresentFromUnknown) {
  ScopedTempDir dir;
  writeFile(dir.file("file"), "x");
  fs::create_directory(dir.file("dir"));
  fs::create_symlink("nowhere", dir.file("dangling"));
  struct Case {
    std::string path;
    PathState state;
  };
  const Case cases[] = {
      {dir.file("absent"), PathState::kMissing},
      {dir.file("absent/child"), PathState::kMissing},
      {dir.file("dangling"), PathState::kMissing},
      {dir.file("file"), PathState::kPresent},
      {dir.file("dir"), PathState::kPresent},
      {dir.path(), PathState::kPresent},
      // A path through a plain file cannot be told to be absent.
      {dir.file("file/child"), PathState::kUnknown},
      {dir.file(std::string(300, 'n')), PathState::kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(queryPath(c.path), c.state) << c.path.substr(dir.path().size());
  }
}

TEST(IdentifyUnsharedFileTest, KnowsOnlyAPlainFileWithOneName) {
  ScopedTempDir dir;
  writeFile(dir.file("plain"), "x");
  writeFile(dir.file("linked"), "y");
  fs::create_hard_link(dir.file("linked"), dir.file("second name"));
  fs::create_symlink("plain", dir.file("symlink"));
  fs::create_directory(dir.file("dir"));
  struct Case {
    const char* name;
    bool known;
  };
  const Case cases[] = {
      {"plain", true},    {"linked", false}, {"second name", false},
      {"symlink", false}, {"dir", false},    {"absent", false},
  };
  for (const Case& c : cases) {
    FileIdentity id = identifyUnsharedFile(dir.file(c.name));
    EXPECT_EQ(id.known, c.known) << c.name;
    if (c.known) {
      EXPECT_EQ(id, identifyPath(dir.file(c.name))) << c.name;
    }
  }
}

TEST(RemoveFileTest, RemovesAFileOrExplainsWhyNot) {
  ScopedTempDir dir;
  writeFile(dir.file("file"), "x");
  std::string err;
  EXPECT_TRUE(removeFile(dir.file("file"), &err)) << err;
  EXPECT_EQ(queryPath(dir.file("file")), PathState::kMissing);

  EXPECT_FALSE(removeFile(dir.file("file"), &err));
  EXPECT_EQ(err, "No such file or directory");

  fs::create_directory(dir.file("dir"));
  err.clear();
  EXPECT_FALSE(removeFile(dir.file("dir"), &err));
  EXPECT_EQ(err, "Is a directory");
  EXPECT_TRUE(fs::is_directory(dir.file("dir")));
}

TEST(InputFileTest, ReadsToTheEndAndReportsOpenFailures) {
  ScopedTempDir dir;
  writeFile(dir.file("f"), "hello world");
  InputFile file;
  std::string err;
  ASSERT_TRUE(file.open(dir.file("f"), &err)) << err;
  char buffer[4];
  std::string content;
  for (long n; (n = file.read(buffer, sizeof buffer, &err)) != 0;) {
    ASSERT_GT(n, 0) << err;
    content.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(content, "hello world");

  InputFile missing;
  EXPECT_FALSE(missing.open(dir.file("absent"), &err));
  EXPECT_EQ(err, "No such file or directory");
}

// An open file handed on is read where it went, from where it had got to, and the
// one it left is closed: a file held for later is closed once, by its last owner.
TEST(InputFileTest, AMovedFileReadsOnWhereItWent) {
  ScopedTempDir dir;
  writeFile(dir.file("f"), "hello world");
  writeFile(dir.file("g"), "other");
  InputFile file;
  std::string err;
  ASSERT_TRUE(file.open(dir.file("f"), &err)) << err;
  char buffer[6];
  ASSERT_EQ(file.read(buffer, 6, &err), 6);
  FileIdentity opened = file.identity();

  InputFile moved(std::move(file));
  EXPECT_FALSE(file.isOpen());
  ASSERT_TRUE(moved.isOpen());
  EXPECT_EQ(moved.identity(), opened);
  ASSERT_EQ(moved.read(buffer, 6, &err), 5);
  EXPECT_EQ(std::string(buffer, 5), "world");

  // Assigned over an open file, which is closed for it.
  InputFile other;
  ASSERT_TRUE(other.open(dir.file("g"), &err)) << err;
  other = std::move(moved);
  EXPECT_FALSE(moved.isOpen());
  EXPECT_EQ(other.identity(), opened);
  EXPECT_EQ(other.read(buffer, 6, &err), 0);
}

// Times far from now (far before 1970, past 2262) are a file's like any other: each
// tells the file apart from the same file at another time, a nanosecond off
// included. Nanoseconds since 1970 would not fit 64 bits for them, which the
// sanitizer build reports.
TEST(FileIdentityTest, TimesFarFromNowTellVersionsApart) {
  ScopedTempDir dir;
  const std::string path = dir.file("f");
  writeFile(path, "content");
  // Where a time does not fit (a 32-bit time_t) or the file system cannot hold it
  // (ext4 keeps 1901 to 2446), it is left out.
  auto setTime = [&](int64_t seconds, long nanoseconds) {
    struct timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                                {static_cast<time_t>(seconds), nanoseconds}};
    struct stat st;
    return static_cast<int64_t>(times[1].tv_sec) == seconds &&
           ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 && ::stat(path.c_str(), &st) == 0 &&
           st.st_mtime == times[1].tv_sec;
  };
  int tried = 0;
  for (int64_t seconds : {int64_t{-20000000000}, int64_t{-1}, int64_t{10000000000}}) {
    if (!setTime(seconds, 999999999)) continue;
    ++tried;
    FileIdentity at = identifyPath(path);
    ASSERT_TRUE(at.known);
    EXPECT_EQ(identifyPath(path), at);
    ASSERT_TRUE(setTime(seconds, 999999998));
    EXPECT_NE(identifyPath(path), at) << "at " << seconds << " s";
  }
  EXPECT_GT(tried, 0);
}

}  // namespace
