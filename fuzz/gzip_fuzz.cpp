// The gzip decoder on arbitrary bodies: never a crash, and whatever it accepts
// whole decodes the same in any piece size.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "net/gzip.h"

namespace {

bool decodeAll(std::string_view data, size_t piece, std::string* out) {
  GzipDecoder decoder;
  std::string err;
  BodySink sink = [&](const char* d, size_t n) {
    out->append(d, n);
    return true;
  };
  for (size_t pos = 0; pos < data.size(); pos += piece) {
    std::string_view part = data.substr(pos, piece);
    if (!decoder.feed(part.data(), part.size(), sink, &err)) {
      FUZZ_CHECK(!err.empty());  // our sink never refuses, so a failure names its cause
      return false;
    }
  }
  return decoder.finish(&err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 64 + 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string whole, pieces;
  bool okWhole = decodeAll(body, body.size() + 1, &whole);
  bool okPieces = decodeAll(body, piece, &pieces);
  FUZZ_CHECK(okWhole == okPieces);
  if (okWhole) FUZZ_CHECK(whole == pieces);
  return 0;
}
