// Inside the digest service: what md5_lanes.cpp and the vector kernels share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "digest/md5_lanes.h"

/// Advances every lane of a path by blocks 64-byte blocks, as md5CompressLanes, using
/// kMd5ScratchWords words at scratch (any alignment).
using Md5LanesKernel = void (*)(Md5LaneWords* words, const unsigned char* const* data,
                                size_t blocks, uint32_t* scratch);

/// Room for a block of every lane, transposed.
constexpr size_t kMd5ScratchWords = 16 * kMd5MaxLanes;

/// The kernel of a vector path, or nullptr when this build has none for it or the CPU
/// and operating system cannot run it. Never nullptr for a path md5PathRuns accepts
/// other than kScalar.
Md5LanesKernel md5VectorKernel(Md5Path path);

/// The function of MD5's round (0 to 3) on one word each of b, c, d. b is the word the
/// step before has just computed, and the steps form one chain: each is written so that
/// little of it waits for b (c ^ d, c & ~d do not).
template <int Round>
constexpr uint32_t md5RoundFunction(uint32_t b, uint32_t c, uint32_t d) {
  if constexpr (Round == 0) return d ^ (b & (c ^ d));   // F: b ? c : d
  if constexpr (Round == 1) return (b & d) + (c & ~d);  // G: d ? b : c, no carries
  if constexpr (Round == 2) return b ^ (c ^ d);         // H
  return c ^ (b | ~d);                                  // I
}

/// The constants of the 64 steps, in order.
inline constexpr uint32_t kMd5StepConstants[64] = {
#define MD5_STEP(round, a, b, c, d, word, shift, constant) constant,
#include "digest/md5_steps.def"
};
