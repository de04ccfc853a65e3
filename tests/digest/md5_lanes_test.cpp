#include "digest/md5_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "digest/lanes_driver.h"
#include "digest/md5.h"
#include "test_util.h"

namespace {

const Md5Path kPaths[] = {Md5Path::kScalar, Md5Path::kSse2, Md5Path::kAvx2, Md5Path::kAvx512};

std::string platformDigest(const std::string& message) {
  Md5 md5;
  md5.update(message.data(), message.size());
  std::array<unsigned char, 16> digest{};
  std::string err;
  EXPECT_TRUE(md5.finish(&digest, &err)) << err;
  return hexBytes(digest);
}

std::string noise(size_t size, std::mt19937* engine) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>((*engine)());
  return s;
}

// The digests digestOnLanes() gives the messages, as text.
std::vector<std::string> hexOnLanes(Md5Lanes* lanes, const std::vector<std::string>& messages,
                                    const std::vector<size_t>& pieces,
                                    LaneEnd end = LaneEnd::kPadInLanes) {
  std::vector<std::string_view> views(messages.begin(), messages.end());
  std::vector<std::string> digests;
  for (const auto& d : digestOnLanes(lanes, views, pieces, end)) digests.push_back(hexBytes(d));
  return digests;
}

class Md5LanesTest : public testing::TestWithParam<Md5Path> {
 protected:
  void SetUp() override {
    if (!md5PathRuns(GetParam())) {
      GTEST_SKIP() << "the " << md5PathName(GetParam()) << " path does not run here";
    }
    ASSERT_EQ(lanes_.path(), GetParam());
  }

  Md5Lanes lanes_{GetParam()};
};

TEST_P(Md5LanesTest, MatchesTheRfc1321TestSuite) {
  // RFC 1321, appendix A.5.
  const std::vector<std::string> messages = {
      "",
      "a",
      "abc",
      "message digest",
      "abcdefghijklmnopqrstuvwxyz",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
  };
  const std::vector<std::string> expected = {
      "d41d8cd98f00b204e9800998ecf8427e", "0cc175b9c0f1b6a831c399e269772661",
      "900150983cd24fb0d6963f7d28e17f72", "f96b697d7cb7938d525a2f31aaf161d0",
      "c3fcd3d76192e4007dfb496cca67e13b", "d174ab98d277d9f5a5611c2c9f419d9f",
      "57edf4a22be3c955ac49da2e2107b67a",
  };
  for (const std::vector<size_t>& pieces :
       {std::vector<size_t>{SIZE_MAX}, std::vector<size_t>{1}, std::vector<size_t>{7, 64, 0}}) {
    EXPECT_EQ(hexOnLanes(&lanes_, messages, pieces), expected) << "first piece size " << pieces[0];
  }
}

// Every way a message ends against the block: the padding fits in its last block or
// needs one more, the message is fed in pieces smaller than, equal to and larger than a
// block, straddling blocks, or whole; padded in the lanes or finished on its own.
TEST_P(Md5LanesTest, AgreesWithThePlatformMd5ForEveryLengthUpTo1100Bytes) {
  std::mt19937 engine(1100);
  std::vector<std::string> messages;
  for (size_t size = 0; size <= 1100; ++size) messages.push_back(noise(size, &engine));
  std::shuffle(messages.begin(), messages.end(), engine);
  std::vector<std::string> expected;
  for (const std::string& m : messages) expected.push_back(platformDigest(m));

  for (const std::vector<size_t>& pieces :
       {std::vector<size_t>{SIZE_MAX}, std::vector<size_t>{1, 63, 64, 65, 0, 200, 130, 7}}) {
    for (LaneEnd end : {LaneEnd::kPadInLanes, LaneEnd::kFinish}) {
      std::vector<std::string> digests = hexOnLanes(&lanes_, messages, pieces, end);
      for (size_t i = 0; i < messages.size(); ++i) {
        ASSERT_EQ(digests[i], expected[i])
            << messages[i].size() << " bytes, pieces of " << pieces[0] << "..."
            << (end == LaneEnd::kFinish ? ", finished" : ", padded in the lanes");
      }
    }
  }
}

// Long messages among short ones: a lane takes several short messages while its
// neighbours are still in the same long one, and the long ones are read in place many
// blocks per call.
TEST_P(Md5LanesTest, AgreesWithThePlatformMd5OnMessagesUpTo4MiB) {
  std::mt19937 engine(4);
  std::uniform_int_distribution<size_t> longSize(0, 4 << 20), shortSize(0, 300);
  std::vector<std::string> messages;
  for (int i = 0; i < 24; ++i) {
    messages.push_back(noise(i % 3 == 0 ? longSize(engine) : shortSize(engine), &engine));
  }
  std::vector<std::string> digests = hexOnLanes(&lanes_, messages, {65536, 1 << 20, 12345});
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(digests[i], platformDigest(messages[i]))
        << "message " << i << ", " << messages[i].size() << " bytes";
  }
}

// A lane with nothing to hash, or less than a block, sits out the calls that advance
// the others, and its message goes on unharmed.
TEST_P(Md5LanesTest, LanesWithoutAWholeBlockAreLeftAsTheyAre) {
  std::mt19937 engine(64);
  const std::string big = noise((1 << 20) + 5, &engine);
  const std::string part = noise(130, &engine);
  const int partLane = lanes_.width() - 1;  // lane 0 when there is one lane only
  if (partLane != 0) lanes_.feed(partLane, part.data(), 30);
  lanes_.feed(0, big.data(), big.size());
  while (lanes_.run()) {
  }
  EXPECT_EQ(hexBytes(lanes_.finish(0)), platformDigest(big));
  if (partLane != 0) {
    lanes_.feed(partLane, part.data() + 30, part.size() - 30);
    EXPECT_EQ(hexBytes(lanes_.finish(partLane)), platformDigest(part));
  }
  for (int lane = 1; lane < partLane; ++lane) {
    EXPECT_EQ(hexBytes(lanes_.finish(lane)), "d41d8cd98f00b204e9800998ecf8427e") << lane;
  }
}

// finish() takes what the lane still holds, and reset() forgets it.
TEST_P(Md5LanesTest, FinishHashesWhatRunHasNotAndResetForgets) {
  std::mt19937 engine(3);
  const std::string m = noise(1000, &engine);
  lanes_.feed(0, m.data(), 10);
  lanes_.feed(0, m.data() + 10, m.size() - 10);  // a block buffered, the rest in place
  EXPECT_EQ(hexBytes(lanes_.finish(0)), platformDigest(m));

  lanes_.feed(0, m.data(), m.size());
  lanes_.reset(0);
  lanes_.feed(0, "abc", 3);
  EXPECT_EQ(hexBytes(lanes_.finish(0)), "900150983cd24fb0d6963f7d28e17f72");
}

// A message moved out of a lane goes on where it was, with what it was fed and not yet
// hashed: here a buffered part-block and bytes read in place, moved while other lanes
// hold messages of their own.
TEST_P(Md5LanesTest, MovedMessageGoesOnInItsNewLane) {
  std::mt19937 engine(9);
  const std::string m = noise(5000, &engine), other = noise(3000, &engine);
  const int last = lanes_.width() - 1;
  for (int lane = 0; lane < lanes_.width(); ++lane) lanes_.feed(lane, other.data(), 1000);
  lanes_.run();
  lanes_.reset(last);
  lanes_.feed(last, m.data(), 10);
  lanes_.feed(last, m.data() + 10, 1990);
  lanes_.run();

  Md5Lanes alone(Md5Path::kScalar);
  alone.feed(0, "abc", 3);  // replaced by the message moved in
  ASSERT_TRUE(alone.needsInput(0));
  lanes_.moveLane(last, &alone, 0);
  EXPECT_EQ(hexBytes(lanes_.finish(last)), "d41d8cd98f00b204e9800998ecf8427e");
  while (!alone.needsInput(0)) alone.run();
  alone.feed(0, m.data() + 2000, m.size() - 2000);
  EXPECT_EQ(hexBytes(alone.finish(0)), platformDigest(m));
  if (last > 0) {
    EXPECT_EQ(hexBytes(lanes_.finish(0)), platformDigest(other.substr(0, 1000)));
  }
}

// A message padded but not yet hashed to its end goes on in the lane it is moved to,
// whose own padding it reads: here one whose padding takes two blocks.
TEST_P(Md5LanesTest, PaddedMessageMovedGoesOnInItsNewLane) {
  std::mt19937 engine(10);
  const std::string m = noise(64 * 3 + 60, &engine);
  const int last = lanes_.width() - 1;
  lanes_.feed(last, m.data(), m.size());
  lanes_.run();
  lanes_.pad(last);
  ASSERT_FALSE(lanes_.padded(last));
  Md5Lanes alone(Md5Path::kScalar);
  lanes_.moveLane(last, &alone, 0);
  while (!alone.padded(0)) alone.run();
  EXPECT_EQ(hexBytes(alone.digest(0)), platformDigest(m));
}

INSTANTIATE_TEST_SUITE_P(Paths, Md5LanesTest, testing::ValuesIn(kPaths),
                         [](const testing::TestParamInfo<Md5Path>& info) {
                           return std::string(md5PathName(info.param));
                         });

TEST(Md5PathTest, EveryPathFallsBackToOneThatRuns) {
  EXPECT_TRUE(md5PathRuns(Md5Path::kScalar));
  for (Md5Path path : kPaths) {
    Md5Path taken = runnableMd5Path(path);
    EXPECT_TRUE(md5PathRuns(taken)) << md5PathName(path);
    EXPECT_LE(static_cast<int>(taken), static_cast<int>(path)) << md5PathName(path);
    EXPECT_EQ(taken == path, md5PathRuns(path)) << md5PathName(path);
    for (Md5Path narrower : kPaths) {
      if (md5PathRuns(path) && narrower < path) {
        EXPECT_TRUE(md5PathRuns(narrower)) << md5PathName(narrower);
      }
    }
    Md5Lanes lanes(path);
    EXPECT_EQ(lanes.path(), taken) << md5PathName(path);
    EXPECT_EQ(lanes.width(), md5PathWidth(taken)) << md5PathName(path);
  }
  EXPECT_EQ(bestMd5Path(), runnableMd5Path(Md5Path::kAvx512));
}

TEST(Md5PathTest, SettingNamesAPathOrLeavesTheBest) {
  const struct {
    const char* setting;
    Md5Path path;
  } cases[] = {
      {nullptr, bestMd5Path()},
      {"", bestMd5Path()},
      {"scalar", Md5Path::kScalar},
      {"sse2", runnableMd5Path(Md5Path::kSse2)},
      {"avx2", runnableMd5Path(Md5Path::kAvx2)},
      {"avx512", runnableMd5Path(Md5Path::kAvx512)},
      {"AVX2", bestMd5Path()},
      {"avx2 ", bestMd5Path()},
      {"neon", bestMd5Path()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(md5PathFromSetting(c.setting), c.path)
        << (c.setting != nullptr ? c.setting : "(unset)");
  }
}

}  // namespace
