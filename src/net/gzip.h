// Decoding a gzip-encoded answer body as it arrives.
#pragma once

#include <memory>
#include <string>

#include "net/http.h"

/// Decodes gzip data (one or more members) piece by piece into a sink. Unlike a
/// decoder that stops quietly at the end of its input, it tells a body that was cut
/// short from a complete one.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  /// Decodes size bytes into sink. Returns false on corrupt data (*err set) or when
  /// the sink refused its output (*err left empty).
  bool feed(const char* data, size_t size, const BodySink& sink, std::string* err);

  /// After the last piece: false with *err set when the data ended inside a member.
  bool finish(std::string* err);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
