// HTTP service: GET with redirects, proxies and TLS, one connection kept for a run.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

/// What a GET obtained, when it obtained an answer at all.
struct HttpAnswer {
  long status = 0;         // status code of the final answer
  std::string statusText;  // code, space, reason phrase: "404 Not Found"
  std::string bodyError;   // why the body of a 200 answer broke off, or ""
};

/// Receives the body of a 200 answer piece by piece; returning false aborts it.
using BodySink = std::function<bool(const char* data, size_t size)>;

/// An HTTP client whose connections live as long as the object.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// GETs url, following redirects. The body of a final 200 answer goes to sink.
  /// Returns false with *err set when no answer was obtained.
  bool get(const std::string& url, const BodySink& sink, HttpAnswer* answer, std::string* err);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The standard reason phrase of an HTTP status code, or "" for an unknown one.
std::string_view reasonPhrase(long status);

/// The status text of an answer from its status line: "404 Gone Fishing" as sent,
/// or the code and its standard phrase when the line carries none (HTTP/2).
std::string statusTextFor(std::string_view statusLine, long status);
