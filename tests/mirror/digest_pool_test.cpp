#include "mirror/digest_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "digest/md5.h"
#include "test_util.h"

namespace {

struct KnownAnswer {
  std::string message;
  std::string digest;
};

// The test suite of RFC 1321, appendix A.5.
const KnownAnswer kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

class CalculateMD5Test : public testing::Test {
 protected:
  ScopedTempDir dir_;
};

TEST_F(CalculateMD5Test, MatchesTheRfc1321TestSuite) {
  for (const KnownAnswer& answer : kRfc1321) {
    std::string path = dir_.file("message");
    writeFile(path, answer.message);
    std::string digest, err;
    ASSERT_TRUE(calculateMD5(path, &digest, &err)) << err;
    EXPECT_EQ(digest, answer.digest) << "message \"" << answer.message << "\"";
  }
}

TEST(Md5Test, GivesTheSameDigestHoweverTheInputIsCut) {
  for (const KnownAnswer& answer : kRfc1321) {
    for (size_t piece : {1u, 3u, 63u, 64u, 65u}) {
      Md5 md5;
      for (size_t i = 0; i < answer.message.size(); i += piece) {
        md5.update(answer.message.data() + i, std::min(piece, answer.message.size() - i));
      }
      std::array<unsigned char, 16> digest{};
      std::string err;
      ASSERT_TRUE(md5.finish(&digest, &err)) << err;
      EXPECT_EQ(hexBytes(digest), answer.digest)
          << "message \"" << answer.message << "\" in pieces of " << piece;
    }
  }
}

// A file several times the size of one read: every read, the last partial one
// included, must reach the digest once and in order.
TEST_F(CalculateMD5Test, DigestsFilesLargerThanOneRead) {
  std::string million(1000000, 'a');
  writeFile(dir_.file("million"), million);
  std::string digest, err;
  ASSERT_TRUE(calculateMD5(dir_.file("million"), &digest, &err)) << err;
  EXPECT_EQ(digest, "7707d6ae4e027c70eea2a935c2296f21");

  std::mt19937 engine(1321);
  std::string noise(3 * 256 * 1024 + 4097, '\0');
  for (char& c : noise) c = static_cast<char>(engine());
  writeFile(dir_.file("noise"), noise);
  Md5 md5;
  for (size_t i = 0; i < noise.size(); i += 1000) {
    md5.update(noise.data() + i, std::min<size_t>(1000, noise.size() - i));
  }
  std::array<unsigned char, 16> bytes{};
  ASSERT_TRUE(md5.finish(&bytes, &err)) << err;
  ASSERT_TRUE(calculateMD5(dir_.file("noise"), &digest, &err)) << err;
  EXPECT_EQ(digest, hexBytes(bytes));
}

TEST_F(CalculateMD5Test, ReportsAMissingFile) {
  std::string digest, err;
  EXPECT_FALSE(calculateMD5(dir_.file("absent"), &digest, &err));
  EXPECT_EQ(err, "[!] ERROR: Could not open file: No such file or directory");
}

TEST_F(CalculateMD5Test, ReportsADirectoryAsAReadFailure) {
  std::string digest, err;
  EXPECT_FALSE(calculateMD5(dir_.path(), &digest, &err));
  EXPECT_EQ(err.rfind("[!] ERROR: Could not calculate MD5: ", 0), 0u) << err;
  EXPECT_GT(err.size(), std::string("[!] ERROR: Could not calculate MD5: ").size()) << err;
}

// A read short of what was asked that brings the file to the size its open gave
// ends it, with no further read; a file that has grown since its open, or shrunk,
// reads on to its real end.
TEST_F(CalculateMD5Test, PieceReaderEndsAtTheSizeTheOpenGave) {
  struct Case {
    const char* what;
    std::string atOpen;
    std::string beforeRead;  // the file's content by the first read, "" if unchanged
    std::string read;        // what the reader gives before its end
  } cases[] = {
      {"unchanged", "0123456789", "", "0123456789"},
      {"grown since the open", "0123456789", "0123456789abc", "0123456789abc"},
      {"shrunk since the open", "0123456789", "01234", "01234"},
      {"empty", "", "", ""},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.file(std::string(c.what) + ".bin");
    writeFile(path, c.atOpen);
    InputFile file;
    std::string err;
    ASSERT_TRUE(file.open(path, &err)) << err;
    PieceReader reader(file, file.identity());
    if (!c.beforeRead.empty()) writeFile(path, c.beforeRead);
    std::string got;
    char buffer[64];
    long n;
    while ((n = reader.next(buffer, sizeof buffer, &err)) > 0) got.append(buffer, n);
    EXPECT_EQ(n, 0) << c.what << ": " << err;
    EXPECT_EQ(got, c.read) << c.what;
    // Written after the end was found: the reader does not look again.
    if (c.beforeRead.empty() && !c.atOpen.empty()) {
      writeFile(path, c.atOpen + "later");
      EXPECT_EQ(reader.next(buffer, sizeof buffer, &err), 0) << c.what;
    }
  }
}

// Many digests asked for together, of files small and large and one missing:
// each result is that of its own file, whatever order they are taken in, and
// nothing starts before the flush.
TEST(DigestPoolTest, DeferredDigestsAreEachOfTheirOwnFile) {
  ScopedTempDir dir;
  std::mt19937 engine(7);
  std::vector<std::string> paths;
  for (int i = 0; i < 70; ++i) {
    // Small files and larger ones; first a file large enough to go on alone once
    // the small ones beside it are done, and last one left alone at the end; in
    // between, large files side by side, which go on to threads of their own.
    size_t size = i == 0               ? 2 * 1024 * 1024 + 1
                  : i == 69            ? 3 * 1024 * 1024 + 5
                  : i >= 30 && i <= 32 ? 9 * 1024 * 1024 + static_cast<size_t>(i)
                  : i % 10 == 3        ? 600 * 1024 + i
                                       : static_cast<size_t>(engine() % 3000);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(engine());
    std::string name = "f";  // not "f" + ...: g++ 12 warns of an overlap that is not there
    name += std::to_string(i);
    paths.push_back(dir.file(name));
    writeFile(paths.back(), data);
  }
  paths.push_back(dir.file("absent"));

  // Three or eight threads take every file in lanes, and give large files on to
  // each other; twelve leave four that take only large files.
  for (unsigned threads : {3u, 8u, 12u}) {
    DigestPool pool(threads);
    std::vector<PendingDigest> pending;
    for (const std::string& path : paths) pending.push_back(pool.defer(path));
    EXPECT_EQ(pending[0].result.wait_for(std::chrono::milliseconds(50)),
              std::future_status::timeout);
    pool.flush();

    for (size_t k = 0; k < pending.size(); ++k) {
      size_t i = (k * 37) % pending.size();  // out of order
      Digest d = pending[i].result.get();
      std::string digest, err;
      bool ok = calculateMD5(paths[i], &digest, &err);
      ASSERT_EQ(d.ok, ok) << paths[i] << " with " << threads << " threads";
      if (!ok) {
        EXPECT_EQ(d.err, err);
        continue;
      }
      EXPECT_EQ(d.digest, digest) << paths[i] << " with " << threads << " threads";
      EXPECT_TRUE(d.identity.known);
      EXPECT_EQ(d.identity, identifyPath(paths[i]));
      EXPECT_EQ(pending[i].progress->done.load(), pending[i].progress->total.load());
    }
  }
}

// A file opened before its digest was asked for is the one digested, and its
// identity the one given: the path is not opened again (here it names no file).
// Where the open file is not open, the path is.
TEST(DigestPoolTest, AFileOpenedAheadIsTheOneDigested) {
  ScopedTempDir dir;
  const std::string large(700 * 1024 + 3, 'x');  // more than one read in a lane
  writeFile(dir.file("small"), "abc");
  writeFile(dir.file("large"), large);
  DigestPool pool(2);
  std::vector<PendingDigest> pending;
  std::vector<FileIdentity> identities;
  for (const char* name : {"small", "large"}) {
    InputFile file;
    std::string err;
    ASSERT_TRUE(file.open(dir.file(name), &err)) << err;
    identities.push_back(file.identity());
    pending.push_back(pool.defer(dir.file("gone"), std::move(file)));
  }
  pending.push_back(pool.defer(dir.file("small"), InputFile()));
  pool.flush();

  std::string largeDigest, err;
  ASSERT_TRUE(calculateMD5(dir.file("large"), &largeDigest, &err)) << err;
  const std::string expected[] = {"900150983cd24fb0d6963f7d28e17f72", largeDigest,
                                  "900150983cd24fb0d6963f7d28e17f72"};
  for (size_t i = 0; i < pending.size(); ++i) {
    Digest d = pending[i].result.get();
    ASSERT_TRUE(d.ok) << i << ": " << d.err;
    EXPECT_EQ(d.digest, expected[i]) << i;
    EXPECT_EQ(d.identity, i < 2 ? identities[i] : identifyPath(dir.file("small"))) << i;
  }
}

// The results of small files do not wait for the digest of a large file that the
// same thread took with them: their lines are reported, and fetches past them
// start, while it goes on.
TEST(DigestPoolTest, SmallFilesAreHandedOverWhileALargeOneIsStillDigested) {
  ScopedTempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 7; ++i) {
    std::string name = "small";
    name += std::to_string(i);
    paths.push_back(dir.file(name));
    writeFile(paths.back(), name);
  }
  paths.push_back(dir.file("large"));
  writeFile(paths.back(), "");
  std::filesystem::resize_file(paths.back(), 256u << 20);  // a quarter of a second and more

  DigestPool pool(1);  // one thread, which takes them all
  std::vector<PendingDigest> pending;
  for (const std::string& path : paths) {
    InputFile file;
    std::string err;
    ASSERT_TRUE(file.open(path, &err)) << err;
    pending.push_back(pool.defer(path, std::move(file)));
  }
  pool.flush();

  for (size_t i = 0; i + 1 < pending.size(); ++i) {
    ASSERT_EQ(pending[i].result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  EXPECT_EQ(pending.back().result.wait_for(std::chrono::milliseconds(0)),
            std::future_status::timeout)
      << "the small files' results came only with the large file's";
  Digest large = pending.back().result.get();
  ASSERT_TRUE(large.ok) << large.err;
  std::string digest, err;
  ASSERT_TRUE(calculateMD5(paths.back(), &digest, &err)) << err;
  EXPECT_EQ(large.digest, digest);
}

}  // namespace
