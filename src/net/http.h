// HTTP service: GETs with redirects, proxies and TLS, many at once over shared
// connections, all driven by one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

/// What a GET obtained, when it obtained an answer at all.
struct HttpAnswer {
  long status = 0;            // status code of the final answer
  std::string statusText;     // code, space, reason phrase: "404 Not Found"
  std::string bodyError;      // why the body of a 200 answer broke off, or ""
  bool outOfSockets = false;  // with no answer: the connection found no descriptor
  bool encoded = false;       // the body of a 200 answer came gzip-encoded, and whole
  std::string decodeError;    // why such a body does not decode, or ""
};

/// Receives the body of a 200 answer piece by piece; returning false aborts it.
using BodySink = std::function<bool(const char* data, size_t size)>;

/// Asked before each piece of a body: false holds the transfer back until
/// HttpSession::resumeHeld(), so a slow consumer bounds what waits in memory.
using BodyGate = std::function<bool()>;

/// Called once when a GET is over: answered is false (with err, and answer telling
/// only outOfSockets) when no answer was obtained.
using HttpDone =
    std::function<void(bool answered, const HttpAnswer& answer, const std::string& err)>;

/// How a GET that failed for a passing reason is tried again.
struct RetryPolicy {
  int retries = 0;       // tries after the first
  long secondMs = 1000;  // how long one second of waiting lasts (shortened by tests)
};

/// What bounds the transfers of a session as they run.
struct TransferLimits {
  /// A hop that has sent its request and then receives nothing for this many
  /// seconds is ended as a broken connection is; 0 waits for ever. Time in which
  /// the session holds a transfer back itself does not count.
  long idleSeconds = 0;
  /// Bytes of bodies received per second by all transfers together; 0: no cap.
  int64_t bytesPerSecond = 0;
};

/// How far a GET has come, written by the thread that drives it and read by any.
struct TransferProgress {
  std::atomic<int64_t> received{0};   // bytes of the body so far
  std::atomic<int64_t> total{-1};     // bytes of the whole body, -1 while unknown
  std::atomic<int> attempt{1};        // the try under way or waited for, from 1
  std::atomic<int64_t> retryAtMs{0};  // while a try waits: when it starts (steadyMs())
};

/// Milliseconds of a steady clock, the one of TransferProgress::retryAtMs.
int64_t steadyMs();

/// What a GET reports to, on the thread that drives the session.
struct GetHandlers {
  /// Takes the body as it came, gzip-encoded or not.
  BodySink sink;
  /// May be null; takes a gzip-encoded body decoded, beside sink.
  BodySink decoded;
  BodyGate gate;
  /// The body delivered so far is void: the next piece starts it over.
  std::function<void()> restart;
  HttpDone done;
  std::shared_ptr<TransferProgress> progress;  // may be null
  /// May be null; true once the caller wants nothing more of this GET.
  std::function<bool()> abandoned;
};

/// GETs in flight over connections that live as long as the object. Every call but
/// wake() belongs to one thread, the one that drives the session.
class HttpSession {
 public:
  /// maxHostConnections caps the connections to one host; further HTTP/1.1
  /// transfers wait for a free one, HTTP/2 ones share a connection.
  /// A GET whose connection broke, or that got a passing server error, is tried
  /// again as retry says, continuing a broken body where the server allows it.
  HttpSession(long maxHostConnections, RetryPolicy retry, TransferLimits limits = {});
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  /// Starts a GET of url, following redirects; the body of a final 200 answer goes
  /// to the sink, and done is called at the end (at once, when it cannot start).
  /// The body of any other answer is read only up to 64 KiB, and dropped.
  void start(const std::string& url, GetHandlers handlers);

  /// Moves the transfers on, waiting up to timeoutMs for the network, a try that
  /// is due, or wake(); returns the number of GETs still going.
  int run(int timeoutMs);

  /// Opens count connections to url's server besides those its GETs open, each
  /// ready for them before they are asked for; no request goes out on them.
  void openSpareConnections(const std::string& url, int count);

  /// Says that count more GETs are about to start, so that the receive memory is
  /// shared out among them and those in flight from the first one on.
  void expect(size_t count);

  /// Resumes the transfers that their gate held back.
  void resumeHeld();


  /// True when some transfer waits for resumeHeld().
  bool anyHeld() const;

  /// True while a spare connection is still being opened: run() moves it on.
  bool openingSpares() const;

  /// Ends at once, with no answer, every GET whose handlers say it is abandoned,
  /// wherever it is: waiting for a connection, a try, an answer or its body.
  void dropAbandoned();

  /// Closes the connections kept for reuse, giving back their descriptors; does
  /// nothing while a GET is under way or waiting.
  void closeIdleConnections();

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
