// One transfer: an address followed through its redirects, the proxy of each hop,
// the answer's headers and body, and the continuation of a body that broke off.
// The session (session.cpp) owns transfers and drives them.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/gzip.h"
#include "net/http.h"
#include "net/rate_cap.h"
#include "net/trust.h"

/// Requests in all for one address: the first and nine redirects.
constexpr int kMaxRequests = 10;

/// True for the redirect statuses that are followed.
bool isFollowedRedirect(long status);

/// One GET with its redirects and tries; each hop is one request on the same easy
/// handle.
struct Transfer {
  std::vector<Transfer*>* heldBy = nullptr;       // the session's transfers that wait to resume
  RateCap* cap = nullptr;                         // the session's, when it has one
  std::vector<Transfer*>* throttledBy = nullptr;  // those the cap holds back
  CURL* curl = nullptr;
  std::string firstUrl;  // where every try starts
  std::string url;       // of the current hop
  int request = 1;       // of this try
  int attempt = 1;
  GetHandlers h;
  BodySink deliver;  // the sink, counting what it took
  bool held = false;
  bool throttled = false;  // paused until the session's rate cap lets it on
  // The current hop, for the idle limit (holds.cpp):
  bool inMulti = false;                         // in the session's multi handle
  bool sent = false;                            // its request has gone out
  std::chrono::steady_clock::time_point added;  // to the multi handle
  // When it last heard anything, or was sent, or was let on after being held back.
  std::chrono::steady_clock::time_point heard;
  bool freshConnection = false;  // the next hop opens a connection of its own
  std::string failure;           // why the session ended this hop, in place of libcurl's text
  bool sinkStopped = false;
  // The body across tries:
  int64_t delivered = 0;    // bytes the sink took since the body started
  std::string validator;    // of the answer the body started with, for If-Range
  int64_t bodyTotal = -1;   // the size that answer gave the body, -1 when unknown
  int64_t rangeFrom = -1;   // this try asks for the body from this byte on
  bool wrongRange = false;  // and the answer was for another range
  curl_slist* rangeHeaders = nullptr;
  std::chrono::steady_clock::time_point due;  // of a try that waits
  // Of the last answer seen, which is the final one once the transfer is over:
  std::string statusLine;
  bool headersComplete = false;  // its blank line arrived
  bool bodyOpen = false;         // its body is the one asked for, going to the sink
  bool gzip = false;             // its body is gzip-encoded
  int64_t dropped = 0;           // bytes of its body read and dropped, as it is not asked for
  bool droppedCut = false;       // and the transfer ended there, before the body's end
  std::string etag, lastModified, contentRange, retryAfter, location;
  int64_t contentLength = -1;
  std::unique_ptr<GzipDecoder> decoder;  // checks a gzip body and feeds h.decoded
  std::string decodeError;               // why a gzip body does not decode; it still arrives
  char errorBuffer[CURL_ERROR_SIZE] = {};
  long socketError = 0;  // why this hop's last socket could not be made, or 0

  ~Transfer() { curl_slist_free_all(rangeHeaders); }

  std::string errorText(CURLcode rc) const {
    if (!failure.empty()) return failure;
    return errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(rc);
  }

  void setTotal(int64_t total) {
    if (h.progress) h.progress->total = total;
  }
};

/// Where the redirect that ended t's hop points, resolved against the hop's URL as
/// libcurl resolves it; null when it points nowhere.
std::optional<std::string> redirectTarget(const Transfer& t);

/// True when t's hop got no answer (with rc) because descriptors ran out.
bool failedForWantOfDescriptors(const Transfer& t, CURLcode rc);

/// The easy handles of a session that no transfer holds, kept for the next one;
/// each is cleaned up with the pool.
class EasyHandles {
 public:
  EasyHandles() = default;
  ~EasyHandles();
  EasyHandles(const EasyHandles&) = delete;
  EasyHandles& operator=(const EasyHandles&) = delete;

  /// A kept handle, or a new one; null when libcurl cannot make one.
  CURL* take();

  /// Keeps curl (may be null) for the next transfer.
  void giveBack(CURL* curl);

 private:
  std::vector<CURL*> kept_;
};

/// Sets up the easy handle of t for a hop that connects to the server of t's URL,
/// as its GETs will, and stops before sending its request: the connection stays for
/// them. False when there is to be none: through a proxy it would be a tunnel of its
/// own, which the proxy may count or refuse.
bool prepareSpareHop(Transfer* t, curl_slist* acceptGzip, const TrustedRoots& roots);

/// Sets up the easy handle of t for its current hop: the proxy the environment
/// names for the URL, the request's headers, TLS with roots, a receive buffer of
/// bufferKib KiB and the callbacks that take the answer. acceptGzip is the header
/// list of a request that is no continuation. False with *err when the hop cannot
/// be sent.
bool prepareHop(Transfer* t, curl_slist* acceptGzip, const TrustedRoots& roots, long bufferKib,
                std::string* err);
