// MD5 lanes on messages and piece sizes drawn from the input: every vector path that
// runs here gives each message the digest the scalar path gives it, and the scalar path
// the platform's, whatever the lengths, the cuts and the way messages share the lanes.
//
// Input: a byte of message count, a byte of piece-size count, the piece sizes (two
// bytes each, 0 for the whole rest), then per message three bytes of start and three of
// length into what follows, taken modulo its size, so messages may overlap.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "digest/lanes_driver.h"
#include "digest/md5.h"
#include "digest/md5_lanes.h"
#include "fuzz_check.h"

namespace {

using Digest = std::array<unsigned char, 16>;

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t take(int bytes) {
    size_t v = 0;
    for (int i = 0; i < bytes && size > 0; ++i, ++data, --size) v |= size_t{*data} << (8 * i);
    return v;
  }
};

std::vector<Digest> onLanes(Md5Path path, const std::vector<std::string_view>& messages,
                            const std::vector<size_t>& pieces) {
  Md5Lanes lanes(path);
  FUZZ_CHECK(lanes.path() == path);
  return digestOnLanes(&lanes, messages, pieces);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const size_t count = 1 + in.take(1) % 40;
  std::vector<size_t> pieces(1 + in.take(1) % 4);
  for (size_t& p : pieces) {
    p = in.take(2);
    if (p == 0) p = SIZE_MAX;  // the whole rest
  }
  std::vector<size_t> starts, lengths;
  for (size_t i = 0; i < count; ++i) {
    starts.push_back(in.take(3));
    lengths.push_back(in.take(3));
  }
  std::string_view body(reinterpret_cast<const char*>(in.data), in.size);
  std::vector<std::string_view> messages;
  for (size_t i = 0; i < count; ++i) {
    size_t start = starts[i] % (body.size() + 1);
    messages.push_back(body.substr(start, lengths[i] % (body.size() - start + 1)));
  }

  const std::vector<Digest> scalar = onLanes(Md5Path::kScalar, messages, pieces);
  for (size_t i = 0; i < messages.size(); ++i) {
    Md5 md5;
    md5.update(messages[i].data(), messages[i].size());
    Digest digest;
    std::string err;
    FUZZ_CHECK(md5.finish(&digest, &err) && digest == scalar[i]);
  }
  for (Md5Path path : {Md5Path::kSse2, Md5Path::kAvx2, Md5Path::kAvx512}) {
    if (md5PathRuns(path)) FUZZ_CHECK(onLanes(path, messages, pieces) == scalar);
  }
  return 0;
}
