// MD5 throughput on one core: every lane path that runs here over 16 messages of 1 MiB,
// and the platform's Md5 over the same bytes as one stream, in GB/s (10^9 bytes a
// second) of the processor time this program is given, so that other work on the
// machine takes the core away but does not count against the figure. Each is the best
// of several rounds of at least half a second.
//   cmake -S . -B build -DKANDRELO_BENCH=ON && cmake --build build --target md5_lanes_bench
//   build/md5_lanes_bench [messages] [MiB per message]
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "digest/lanes_driver.h"
#include "digest/md5.h"
#include "digest/md5_lanes.h"

namespace {

using Digest = std::array<unsigned char, 16>;

// Messages are fed as a file reader would hand them over.
constexpr size_t kPiece = 256 * 1024;

std::vector<Digest> onLanes(Md5Path path, const std::vector<std::string>& messages) {
  Md5Lanes lanes(path);
  return digestOnLanes(&lanes, std::vector<std::string_view>(messages.begin(), messages.end()),
                       {kPiece});
}

std::vector<Digest> onPlatform(const std::vector<std::string>& messages) {
  std::vector<Digest> digests;
  for (const std::string& m : messages) {
    Md5 md5;
    for (size_t at = 0; at < m.size(); at += kPiece) {
      md5.update(m.data() + at, std::min(kPiece, m.size() - at));
    }
    Digest digest{};
    std::string err;
    if (!md5.finish(&digest, &err)) std::fprintf(stderr, "platform MD5: %s\n", err.c_str());
    digests.push_back(digest);
  }
  return digests;
}

template <typename Run>
double gigabytesPerSecond(const std::vector<std::string>& messages, Run run) {
  double bytes = 0;
  for (const std::string& m : messages) bytes += static_cast<double>(m.size());
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    const std::clock_t start = std::clock();
    double done = 0, seconds = 0;
    do {
      run();
      done += bytes;
      seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    } while (seconds < 0.5);
    best = std::max(best, done / seconds / 1e9);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 16;
  const long mib = argc > 2 ? std::atol(argv[2]) : 1;
  if (count < 1 || mib < 1) {
    std::fprintf(stderr, "usage: %s [messages] [MiB per message]\n", argv[0]);
    return 2;
  }
  std::mt19937 engine(1321);
  std::vector<std::string> messages(count, std::string(mib << 20, '\0'));
  for (std::string& m : messages) {
    for (char& c : m) c = static_cast<char>(engine());
  }
  const std::vector<Digest> expected = onPlatform(messages);

  std::printf("%ld messages of %ld MiB, one thread\n", count, mib);
  for (Md5Path path : {Md5Path::kScalar, Md5Path::kSse2, Md5Path::kAvx2, Md5Path::kAvx512}) {
    if (!md5PathRuns(path)) {
      std::printf("%-8s %2d lanes  does not run here\n", md5PathName(path), md5PathWidth(path));
      continue;
    }
    // A fast wrong answer is no answer.
    if (onLanes(path, messages) != expected) {
      std::fprintf(stderr, "%s: digests differ from the platform's\n", md5PathName(path));
      return 1;
    }
    double rate = gigabytesPerSecond(messages, [&] { onLanes(path, messages); });
    std::printf("%-8s %2d lanes  %6.2f GB/s\n", md5PathName(path), md5PathWidth(path), rate);
  }
  double rate = gigabytesPerSecond(messages, [&] { onPlatform(messages); });
  std::printf("%-8s  1 stream %6.2f GB/s\n", "platform", rate);
  return 0;
}
