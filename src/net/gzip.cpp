#include "net/gzip.h"

#include <zlib.h>

#include <vector>

struct GzipDecoder::State {
  z_stream stream{};
  bool ready = false;
  bool inMember = false;  // bytes of a member have been read and its end not yet
  // Pieces of 64 KiB: a body's pieces as it came and decoded share the download's
  // buffers, which larger decoded pieces would each grow.
  std::vector<unsigned char> out = std::vector<unsigned char>(64 * 1024);
};

GzipDecoder::GzipDecoder() : state_(new State) {
  // 16 + MAX_WBITS: gzip framing only, with its CRC and length checked.
  state_->ready = inflateInit2(&state_->stream, 16 + MAX_WBITS) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (state_->ready) inflateEnd(&state_->stream);
}

bool GzipDecoder::feed(const char* data, size_t size, const BodySink& sink, std::string* err) {
  z_stream& z = state_->stream;
  if (!state_->ready) {
    *err = "gzip decoder could not be set up";
    return false;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = static_cast<uInt>(size);
  // Runs while input is left, or while a full output buffer says more may be pending.
  do {
    if (!state_->inMember) {
      if (z.avail_in == 0) break;
      inflateReset(&z);  // a further member follows the last one
      state_->inMember = true;
    }
    z.next_out = state_->out.data();
    z.avail_out = static_cast<uInt>(state_->out.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t produced = state_->out.size() - z.avail_out;
    if (produced > 0 && !sink(reinterpret_cast<const char*>(state_->out.data()), produced)) {
      return false;
    }
    if (rc == Z_STREAM_END) {
      state_->inMember = false;
    } else if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      break;  // all input taken, nothing more to give yet
    } else if (rc != Z_OK) {
      *err = std::string("corrupt gzip data") + (z.msg ? std::string(": ") + z.msg : "");
      return false;
    }
  } while (z.avail_in > 0 || z.avail_out == 0);
  return true;
}

bool GzipDecoder::finish(std::string* err) {
  if (!state_->inMember) return true;
  *err = "gzip data ended before its end";
  return false;
}
