#include "mirror/pending_temps.h"

#include <atomic>
#include <cstring>

namespace {

// A slot is claimed, filled and then armed; the handler reads armed slots only.
// More slots than the run ever has files in the making at once.
constexpr int kSlots = 256;
constexpr size_t kPathMax = 4096;
enum SlotState : int { kFree, kFilling, kArmed };
struct Slot {
  std::atomic<int> state{kFree};
  char path[kPathMax];
};
Slot g_slots[kSlots];

}  // namespace

int notePendingTemp(const std::string& path) {
  if (path.size() >= kPathMax) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (g_slots[i].state.compare_exchange_strong(expected, kFilling)) {
      std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
      g_slots[i].state.store(kArmed, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

void forgetPendingTemp(int* slot) {
  if (*slot >= 0) g_slots[*slot].state.store(kFree, std::memory_order_release);
  *slot = -1;
}

void removePendingTemps(void (*remove)(const char* path)) {
  for (Slot& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) == kArmed) remove(slot.path);
  }
}
