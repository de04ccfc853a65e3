// HTTP service: GETs with redirects, proxies and TLS, many at once over shared
// connections, all driven by one thread.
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

/// Asked before each piece of a body: false holds the transfer back until
/// HttpSession::resumeHeld(), so a slow consumer bounds what waits in memory.
using BodyGate = std::function<bool()>;

/// Called once when a GET is over: answered is false (with err) when no answer
/// was obtained.
using HttpDone =
    std::function<void(bool answered, const HttpAnswer& answer, const std::string& err)>;

/// GETs in flight over connections that live as long as the object. Every call but
/// wake() belongs to one thread, the one that drives the session.
class HttpSession {
 public:
  /// maxHostConnections caps the connections to one host; further HTTP/1.1
  /// transfers wait for a free one, HTTP/2 ones share a connection.
  explicit HttpSession(long maxHostConnections);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  /// Starts a GET of url, following redirects; the body of a final 200 answer goes
  /// to sink, and done is called at the end (at once, when it cannot start).
  void start(const std::string& url, BodySink sink, BodyGate gate, HttpDone done);

  /// Moves the transfers on, waiting up to timeoutMs for the network or wake();
  /// returns the number of GETs still going.
  int run(int timeoutMs);

  /// Resumes the transfers that their gate held back.
  void resumeHeld();

  /// True when some transfer waits for resumeHeld().
  bool anyHeld() const;

  /// Makes a run() that waits return early. Safe from any thread.
  void wake();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// The standard reason phrase of an HTTP status code, or "" for an unknown one.
std::string_view reasonPhrase(long status);

/// The status text of an answer from its status line: "404 Gone Fishing" as sent,
/// or the code and its standard phrase when the line carries none (HTTP/2).
std::string statusTextFor(std::string_view statusLine, long status);
