/*
 * Computes MD5 for several messages in step, one per lane, with a vector kernel where one runs and
 * plain C++ otherwise. feed leaves whole blocks in the caller's buffer and copies only partial
 * ones into the lane; run hashes the lanes that hold a whole block until one runs dry; pad queues
 * the final block or two as ordinary input, and digest reads the words off. finish does that end
 * work for one lane alone. The chaining words sit in one structure shared by all lanes, so a
 * kernel call rewrites every lane of the path, idle ones included.
 */
#include "digest/md5_lanes.h"

#include <cassert>
#include <cstring>
#include <string_view>

#include "digest/md5_lanes_kernels.h"
#include "os/environment.h"

namespace {

constexpr uint32_t kInitial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

constexpr uint32_t rotateLeft(uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// Little-endian whatever the host, as RFC 1321 reads its words.
uint32_t loadWord(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void compressBlock(uint32_t* state, const unsigned char* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = loadWord(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
#define MD5_STEP(round, a, b, c, d, word, shift, constant) \
  a = b + rotateLeft(a + md5RoundFunction<round>(b, c, d) + x[word] + constant, shift);
#include "digest/md5_steps.def"
  // MD5 adds the block's result to the words it began with, and the next block builds on the sum.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// One lane at a time, through the same words as the vector paths use.
void compressScalarLanes(Md5LaneWords* words, int lanes, const unsigned char* const* data,
                         size_t blocks) {
  for (int lane = 0; lane < lanes; ++lane) {
    uint32_t state[4] = {words->a[lane], words->b[lane], words->c[lane], words->d[lane]};
    for (size_t i = 0; i < blocks; ++i) compressBlock(state, data[lane] + 64 * i);
    words->a[lane] = state[0];
    words->b[lane] = state[1];
    words->c[lane] = state[2];
    words->d[lane] = state[3];
  }
}

}  // namespace

const char* md5PathName(Md5Path path) {
  switch (path) {
    case Md5Path::kScalar: return "scalar";
    case Md5Path::kSse2: return "sse2";
    case Md5Path::kAvx2: return "avx2";
    case Md5Path::kAvx512: return "avx512";
  }
  return "scalar";
}

int md5PathWidth(Md5Path path) {
  switch (path) {
    case Md5Path::kScalar: return 1;
    case Md5Path::kSse2: return 4;
    case Md5Path::kAvx2: return 8;
    case Md5Path::kAvx512: return 16;
  }
  return 1;
}

bool md5PathRuns(Md5Path path) {
  return path == Md5Path::kScalar || md5VectorKernel(path) != nullptr;
}

// Steps down by enumerator value, so Md5Path must stay consecutive from narrowest to widest;
// kScalar ends the loop. Where AVX2 is the widest that runs, kAvx512 becomes kAvx2.
Md5Path runnableMd5Path(Md5Path path) {
  while (path != Md5Path::kScalar && !md5PathRuns(path)) {
    path = static_cast<Md5Path>(static_cast<int>(path) - 1);
  }
  return path;
}

Md5Path bestMd5Path() {
  return runnableMd5Path(Md5Path::kAvx512);
}

Md5Path md5PathFromSetting(const char* setting) {
  if (setting != nullptr) {
    for (Md5Path path : {Md5Path::kScalar, Md5Path::kSse2, Md5Path::kAvx2, Md5Path::kAvx512}) {
      if (std::string_view(setting) == md5PathName(path)) return runnableMd5Path(path);
    }
  }
  return bestMd5Path();
}

Md5Path defaultMd5Path() {
  // The static is initialised once, even when threads race here; later changes to the variable
  // have no effect.
  static const Md5Path path = md5PathFromSetting(environmentVariable("KANDRELO_TEST_MD5_PATH"));
  return path;
}

void md5CompressLanes(Md5Path path, Md5LaneWords* words, const unsigned char* const* data,
                      size_t blocks) {
  if (path == Md5Path::kScalar) {
    compressScalarLanes(words, 1, data, blocks);
    return;
  }
  Md5LanesKernel kernel = md5VectorKernel(path);
  assert(kernel != nullptr);
  uint32_t scratch[kMd5ScratchWords];
  kernel(words, data, blocks, scratch);
}

Md5Lanes::Md5Lanes(Md5Path path)
    : path_(runnableMd5Path(path)), width_(md5PathWidth(path_)), words_{} {
  for (int lane = 0; lane < kMd5MaxLanes; ++lane) reset(lane);
}

void Md5Lanes::reset(int lane) {
  assert(lane >= 0 && lane < kMd5MaxLanes);
  words_.a[lane] = kInitial[0];
  words_.b[lane] = kInitial[1];
  words_.c[lane] = kInitial[2];
  words_.d[lane] = kInitial[3];
  lanes_[lane] = Lane{};
}

bool Md5Lanes::needsInput(int lane) const {
  assert(lane >= 0 && lane < width_);
  // A full block still waiting counts as untaken input though left may be 0, since feed would have
  // no room for more bytes.
  return lanes_[lane].left == 0 && lanes_[lane].buffered < 64;
}

// Fewer than 64 bytes read in place would hold up the lane until the next feed, and the
// caller could not reuse its buffer meanwhile: they are copied into the lane's block.
void Md5Lanes::takeTail(Lane* l) {
  // Does nothing while block is occupied: any bytes after a full block stay in place until run has
  // hashed it.
  if (l->buffered == 0 && l->left < 64) {
    if (l->left > 0) std::memcpy(l->block, l->next, l->left);
    l->buffered = static_cast<unsigned>(l->left);
    l->next = nullptr;
    l->left = 0;
  }
}

void Md5Lanes::feed(int lane, const void* data, size_t size) {
  assert(needsInput(lane));
  Lane& l = lanes_[lane];
  const unsigned char* p = static_cast<const unsigned char*>(data);
  l.length += size;
  if (l.buffered > 0) {  // the block begun by earlier bytes comes first
    // With 10 bytes buffered, feeding 100 copies 54 to fill the block and leaves 46 in the
    // caller's buffer, which takeTail copies once run has hashed the block.
    size_t n = size < 64 - l.buffered ? size : 64 - l.buffered;
    if (n > 0) std::memcpy(l.block + l.buffered, p, n);
    l.buffered += static_cast<unsigned>(n);
    p += n;
    size -= n;
  }
  l.next = p;
  l.left = size;
  takeTail(&l);
}

bool Md5Lanes::run() {
  bool hashed = false;
  for (;;) {
    // One call hashes as many blocks as the shortest busy lane holds in one piece; an
    // idle lane is given a busy lane's bytes and its words are put back afterwards.
    const unsigned char* data[kMd5MaxLanes];
    bool busy[kMd5MaxLanes];
    size_t blocks = SIZE_MAX;
    int first = -1;
    for (int lane = 0; lane < width_; ++lane) {
      const Lane& l = lanes_[lane];
      busy[lane] = true;
      if (l.buffered == 64) {
        data[lane] = l.block;
        // A filled block lies apart from the bytes that follow it, so this call can cover one
        // block only.
        blocks = 1;
      } else if (l.left >= 64) {
        data[lane] = l.next;
        // With 640 and 192 bytes left in two lanes this picks 3 blocks, after which the second
        // lane is empty and run returns.
        if (l.left / 64 < blocks) blocks = l.left / 64;
      } else {
        busy[lane] = false;
        continue;
      }
      if (first < 0) first = lane;
    }
    if (first < 0) return hashed;

    bool someIdle = false;
    for (int lane = 0; lane < width_; ++lane) {
      if (!busy[lane]) {
        // The first busy lane has at least that many whole blocks readable, so the kernel stays
        // inside a valid buffer.
        data[lane] = data[first];
        someIdle = true;
      }
    }
    Md5LaneWords saved;
    if (someIdle) saved = words_;
    md5CompressLanes(path_, &words_, data, blocks);
    hashed = true;

    bool someNeedInput = false;
    for (int lane = 0; lane < width_; ++lane) {
      if (!busy[lane]) {
        words_.a[lane] = saved.a[lane];
        words_.b[lane] = saved.b[lane];
        words_.c[lane] = saved.c[lane];
        words_.d[lane] = saved.d[lane];
        continue;
      }
      Lane& l = lanes_[lane];
      if (l.buffered == 64) {
        l.buffered = 0;
      } else {
        l.next += 64 * blocks;
        l.left -= 64 * blocks;
      }
      takeTail(&l);
      if (needsInput(lane)) someNeedInput = true;
    }
    // Returns as soon as a lane just hashed can be refilled, so that the caller can keep the lanes
    // busy; idle lanes do not count.
    if (someNeedInput) return true;
  }
}

void Md5Lanes::moveLane(int lane, Md5Lanes* other, int to) {
  assert(lane >= 0 && lane < width_ && to >= 0 && to < other->width_);
  other->words_.a[to] = words_.a[lane];
  other->words_.b[to] = words_.b[lane];
  other->words_.c[to] = words_.c[lane];
  other->words_.d[to] = words_.d[lane];
  Lane& moved = other->lanes_[to];
  // The copy carries block and tail along; a next that points into the caller's buffer stays valid
  // as it is.
  moved = lanes_[lane];
  // Padding still to hash is read from the lane's own tail, which moved with it.
  if (moved.padded && moved.left > 0) moved.next = moved.tail + (moved.next - lanes_[lane].tail);
  reset(lane);
}

void Md5Lanes::pad(int lane) {
  assert(needsInput(lane) && !lanes_[lane].padded);
  Lane& l = lanes_[lane];
  // RFC 1321, 3.1 and 3.2: a 1 bit, zeros up to 56 bytes into a block, then the length
  // in bits, little-endian, modulo 2^64.
  unsigned n = l.buffered;
  std::memcpy(l.tail, l.block, n);
  l.tail[n++] = 0x80;
  // 55 buffered bytes make n 56 and the length just fits in 64; 56 make n 57, so a second block is
  // needed.
  const unsigned size = n > 56 ? 128 : 64;
  std::memset(l.tail + n, 0, size - 8 - n);
  // length counts only fed bytes, as the padding goes straight to next and not through feed.
  uint64_t bits = l.length * 8;
  for (int i = 0; i < 8; ++i) l.tail[size - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  l.buffered = 0;
  l.next = l.tail;
  l.left = size;
  l.padded = true;
}

bool Md5Lanes::padded(int lane) const {
  assert(lane >= 0 && lane < width_);
  // pad sets the flag before the padding is hashed, so needsInput must confirm that run has taken
  // it.
  return lanes_[lane].padded && needsInput(lane);
}

namespace {

// The digest: A, B, C, D little-endian.
std::array<unsigned char, 16> digestBytes(const uint32_t (&state)[4]) {
  std::array<unsigned char, 16> digest;
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 4; ++i) digest[4 * w + i] = static_cast<unsigned char>(state[w] >> (8 * i));
  }
  return digest;
}

}  // namespace

std::array<unsigned char, 16> Md5Lanes::digest(int lane) {
  assert(padded(lane));
  const uint32_t state[4] = {words_.a[lane], words_.b[lane], words_.c[lane], words_.d[lane]};
  reset(lane);
  return digestBytes(state);
}

std::array<unsigned char, 16> Md5Lanes::finish(int lane) {
  assert(lane >= 0 && lane < width_);
  Lane& l = lanes_[lane];
  uint32_t state[4] = {words_.a[lane], words_.b[lane], words_.c[lane], words_.d[lane]};
  // The buffered block holds earlier bytes than next, so it must be hashed first.
  if (l.buffered == 64) {
    compressBlock(state, l.block);
    l.buffered = 0;
  }
  for (; l.left >= 64; l.left -= 64, l.next += 64) compressBlock(state, l.next);
  takeTail(&l);
  // A lane already padded had its padding hashed by the loop above; padding again would change the
  // digest.
  if (!l.padded) pad(lane);
  for (; l.left >= 64; l.left -= 64, l.next += 64) compressBlock(state, l.next);
  reset(lane);
  return digestBytes(state);
}
