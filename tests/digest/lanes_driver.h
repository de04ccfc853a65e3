// Feeds messages held in memory to MD5 lanes as the digest pool feeds files: shared
// by the lanes' tests, their fuzz target and their benchmark.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "digest/md5_lanes.h"

/// How a lane's message is ended: padded in the lanes, as the pool does, or by finish().
enum class LaneEnd { kPadInLanes, kFinish };

/// Digests every message on lanes: a lane that finishes takes the next message at
/// once, so messages of different lengths share each run() and lanes finish at
/// different blocks. Each lane feeds its message in the piece sizes given, in turn
/// (SIZE_MAX: the whole rest), starting at a different one in each lane.
inline std::vector<std::array<unsigned char, 16>> digestOnLanes(
    Md5Lanes* lanes, const std::vector<std::string_view>& messages,
    const std::vector<size_t>& pieces, LaneEnd end = LaneEnd::kPadInLanes) {
  struct Slot {
    size_t message = SIZE_MAX;  // none
    size_t at = 0;
    size_t piece = 0;
  };
  std::vector<std::array<unsigned char, 16>> digests(messages.size());
  std::vector<Slot> slots(static_cast<size_t>(lanes->width()));
  size_t next = 0;
  for (;;) {
    bool open = false;
    for (int lane = 0; lane < lanes->width(); ++lane) {
      Slot& s = slots[static_cast<size_t>(lane)];
      while (lanes->needsInput(lane)) {
        if (s.message == SIZE_MAX) {
          if (next == messages.size()) break;
          s.message = next++;
          s.at = 0;
          s.piece = static_cast<size_t>(lane);
        }
        std::string_view m = messages[s.message];
        if (lanes->padded(lane)) {
          digests[s.message] = lanes->digest(lane);
          s.message = SIZE_MAX;
        } else if (s.at < m.size()) {
          size_t piece = pieces[s.piece++ % pieces.size()];
          size_t n = piece < m.size() - s.at ? piece : m.size() - s.at;
          lanes->feed(lane, m.data() + s.at, n);
          s.at += n;
        } else if (end == LaneEnd::kPadInLanes) {
          lanes->pad(lane);
        } else {
          digests[s.message] = lanes->finish(lane);
          s.message = SIZE_MAX;
        }
      }
      if (s.message != SIZE_MAX) open = true;
    }
    if (!lanes->run() && !open) return digests;
  }
}
