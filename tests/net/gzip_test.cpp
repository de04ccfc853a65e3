/*
 * Checks GzipDecoder against data compressed by zlib itself. gzipOf makes a stream, and decode
 * pushes it through feed() in pieces and then calls finish(), which is needed to notice a stream
 * that stops early. Error texts are compared only by their beginning, so the decoder may add
 * detail after it.
 */
#include "net/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace {

std::string gzipOf(const std::string& text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound leaves room for the whole result, so the single deflate call with Z_FINISH can
  // reach Z_STREAM_END.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts off the unused rest, whose zero bytes would otherwise follow the member as garbage.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Feeds data in pieces of the given size; returns the decoded text and the error.
std::pair<std::string, std::string> decode(const std::string& data, size_t piece) {
  GzipDecoder decoder;
  std::string out, err;
  BodySink sink = [&](const char* d, size_t n) {
    out.append(d, n);
    return true;
  };
  // The piece size must not be 0, or the loop would not advance. Ten bytes in pieces of 4 go in as
  // 4, 4 and 2; empty data skips the loop and meets finish() alone.
  for (size_t pos = 0; pos < data.size(); pos += piece) {
    if (!decoder.feed(data.data() + pos, std::min(piece, data.size() - pos), sink, &err)) {
      // A refusal by the sink leaves err empty, so it gets a text here and cannot pass for
      // success.
      return {out, err.empty() ? "sink refused" : err};
    }
  }
  decoder.finish(&err);
  return {out, err};
}

std::string bigText() {
  std::string text;
  // The product stays within a 32-bit int: 199999 * 7919 is 1583792081. Beyond roughly 271000
  // rounds it would overflow.
  for (int i = 0; i < 200000; ++i) text += std::to_string(i * 7919 % 1000003) + ",";
  return text;
}

TEST(GzipDecoderTest, DecodesWholeStreamsInAnyPieceSize) {
  const std::string text = bigText();  // decodes to more than one output buffer
  const std::string gz = gzipOf(text);
  // Pieces of one byte split the header and the trailer at each possible place; the last size
  // feeds everything at once.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, gz.size()}) {
    auto [out, err] = decode(gz, piece);
    EXPECT_EQ(err, "") << "piece " << piece;
    EXPECT_EQ(out, text) << "piece " << piece;
  }
}

TEST(GzipDecoderTest, ConcatenatedMembersDecodeAsOneBody) {
  auto [out, err] = decode(gzipOf("first,") + gzipOf("second"), 5);
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "first,second");
}

TEST(GzipDecoderTest, NoDataIsAnEmptyBody) {
  auto [out, err] = decode("", 1);
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "");
}

TEST(GzipDecoderTest, BrokenStreamsAreErrors) {
  const std::string gz = gzipOf(bigText());
  std::string flipped = gz;
  // The trailer is 8 bytes, the CRC and then the length, so this hits the third CRC byte and
  // leaves the length right.
  flipped[flipped.size() - 6] ^= 0x55;  // inside the CRC
  struct Case {
    const char* why;
    std::string data;
    std::string errorStart;
  };
  const Case cases[] = {
      {"cut in the middle", gz.substr(0, gz.size() / 2), "gzip data ended before its end"},
      {"cut before the trailer", gz.substr(0, gz.size() - 4), "gzip data ended before its end"},
      {"checksum wrong", flipped, "corrupt gzip data"},
      {"not gzip at all", "plain text, not compressed", "corrupt gzip data"},
      {"garbage after a member", gzipOf("ok") + "junk", "corrupt gzip data"},
  };
  for (const Case& c : cases) {
    auto [out, err] = decode(c.data, 1000);
    EXPECT_EQ(err.substr(0, c.errorStart.size()), c.errorStart) << c.why << ": " << err;
  }
}

TEST(GzipDecoderTest, SinkRefusalStopsWithoutError) {
  GzipDecoder decoder;
  std::string err;
  const std::string gz = gzipOf("payload");
  // False with an empty err is how a caller tells a refusing sink from corrupt data.
  EXPECT_FALSE(decoder.feed(
      gz.data(), gz.size(), [](const char*, size_t) { return false; }, &err));
  EXPECT_EQ(err, "");
}

}  // namespace
