// The vector kernels of MD5 lanes on x86, and the CPU's say on which of them run.
//
// Each kernel is compiled for its own instruction set through a target attribute, so
// the rest of the program stays built for the baseline one and a CPU without the
// instructions never reaches them. The file is compiled on every platform and holds
// nothing outside x86: a macOS build for two architectures compiles one list of files
// for both, so the choice cannot be made in CMake as it is for the platform files.
//
// Nothing of vector type is kept on the kernels' own stack: the transposed message
// words go to the caller's scratch and the chaining values to its Md5LaneWords, through
// unaligned loads and stores, and the kernels hold few enough values not to spill. GCC
// for 64-bit Windows does not realign the stack for 32- and 64-byte values, and an
// aligned move to a misaligned stack slot faults there.
#include "digest/md5_lanes_kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
// GCC 12's AVX-512 intrinsics start from an "undefined" vector, which its own
// -W(maybe-)uninitialized then reports where they are inlined (fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

struct CpuFeatures {
  bool sse2 = false;
  bool avx2 = false;
  bool avx512f = false;
};

// XCR0 says which register states the operating system saves on a context switch; a
// CPU with AVX under a system that does not save the wide registers cannot use them.
uint64_t readXcr0() {
  uint32_t low, high;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return uint64_t{high} << 32 | low;
}

CpuFeatures detectCpu() {
  CpuFeatures f;
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
  f.sse2 = (d & bit_SSE2) != 0;
  if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return f;
  const uint64_t xcr0 = readXcr0();
  const bool ymmSaved = (xcr0 & 0x06) == 0x06;  // SSE and AVX state
  const bool zmmSaved = (xcr0 & 0xe6) == 0xe6;  // and the opmask and both ZMM halves
  if (__get_cpuid_max(0, nullptr) < 7) return f;
  __cpuid_count(7, 0, a, b, c, d);
  f.avx2 = ymmSaved && (b & bit_AVX2) != 0;
  f.avx512f = zmmSaved && (b & bit_AVX512F) != 0;
  return f;
}

const CpuFeatures& cpu() {
  static const CpuFeatures features = detectCpu();
  return features;
}

// All three kernels share one shape. Per block: the 16 words of every lane are
// transposed into the scratch w, word i of lane j at w[i * width + j], four words of
// each lane at a time (a 4 x 4 transpose in each 128-bit part of the registers); then
// the 64 steps run on vectors holding one word of every lane. The steps form one chain,
// each waiting for the one before, so its length sets the speed: a + word + constant,
// and for G the part of it that needs no b (ahead), wait for nothing and are summed
// apart (settled), or the compiler would add the round function into them and put one
// more addition on the chain.

#define MD5_TARGET_SSE2 __attribute__((target("sse2"), always_inline)) inline

namespace sse2 {

using V = __m128i;
constexpr int kWidth = 4;

MD5_TARGET_SSE2 V load(const uint32_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const V*>(p));
}
MD5_TARGET_SSE2 V load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const V*>(p));
}
MD5_TARGET_SSE2 void store(uint32_t* p, V x) {
  _mm_storeu_si128(reinterpret_cast<V*>(p), x);
}
MD5_TARGET_SSE2 V add(V x, V y) {
  return _mm_add_epi32(x, y);
}
MD5_TARGET_SSE2 V broadcast(uint32_t x) {
  return _mm_set1_epi32(static_cast<int>(x));
}

template <int Round>
MD5_TARGET_SSE2 V roundFunction(V b, V c, V d) {
  if constexpr (Round == 0) return _mm_xor_si128(d, _mm_and_si128(b, _mm_xor_si128(c, d)));
  if constexpr (Round == 1) return _mm_and_si128(b, d);  // and c & ~d, in ahead()
  if constexpr (Round == 2) return _mm_xor_si128(b, _mm_xor_si128(c, d));
  return _mm_xor_si128(c, _mm_or_si128(b, _mm_xor_si128(d, _mm_set1_epi32(-1))));
}

// What of the round function does not wait for b, added to sum: G is (b & d) | (c & ~d),
// and as the two never share a bit, (b & d) + (c & ~d).
template <int Round>
MD5_TARGET_SSE2 V ahead(V sum, V c, V d) {
  if constexpr (Round == 1) return add(sum, _mm_andnot_si128(d, c));
  return sum;
}

template <int Shift>
MD5_TARGET_SSE2 V rotateLeft(V x) {
  return _mm_or_si128(_mm_slli_epi32(x, Shift), _mm_srli_epi32(x, 32 - Shift));
}

// x as it stands: the compiler may not fold further terms into it (see above).
MD5_TARGET_SSE2 V settled(V x) {
  __asm__("" : "+x"(x));
  return x;
}

// One step: a = b + ((a + round function of b, c, d + word + constant) <<< Shift).
template <int Round, int Shift>
MD5_TARGET_SSE2 V step(V a, V b, V c, V d, V wordAndConstant) {
  const V early = settled(ahead<Round>(add(a, wordAndConstant), c, d));
  return add(b, rotateLeft<Shift>(add(early, roundFunction<Round>(b, c, d))));
}

MD5_TARGET_SSE2 void transpose(const unsigned char* const* data, size_t offset, uint32_t* w) {
  const unsigned char* p[kWidth];
  for (int lane = 0; lane < kWidth; ++lane) p[lane] = data[lane] + offset;
  for (int group = 0; group < 4; ++group) {
    const size_t at = 16 * group;
    V r0 = load(p[0] + at), r1 = load(p[1] + at);
    V r2 = load(p[2] + at), r3 = load(p[3] + at);
    V t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpacklo_epi32(r2, r3);
    V t2 = _mm_unpackhi_epi32(r0, r1), t3 = _mm_unpackhi_epi32(r2, r3);
    uint32_t* out = w + 4 * kWidth * group;
    store(out + 0 * kWidth, _mm_unpacklo_epi64(t0, t1));
    store(out + 1 * kWidth, _mm_unpackhi_epi64(t0, t1));
    store(out + 2 * kWidth, _mm_unpacklo_epi64(t2, t3));
    store(out + 3 * kWidth, _mm_unpackhi_epi64(t2, t3));
  }
}

__attribute__((target("sse2"), noinline)) void compressBlock(Md5LaneWords* words,
                                                             const unsigned char* const* data,
                                                             size_t offset, uint32_t* w) {
  transpose(data, offset, w);
  // Each step reads its word from memory as an operand, anew in each step (the barrier
  // in MD5_STEP). A word serves four steps: the compiler would keep all 16 in
  // registers from the first to the last, too many, and spill them.
  V a = load(words->a), b = load(words->b), c = load(words->c), d = load(words->d);
#define MD5_STEP(round, a, b, c, d, word, shift, constant) \
  __asm__ volatile("" : : : "memory");                     \
  a = step<round, shift>(a, b, c, d, add(load(w + kWidth * word), broadcast(constant)));
#include "digest/md5_steps.def"
  store(words->a, add(a, load(words->a)));
  store(words->b, add(b, load(words->b)));
  store(words->c, add(c, load(words->c)));
  store(words->d, add(d, load(words->d)));
}

// One block per call: inlined into this loop, the compiler would hoist the constants
// out of it, and they spill.
void compress(Md5LaneWords* words, const unsigned char* const* data, size_t blocks,
              uint32_t* scratch) {
  for (size_t i = 0; i < blocks; ++i) compressBlock(words, data, 64 * i, scratch);
}

}  // namespace sse2

#define MD5_TARGET_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace avx2 {

using V = __m256i;
constexpr int kWidth = 8;

MD5_TARGET_AVX2 V load(const uint32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const V*>(p));
}
MD5_TARGET_AVX2 void store(uint32_t* p, V x) {
  _mm256_storeu_si256(reinterpret_cast<V*>(p), x);
}
MD5_TARGET_AVX2 V add(V x, V y) {
  return _mm256_add_epi32(x, y);
}
MD5_TARGET_AVX2 V broadcast(uint32_t x) {
  return _mm256_set1_epi32(static_cast<int>(x));
}

template <int Round>
MD5_TARGET_AVX2 V roundFunction(V b, V c, V d) {
  if constexpr (Round == 0) return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
  if constexpr (Round == 1) return _mm256_and_si256(b, d);  // and c & ~d, in ahead()
  if constexpr (Round == 2) return _mm256_xor_si256(b, _mm256_xor_si256(c, d));
  return _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
}

// What of the round function does not wait for b, added to sum: G is (b & d) | (c & ~d),
// and as the two never share a bit, (b & d) + (c & ~d).
template <int Round>
MD5_TARGET_AVX2 V ahead(V sum, V c, V d) {
  if constexpr (Round == 1) return add(sum, _mm256_andnot_si256(d, c));
  return sum;
}

template <int Shift>
MD5_TARGET_AVX2 V rotateLeft(V x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, Shift), _mm256_srli_epi32(x, 32 - Shift));
}

// x as it stands: the compiler may not fold further terms into it (see above).
MD5_TARGET_AVX2 V settled(V x) {
  __asm__("" : "+x"(x));
  return x;
}

// Lanes j and j + 4 of four words, in the low and high 128 bits.
MD5_TARGET_AVX2 V loadPair(const unsigned char* low, const unsigned char* high) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// One step: a = b + ((a + round function of b, c, d + word + constant) <<< Shift).
template <int Round, int Shift>
MD5_TARGET_AVX2 V step(V a, V b, V c, V d, V wordAndConstant) {
  const V early = settled(ahead<Round>(add(a, wordAndConstant), c, d));
  return add(b, rotateLeft<Shift>(add(early, roundFunction<Round>(b, c, d))));
}

MD5_TARGET_AVX2 void transpose(const unsigned char* const* data, size_t offset, uint32_t* w) {
  const unsigned char* p[kWidth];
  for (int lane = 0; lane < kWidth; ++lane) p[lane] = data[lane] + offset;
  for (int group = 0; group < 4; ++group) {
    const size_t at = 16 * group;
    V r0 = loadPair(p[0] + at, p[4] + at), r1 = loadPair(p[1] + at, p[5] + at);
    V r2 = loadPair(p[2] + at, p[6] + at), r3 = loadPair(p[3] + at, p[7] + at);
    V t0 = _mm256_unpacklo_epi32(r0, r1), t1 = _mm256_unpacklo_epi32(r2, r3);
    V t2 = _mm256_unpackhi_epi32(r0, r1), t3 = _mm256_unpackhi_epi32(r2, r3);
    uint32_t* out = w + 4 * kWidth * group;
    store(out + 0 * kWidth, _mm256_unpacklo_epi64(t0, t1));
    store(out + 1 * kWidth, _mm256_unpackhi_epi64(t0, t1));
    store(out + 2 * kWidth, _mm256_unpacklo_epi64(t2, t3));
    store(out + 3 * kWidth, _mm256_unpackhi_epi64(t2, t3));
  }
}

#define MD5_KERNEL_ISA "avx2"
#include "digest/md5_lanes_block.inc"
#undef MD5_KERNEL_ISA

}  // namespace avx2

// A 32-bit program sees 8 vector registers rather than 32, too few for these kernels
// to pay, and no machine here runs 32-bit AVX-512 code to test it: x86-64 only.
#if defined(__x86_64__)

#define MD5_TARGET_AVX512 __attribute__((target("avx512f"), always_inline)) inline

namespace avx512 {

using V = __m512i;
constexpr int kWidth = 16;

MD5_TARGET_AVX512 V load(const uint32_t* p) {
  return _mm512_loadu_si512(p);
}
MD5_TARGET_AVX512 void store(uint32_t* p, V x) {
  _mm512_storeu_si512(p, x);
}
MD5_TARGET_AVX512 V add(V x, V y) {
  return _mm512_add_epi32(x, y);
}
MD5_TARGET_AVX512 V broadcast(uint32_t x) {
  return _mm512_set1_epi32(static_cast<int>(x));
}

// One instruction computes any function of three bits; its table is the function
// applied to the columns of a three-input truth table.
template <int Round>
MD5_TARGET_AVX512 V roundFunction(V b, V c, V d) {
  constexpr int kTable = md5RoundFunction<Round>(0xf0, 0xcc, 0xaa) & 0xff;
  return _mm512_ternarylogic_epi32(b, c, d, kTable);
}

template <int Shift>
MD5_TARGET_AVX512 V rotateLeft(V x) {
  return _mm512_rol_epi32(x, Shift);
}

// x as it stands: the compiler may not fold further terms into it (see above).
MD5_TARGET_AVX512 V settled(V x) {
  __asm__("" : "+v"(x));
  return x;
}

MD5_TARGET_AVX512 __m128i load128(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Lanes j, j + 4, j + 8 and j + 12 of four words, one per 128 bits.
MD5_TARGET_AVX512 V loadQuad(const unsigned char* const* data, int j, size_t at) {
  V r = _mm512_castsi128_si512(load128(data[j] + at));
  r = _mm512_inserti32x4(r, load128(data[j + 4] + at), 1);
  r = _mm512_inserti32x4(r, load128(data[j + 8] + at), 2);
  return _mm512_inserti32x4(r, load128(data[j + 12] + at), 3);
}

// One step: a = b + ((a + round function of b, c, d + word + constant) <<< Shift).
template <int Round, int Shift>
MD5_TARGET_AVX512 V step(V a, V b, V c, V d, V wordAndConstant) {
  const V early = settled(add(a, wordAndConstant));
  return add(b, rotateLeft<Shift>(add(early, roundFunction<Round>(b, c, d))));
}

MD5_TARGET_AVX512 void transpose(const unsigned char* const* data, size_t offset, uint32_t* w) {
  const unsigned char* p[kWidth];
  for (int lane = 0; lane < kWidth; ++lane) p[lane] = data[lane] + offset;
  for (int group = 0; group < 4; ++group) {
    const size_t at = 16 * group;
    V r0 = loadQuad(p, 0, at), r1 = loadQuad(p, 1, at);
    V r2 = loadQuad(p, 2, at), r3 = loadQuad(p, 3, at);
    V t0 = _mm512_unpacklo_epi32(r0, r1), t1 = _mm512_unpacklo_epi32(r2, r3);
    V t2 = _mm512_unpackhi_epi32(r0, r1), t3 = _mm512_unpackhi_epi32(r2, r3);
    uint32_t* out = w + 4 * kWidth * group;
    store(out + 0 * kWidth, _mm512_unpacklo_epi64(t0, t1));
    store(out + 1 * kWidth, _mm512_unpackhi_epi64(t0, t1));
    store(out + 2 * kWidth, _mm512_unpacklo_epi64(t2, t3));
    store(out + 3 * kWidth, _mm512_unpackhi_epi64(t2, t3));
  }
}

#define MD5_KERNEL_ISA "avx512f"
#include "digest/md5_lanes_block.inc"
#undef MD5_KERNEL_ISA

}  // namespace avx512

#endif  // __x86_64__

}  // namespace

Md5LanesKernel md5VectorKernel(Md5Path path) {
  switch (path) {
    case Md5Path::kScalar: return nullptr;
    case Md5Path::kSse2: return cpu().sse2 ? sse2::compress : nullptr;
    case Md5Path::kAvx2: return cpu().avx2 ? avx2::compress : nullptr;
    case Md5Path::kAvx512:
#if defined(__x86_64__)
      return cpu().avx512f ? avx512::compress : nullptr;
#else
      return nullptr;
#endif
  }
  return nullptr;
}

#else  // not x86: the scalar path alone

Md5LanesKernel md5VectorKernel(Md5Path) {
  return nullptr;
}

#endif
