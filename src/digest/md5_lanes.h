// Digest service: MD5 (RFC 1321) of several independent messages at once, one message
// per lane of the CPU's vector registers. MD5's steps form one chain, each waiting for
// the one before, so a single stream leaves most of a core idle; a vector instruction
// takes a step for every lane at once, and one thread digesting many files in as many
// lanes gets several times the bytes through a core (bench/md5_lanes_bench.cpp says how
// many). The platform's Md5 (md5.h) stays the choice for a single stream.
//
// A worker thread owns one Md5Lanes and keeps its lanes full:
//
//   Md5Lanes lanes;                                   // widest path the CPU runs
//   for (;;) {
//     for (int lane = 0; lane < lanes.width(); ++lane) {
//       while (lanes.needsInput(lane) && <lane has a file>) {
//         if (lanes.padded(lane)) {
//           <digest of the file> = lanes.digest(lane); <lane takes the next file>;
//         } else if (<the file has more>) {
//           lanes.feed(lane, chunk, size);                  // chunk stays put
//         } else {
//           lanes.pad(lane);      // its last blocks are hashed with the others' blocks
//         }
//       }
//     }
//     if (!lanes.run()) break;                        // no lane had a block to hash
//   }
//
// Lanes are independent: each is reset, fed and ended on its own, lanes of one
// object may hold messages of any lengths, and a lane that finishes takes a new
// message while the others go on. Nothing is allocated after construction. An
// Md5Lanes is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

/// The ways of computing MD5 lanes, from the narrowest up; each path runs wherever the
/// ones above it do.
enum class Md5Path {
  kScalar,  // plain C++, one lane: any CPU
  kSse2,    // 4 lanes
  kAvx2,    // 8 lanes
  kAvx512,  // 16 lanes (AVX-512F); x86-64 builds only
};

/// The largest number of lanes of any path.
constexpr int kMd5MaxLanes = 16;

/// "scalar", "sse2", "avx2" or "avx512".
const char* md5PathName(Md5Path path);

/// The number of lanes of path: 1, 4, 8 or 16.
int md5PathWidth(Md5Path path);

/// Whether path runs here: built into this program, offered by the CPU and, for the
/// wider registers, saved by the operating system. The scalar path always runs.
bool md5PathRuns(Md5Path path);

/// The widest path that runs here.
Md5Path bestMd5Path();

/// path if it runs here, else the next one down that does.
Md5Path runnableMd5Path(Md5Path path);

/// The path that setting (a value of KANDRELO_TEST_MD5_PATH, or nullptr) names: one of
/// the names of md5PathName, taken down to a path that runs here. Unset, empty or
/// another value gives bestMd5Path().
Md5Path md5PathFromSetting(const char* setting);

/// The path Md5Lanes uses unless told otherwise: md5PathFromSetting of the test-only
/// environment variable KANDRELO_TEST_MD5_PATH, read once.
Md5Path defaultMd5Path();

/// The chaining values A, B, C, D of up to kMd5MaxLanes messages, word by word, as the
/// vector registers hold them: a[lane] is that lane's A.
struct Md5LaneWords {
  uint32_t a[kMd5MaxLanes];
  uint32_t b[kMd5MaxLanes];
  uint32_t c[kMd5MaxLanes];
  uint32_t d[kMd5MaxLanes];
};

/// Runs MD5's compression over blocks consecutive 64-byte blocks in every lane of path
/// at once: lane i reads blocks * 64 bytes from data[i] (no alignment needed) and
/// advances the lane's words. path must run here (md5PathRuns) and data must hold
/// md5PathWidth(path) pointers; lanes past the width are left alone.
void md5CompressLanes(Md5Path path, Md5LaneWords* words, const unsigned char* const* data,
                      size_t blocks);

/// MD5 of up to kMd5MaxLanes messages at once, fed piece by piece (see the top of this
/// file for the loop that keeps the lanes busy).
class Md5Lanes {
 public:
  /// Lanes computed on path, or on the next path down where path does not run here.
  /// Every lane starts an empty message.
  explicit Md5Lanes(Md5Path path = defaultMd5Path());

  /// The path the lanes are computed on.
  Md5Path path() const { return path_; }

  /// The number of lanes, md5PathWidth(path()).
  int width() const { return width_; }

  /// Drops what lane holds and starts an empty message in it.
  void reset(int lane);

  /// Whether lane has taken every byte it was fed, so that it can be fed again or
  /// finished; the bytes last fed to it may then be reused.
  bool needsInput(int lane) const;

  /// Appends size bytes to lane's message; lane must need input. Up to 63 of them are
  /// copied now; the rest are read in place by later run() calls, so data must stay
  /// valid and unchanged until needsInput(lane) holds again.
  void feed(int lane, const void* data, size_t size);

  /// Hashes the fed bytes of every lane that holds a whole block, all such lanes at
  /// once, until one of them needs input. Returns false when no lane held a whole
  /// block, so that nothing was done.
  bool run();

  /// Hashes what lane still holds, pads the message and returns its 16-byte digest;
  /// lane then holds an empty message. This is scalar work on that lane alone.
  std::array<unsigned char, 16> finish(int lane);

  /// Ends lane's message where it needs input: its padding is fed to it, to be hashed
  /// by run() with the other lanes' blocks. Once it needs input again, padded(lane)
  /// holds and digest(lane) gives the digest.
  void pad(int lane);

  /// Whether lane's message was padded and the padding hashed.
  bool padded(int lane) const;

  /// The 16-byte digest of lane's padded message; lane then holds an empty message.
  std::array<unsigned char, 16> digest(int lane);

  /// Moves lane's message, with the bytes fed to it and not yet taken, into lane to of
  /// other, whose message it replaces; lane then holds an empty message. A message
  /// left alone on a wide path goes on faster on a narrow one.
  void moveLane(int lane, Md5Lanes* other, int to);

 private:
  struct Lane {
    const unsigned char* next = nullptr;  // fed bytes not yet taken, read in place
    size_t left = 0;                      // how many; 0 or at least 64 once run() is done
    uint64_t length = 0;                  // bytes of the message, for the padding
    unsigned buffered = 0;                // bytes in block; 64 is a whole block to hash
    bool padded = false;                  // next reads from tail, the message's end
    unsigned char block[64];
    unsigned char tail[128];  // the last bytes and the padding, once padded
  };

  void takeTail(Lane* lane);

  Md5Path path_;
  int width_;
  Md5LaneWords words_;
  Lane lanes_[kMd5MaxLanes];
};

/// MD5 of one message on the scalar path, fed piece by piece: kandrelo's own, for a
/// platform whose library offers no MD5 (md5.h).
class ScalarMd5 {
 public:
  /// Adds size bytes to the message.
  void update(const void* data, size_t size) {
    lanes_.feed(0, data, size);
    while (!lanes_.needsInput(0)) lanes_.run();
  }

  /// The 16-byte digest of the message; the object then holds an empty one.
  std::array<unsigned char, 16> finish() { return lanes_.finish(0); }

 private:
  Md5Lanes lanes_{Md5Path::kScalar};
};
