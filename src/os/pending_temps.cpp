#include "os/pending_temps.h"

#include <atomic>
#include <cstring>
#include <random>
#include <string_view>

namespace {

// A slot is claimed, filled and then armed; the handler reads armed slots only.
// More slots than the run ever has files in the making at once, of either kind.
// Most paths are short, and short slots lie close together: hundreds of files in
// the making then touch a few pages of memory, not one page each.
enum SlotState : int { kFree, kFilling, kArmed };
template <size_t PathMax>
struct Slot {
  std::atomic<int> state{kFree};
  char path[PathMax] = {};
};
constexpr int kSlots = 512;  // of each kind
constexpr size_t kShortPathMax = 252;
constexpr size_t kPathMax = 4096;
// Constant, so that no pass at start-up writes to them: the pages of slots never
// used are never touched (dynamic initialisation made 2 MiB resident).
constinit Slot<kShortPathMax> g_short[kSlots];
constinit Slot<kPathMax> g_long[kSlots];

// Claims a free slot of slots for path: its index, or -1.
template <size_t PathMax>
int claim(Slot<PathMax> (&slots)[kSlots], const std::string& path) {
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (slots[i].state.compare_exchange_strong(expected, kFilling)) {
      std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
      slots[i].state.store(kArmed, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

template <size_t PathMax>
void removeArmed(Slot<PathMax> (&slots)[kSlots], void (*remove)(const char* path)) {
  for (Slot<PathMax>& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) == kArmed) remove(slot.path);
  }
}

// An interrupt sets g_interrupted and then waits for g_steps to reach zero; a step
// counts itself in and then looks at g_interrupted. Both sides write before they
// read (sequentially consistent), so either the step sees the interrupt and does
// nothing, or the interrupt sees the step and waits until its file is noted.
std::atomic<bool> g_interrupted{false};
std::atomic<int> g_steps{0};

constexpr std::string_view kTempExtension = ".tmp";
constexpr size_t kTempSuffixSize = 6;

}  // namespace

std::string newTempFileName() {
  thread_local std::mt19937 engine{std::random_device{}()};
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> pick(0, sizeof(kAlphabet) - 2);
  std::string suffix(kTempSuffixSize, ' ');
  for (char& c : suffix) c = kAlphabet[pick(engine)];
  return std::string(kTempFilePrefix) + suffix + std::string(kTempExtension);
}

bool isTempFileName(std::string_view name) {
  if (name.size() != kTempFilePrefix.size() + kTempSuffixSize + kTempExtension.size()) return false;
  if (!name.starts_with(kTempFilePrefix) || !name.ends_with(kTempExtension)) return false;
  for (char c : name.substr(kTempFilePrefix.size(), kTempSuffixSize)) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

int notePendingTemp(const std::string& path) {
  if (path.size() >= kPathMax) return -1;
  // A short path takes a long slot when the short ones are all taken.
  if (path.size() < kShortPathMax) {
    int slot = claim(g_short, path);
    if (slot >= 0) return slot;
  }
  int slot = claim(g_long, path);
  return slot >= 0 ? kSlots + slot : -1;
}

void forgetPendingTemp(int* slot) {
  if (*slot >= kSlots) {
    g_long[*slot - kSlots].state.store(kFree, std::memory_order_release);
  } else if (*slot >= 0) {
    g_short[*slot].state.store(kFree, std::memory_order_release);
  }
  *slot = -1;
}

bool beginFileStep() {
  g_steps.fetch_add(1);
  if (!g_interrupted.load()) return true;
  g_steps.fetch_sub(1);
  return false;
}

void finishFileStep() {
  g_steps.fetch_sub(1);
}

void removePendingTempsForInterrupt(void (*remove)(const char* path), void (*pause)(),
                                    int64_t (*clockMs)(), int64_t waitMs) {
  g_interrupted.store(true);
  // A step is one system call or two; a file system that hangs (a dead network
  // mount) must not keep an interrupt from ending the process, so the wait is
  // capped, and a file such a step makes after it may stay.
  const int64_t deadline = clockMs() + waitMs;
  while (g_steps.load() != 0 && clockMs() < deadline) pause();
  removeArmed(g_short, remove);
  removeArmed(g_long, remove);
}
