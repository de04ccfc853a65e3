#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "build_config.h"
#include "net/gzip.h"
#include "net/http.h"
#include "net/proxy.h"
#include "net/trust.h"
#include "os/environment.h"
#include "os/resources.h"
#include "text/text.h"

namespace {

// libcurl's receive buffer; larger than its 16 KiB default for fewer reads and
// writes per body (bench/tuning.sh measures the sizes).
#ifndef KANDRELO_RECEIVE_BUFFER_KIB
#define KANDRELO_RECEIVE_BUFFER_KIB 256
#endif
constexpr long kReceiveBufferKib = KANDRELO_RECEIVE_BUFFER_KIB;

// Requests in all for one address: the first and nine redirects.
constexpr int kMaxRequests = 10;

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isHttps(std::string_view url) {
  return asciiLowercase(url.substr(0, 8)) == "https://";
}

// Checks the scheme ourselves: libcurl would guess one for "host:port/path".
bool checkScheme(const std::string& url, std::string* err) {
  std::string start = asciiLowercase(std::string_view(url).substr(0, 8));
  if (start.starts_with("http://") || start.starts_with("https://")) return true;
  // As URLs are read, "localhost:8080/x/" has the scheme "localhost".
  size_t end = 0;
  while (end < url.size() && isSchemeChar(url[end])) ++end;
  std::string scheme = (end > 0 && end < url.size() && url[end] == ':') ? url.substr(0, end) : "";
  *err = "unsupported protocol scheme \"" + scheme + "\"";
  return false;
}

// Bytes that may not stand in a request line as they are go out percent-encoded,
// with the sets browsers use: controls, space and non-ASCII bytes everywhere, and
// " < > ` { } in the path (" < > ' in the query). "?", "#", "%" and "\" stay as
// written, so a name keeps its meaning and reaches a server byte for byte.
std::string encodeForWire(const std::string& url) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  bool inQuery = false;
  for (char ch : url) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (ch == '?' || ch == '#') inQuery = true;
    bool escape =
        c <= 0x20 || c >= 0x7f ||
        std::string_view(inQuery ? "\"<>'" : "\"<>`{}").find(ch) != std::string_view::npos;
    if (escape) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

long secondsFromEnv(const char* name, long fallback) {
  const char* value = environmentVariable(name);
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  long n = std::strtol(value, &end, 10);
  return (*end == '\0' && n > 0) ? n : fallback;
}

// Waits are counted in seconds of this clock.
using Clock = std::chrono::steady_clock;

// A try waits at most this long, and an answer that asks for more is not tried again.
constexpr long kLongestWaitSeconds = 60;

// Failures of the connection rather than of the request: the next try may well work.
// A refused connection, an unknown host and TLS failures are not among them.
bool isPassingFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    default: return false;
  }
}

// Answers that say the server, or one on the way, cannot serve the request just now.
bool isPassingStatus(long status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504;
}

// The wait a Retry-After value asks for, in seconds (0 for a date gone by), or -1
// when the value is neither a number of seconds nor a date.
long retryAfterSeconds(const std::string& value) {
  if (value.empty()) return -1;
  if (value.find_first_not_of("0123456789") == std::string::npos) {
    return value.size() > 9 ? kLongestWaitSeconds + 1 : std::stol(value);
  }
  time_t when = curl_getdate(value.c_str(), nullptr);
  if (when == -1) return -1;
  time_t now = std::time(nullptr);
  return when > now ? static_cast<long>(std::min<time_t>(when - now, kLongestWaitSeconds + 1)) : 0;
}

// A whole number that starts text, or -1.
int64_t leadingNumber(std::string_view text) {
  size_t end = text.find_first_not_of("0123456789");
  std::string_view digits = text.substr(0, end);
  if (digits.empty() || digits.size() > 18) return -1;
  return std::stoll(std::string(digits));
}

// One GET with its redirects and tries; each hop is one request on the same easy
// handle.
struct Get {
  HttpSession::Impl* owner = nullptr;
  CURL* curl = nullptr;
  std::string firstUrl;  // where every try starts
  std::string url;       // of the current hop
  int request = 1;       // of this try
  int attempt = 1;
  GetHandlers h;
  BodySink deliver;  // the sink, counting what it took
  bool held = false;
  bool sinkStopped = false;
  // The body across tries:
  int64_t delivered = 0;    // bytes the sink took since the body started
  std::string validator;    // of the answer the body started with, for If-Range
  int64_t bodyTotal = -1;   // the size that answer gave the body, -1 when unknown
  int64_t rangeFrom = -1;   // this try asks for the body from this byte on
  bool wrongRange = false;  // and the answer was for another range
  curl_slist* rangeHeaders = nullptr;
  Clock::time_point due;  // of a try that waits
  // Of the last answer seen, which is the final one once the transfer is over:
  std::string statusLine;
  bool headersComplete = false;  // its blank line arrived
  bool bodyOpen = false;         // its body is the one asked for, going to the sink
  bool gzip = false;             // its body is gzip-encoded
  std::string etag, lastModified, contentRange, retryAfter;
  int64_t contentLength = -1;
  std::unique_ptr<GzipDecoder> decoder;
  std::string decodeError;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  ~Get() { curl_slist_free_all(rangeHeaders); }

  std::string errorText(CURLcode rc) const {
    return errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(rc);
  }

  void setTotal(int64_t total) {
    if (h.progress) h.progress->total = total;
  }
};

// The first answer of a body sets the file's start; a continuation must answer for
// exactly the bytes that were asked for. False aborts the answer.
bool beginBody(Get* t, long status) {
  if (status == 206) {
    if (t->rangeFrom < 0) return true;  // not asked for: an answer like any other
    // "bytes N-M/T": the rest from N, to the end of a file of the size it had.
    std::string_view range = t->contentRange;
    size_t dash = range.find('-'), slash = range.find('/');
    int64_t last = dash == std::string_view::npos ? -1 : leadingNumber(range.substr(dash + 1));
    int64_t total = slash == std::string_view::npos ? -1 : leadingNumber(range.substr(slash + 1));
    bool unknownTotal = slash != std::string_view::npos && range.substr(slash + 1) == "*";
    bool rest = range.starts_with("bytes ") && leadingNumber(range.substr(6)) == t->rangeFrom &&
                last >= t->rangeFrom && (unknownTotal || last + 1 == total) &&
                (t->bodyTotal < 0 || total == t->bodyTotal);
    if (t->gzip || !rest) {
      t->wrongRange = true;
      return false;
    }
    t->bodyOpen = true;
    t->setTotal(total);
    return true;
  }
  // A whole body, asked for or not: what an earlier try brought is void.
  if (t->delivered > 0) {
    t->h.restart();
    t->delivered = 0;
    if (t->h.progress) t->h.progress->received = 0;
  }
  t->bodyOpen = true;
  t->decoder.reset();
  t->decodeError.clear();
  // A range of an encoded body is no range of the file: such a body starts over.
  // If-Range takes only a strong tag; a weak one would always bring the whole body.
  bool strongTag = !t->etag.empty() && !t->etag.starts_with("W/");
  t->validator = t->gzip ? "" : strongTag ? t->etag : t->lastModified;
  t->bodyTotal = t->gzip ? -1 : t->contentLength;
  t->setTotal(t->bodyTotal);
  return true;
}

extern "C" size_t onHeader(char* data, size_t size, size_t count, void* user) {
  Get* t = static_cast<Get*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    t->statusLine.assign(line);
    t->headersComplete = false;
    t->bodyOpen = false;
    t->gzip = false;
    t->etag.clear();
    t->lastModified.clear();
    t->contentRange.clear();
    t->retryAfter.clear();
    t->contentLength = -1;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // An interim answer (1xx) is not the answer: another head follows it.
    if (status < 100 || status >= 200) t->headersComplete = true;
    if ((status == 200 || status == 206) && !beginBody(t, status)) return 0;
  } else {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name = asciiLowercase(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() &&
           std::string_view(" \t\r\n").find(value.back()) != std::string_view::npos) {
      value.remove_suffix(1);
    }
    if (name == "content-encoding") {
      t->gzip = asciiLowercase(value).find("gzip") != std::string::npos;
    } else if (name == "etag") {
      t->etag.assign(value);
    } else if (name == "last-modified") {
      t->lastModified.assign(value);
    } else if (name == "content-range") {
      t->contentRange.assign(value);
    } else if (name == "retry-after") {
      t->retryAfter.assign(value);
    } else if (name == "content-length") {
      t->contentLength = leadingNumber(value);
    }
  }
  return n;
}

void holdGet(Get* t);

extern "C" size_t onBody(char* data, size_t size, size_t count, void* user) {
  Get* t = static_cast<Get*>(user);
  size_t n = size * count;
  if (!t->bodyOpen) return n;  // bodies of redirects and errors are read and dropped
  // Asked before anything of the piece is used, so that libcurl hands the same
  // piece over again once the transfer is resumed.
  if (t->h.gate && !t->h.gate()) {
    holdGet(t);
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->gzip) {
    // Decoded here rather than by libcurl, which takes a gzip stream that breaks
    // off at a clean end of the transfer for a complete one.
    if (!t->decoder) t->decoder = std::make_unique<GzipDecoder>();
    if (!t->decoder->feed(data, n, t->deliver, &t->decodeError)) {
      t->sinkStopped = t->decodeError.empty();
      return 0;
    }
    return n;
  }
  if (!t->deliver(data, n)) {
    t->sinkStopped = true;
    return 0;
  }
  return n;
}

}  // namespace

struct HttpSession::Impl {
  CURLM* multi = nullptr;
  std::mutex wakeMutex;              // wake() comes from any thread, and the handle may be replaced
  curl_slist* acceptGzip = nullptr;  // the client offers gzip and decodes it itself
  std::vector<CURL*> idle;           // easy handles kept for the next GET
  std::set<Get*> active;
  std::vector<Get*> held;
  std::vector<Get*> waiting;  // tries that start once they are due
  size_t expected = 0;        // GETs announced by expect() and not yet started
  std::deque<Get*> queued;    // GETs waiting for a handle, in the order they came
  long maxHostConnections = 1;
  bool http1Seen = false;  // some answer came over HTTP/1.x
  RetryPolicy retry;
  TrustedRoots roots;  // chosen once: neither the environment nor /etc moves

  // The connections of the session: connections kept for reuse, the name cache.
  void openMulti() {
    multi = curl_multi_init();
    if (multi == nullptr) return;
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, maxHostConnections);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  }

  // Starts the current hop of t; false with *err when it cannot be sent.
  bool startHop(Get* t, std::string* err) {
    if (!checkScheme(t->url, err)) return false;
    ProxyChoice proxy =
        chooseProxy(t->url, [](const char* name) { return environmentVariable(name); });
    if (!proxy.error.empty()) {
      *err = proxy.error;
      return false;
    }
    CURL* curl = t->curl;
    curl_easy_reset(curl);
    t->errorBuffer[0] = '\0';
    t->statusLine.clear();
    t->headersComplete = false;
    t->gzip = false;
    std::string wire = encodeForWire(t->url);
    curl_easy_setopt(curl, CURLOPT_URL, wire.c_str());
    curl_easy_setopt(curl, CURLOPT_PRIVATE, t);
    // libcurl would otherwise flip SIGPIPE for the whole process while it works,
    // which a thread of its own must not do; the thread blocks SIGPIPE instead.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // names go out as written, "./" included
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t->errorBuffer);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    if (t->rangeFrom >= 0) {
      // The rest of a body, and only if the file is still the one it started with;
      // a continuation is never asked for encoded, so its bytes are the file's.
      curl_slist_free_all(t->rangeHeaders);
      t->rangeHeaders = curl_slist_append(nullptr, ("If-Range: " + t->validator).c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, t->rangeHeaders);
      curl_easy_setopt(curl, CURLOPT_RANGE, (std::to_string(t->rangeFrom) + "-").c_str());
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, acceptGzip);
    }
    // Servers and their firewalls may refuse a request that names no client.
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "kandrelo/" KANDRELO_VERSION);
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // Over TLS, where HTTP/2 may be offered, a transfer waits for a connection that
    // can multiplex rather than opening another one; plain http is HTTP/1.1 alone.
    curl_easy_setopt(curl, CURLOPT_PIPEWAIT, isHttps(t->url) ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Windows' TLS (Schannel) checks revocation too; a certificate that names no
    // reachable revocation server is not failed for that alone. Other TLS
    // libraries ignore the flag.
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    if (!roots.file.empty() || !roots.dir.empty()) {
      // Chosen roots replace the library's built-in ones, which may name a bundle
      // this machine does not have: that alone would fail every https request.
      curl_easy_setopt(curl, CURLOPT_CAINFO, roots.file.empty() ? nullptr : roots.file.c_str());
      curl_easy_setopt(curl, CURLOPT_CAPATH, roots.dir.empty() ? nullptr : roots.dir.c_str());
    }
    // A connection attempt, TLS included, gives up after 30 s; keep-alive probes
    // find a peer that vanished. A slow transfer that still moves is never cut.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                     secondsFromEnv("KANDRELO_TEST_CONNECT_TIMEOUT", 30));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, secondsFromEnv("KANDRELO_TEST_KEEPALIVE", 15));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, secondsFromEnv("KANDRELO_TEST_KEEPALIVE", 15));
    // A lone transfer gets the large buffer; many at once share about a MiB, the ones
    // about to start counted in, as each buffer is taken when its transfer starts.
    long sharing = static_cast<long>(std::min(active.size() + expected, launchLimit(t->url)));
    long kib = std::clamp<long>(1024 / std::max(1L, sharing), 16, kReceiveBufferKib);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kib * 1024L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, t);
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
      *err = "the HTTP client could not start the request";
      return false;
    }
    return true;
  }

  // Ends t: its handle goes back to the pool and done learns the outcome.
  void finish(Get* t, bool answered, const HttpAnswer& answer, const std::string& err) {
    active.erase(t);
    if (t->curl != nullptr) idle.push_back(t->curl);
    std::unique_ptr<Get> owned(t);
    owned->h.done(answered, answer, err);
    launchQueued();
  }

  // How many GETs may hold a handle at once. Over HTTP/1.1 only one transfer runs
  // on a connection, so those beyond the connections would only hold memory while
  // they wait; until a server has answered over HTTP/1.1, https may multiplex.
  size_t launchLimit(const std::string& url) const {
    return isHttps(url) && !http1Seen ? std::numeric_limits<size_t>::max()
                                      : static_cast<size_t>(maxHostConnections);
  }

  // Gives t a handle and sends its first request, or queues it behind the others.
  void launch(Get* t) {
    if (active.size() >= launchLimit(t->url) || !queued.empty()) {
      queued.push_back(t);
      return;
    }
    launchNow(t);
  }

  void launchNow(Get* t) {
    if (!idle.empty()) {
      t->curl = idle.back();
      idle.pop_back();
    } else if (multi != nullptr) {
      t->curl = curl_easy_init();
    }
    active.insert(t);
    std::string err;
    if (t->curl == nullptr) {
      finish(t, false, {}, "the HTTP client could not be set up");
    } else if (!startHop(t, &err)) {
      finish(t, false, {}, err);
    }
  }

  void launchQueued() {
    while (!queued.empty() && active.size() < launchLimit(queued.front()->url)) {
      Get* t = queued.front();
      queued.pop_front();
      launchNow(t);
    }
  }

  // Sets t to be tried again after waitSeconds (-1: the next step of the backoff);
  // false when no try is left.
  bool tryAgain(Get* t, long waitSeconds) {
    if (t->attempt > retry.retries) return false;
    long seconds = waitSeconds >= 0
                       ? waitSeconds
                       : std::min(kLongestWaitSeconds, 1L << std::min(t->attempt - 1, 6));
    ++t->attempt;
    t->request = 1;
    t->url = t->firstUrl;
    t->due = Clock::now() + std::chrono::milliseconds(seconds * retry.secondMs);
    if (t->h.progress) {
      t->h.progress->attempt = t->attempt;
      t->h.progress->retryAtMs = steadyMs() + seconds * retry.secondMs;
    }
    waiting.push_back(t);
    return true;
  }

  // Starts the tries that are due; returns the milliseconds until the next one, or
  // -1 when none waits.
  long startDueTries() {
    Clock::time_point now = Clock::now();
    std::vector<Get*> due;
    long next = -1;
    for (auto it = waiting.begin(); it != waiting.end();) {
      if ((*it)->due <= now) {
        due.push_back(*it);
        it = waiting.erase(it);
        continue;
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>((*it)->due - now).count();
      next = next < 0 ? static_cast<long>(ms) : std::min(next, static_cast<long>(ms));
      ++it;
    }
    for (Get* t : due) {
      if (t->h.progress) t->h.progress->retryAtMs = 0;
      std::string err;
      if (!startHop(t, &err)) finish(t, false, {}, err);
    }
    return next;
  }

  // A hop is over: follow a redirect, try again after a passing failure, or end the
  // GET with what it got.
  void hopDone(Get* t, CURLcode rc) {
    curl_multi_remove_handle(multi, t->curl);
    if (t->held) {
      held.erase(std::find(held.begin(), held.end(), t));
      t->held = false;
    }
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    long version = 0;
    curl_easy_getinfo(t->curl, CURLINFO_HTTP_VERSION, &version);
    if (version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1) http1Seen = true;
    const bool continued = t->rangeFrom >= 0;
    t->rangeFrom = -1;
    if (status == 0 || !t->headersComplete) {
      // An answer whose header block broke off is no answer at all.
      std::string err = rc != CURLE_OK
                            ? t->errorText(rc)
                            : std::string("connection closed inside the answer's headers");
      // A proxy that refused the tunnel answered: only a passing refusal is tried again.
      long connectStatus = 0;
      curl_easy_getinfo(t->curl, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
      bool passing = connectStatus >= 300 ? isPassingStatus(connectStatus)
                                          : rc == CURLE_OK || isPassingFailure(rc);
      if (passing && tryAgain(t, -1)) {
        keepBody(t);
        return;
      }
      HttpAnswer none;
      long osError = 0;
      curl_easy_getinfo(t->curl, CURLINFO_OS_ERRNO, &osError);
      none.outOfSockets = rc == CURLE_COULDNT_CONNECT && isDescriptorShortage(osError);
      finish(t, false, none, err);
      return;
    }
    char* location = nullptr;
    curl_easy_getinfo(t->curl, CURLINFO_REDIRECT_URL, &location);
    if (isFollowedRedirect(status) && location != nullptr) {
      if (t->request == kMaxRequests) {
        finish(t, false, {},
               "stopped after " + std::to_string(kMaxRequests) + " requests: too many redirects");
        return;
      }
      ++t->request;
      t->url = location;
      t->rangeFrom = continued ? t->delivered : -1;
      std::string err;
      if (!startHop(t, &err)) finish(t, false, {}, err);
      return;
    }
    HttpAnswer answer;
    answer.status = status;
    answer.statusText = statusTextFor(t->statusLine, status);
    // The rest of a body is, for the caller, the body it asked for.
    if (status == 206 && t->bodyOpen) answer.status = 200;
    if (t->wrongRange) {
      // The continuation answered for other bytes: the next try starts over.
      t->wrongRange = false;
      t->validator.clear();
      if (tryAgain(t, 0)) return;
      // Out of tries, the body is still the broken one of the try before.
      answer.status = 200;
      answer.bodyError = "the server did not send the rest of the body where it broke off";
    } else if (isPassingStatus(status)) {
      long asked = retryAfterSeconds(t->retryAfter);
      if (asked <= kLongestWaitSeconds && tryAgain(t, asked)) {
        keepBody(t);
        return;
      }
    } else if (t->bodyOpen && !t->sinkStopped) {
      if (!t->decodeError.empty()) {
        answer.bodyError = t->decodeError;
      } else if (rc != CURLE_OK) {
        answer.bodyError = t->errorText(rc);
        if (isPassingFailure(rc) && tryAgain(t, -1)) {
          keepBody(t);
          return;
        }
      } else if (t->decoder && !t->decoder->finish(&answer.bodyError)) {
        // The data ended inside a gzip member: the connection closed too soon.
        if (tryAgain(t, -1)) return;
      }
    } else if (continued && status != 200 && status != 206) {
      // Any other answer to a continuation fails this try; the next starts over.
      t->validator.clear();
      if (tryAgain(t, -1)) return;
    }
    finish(t, true, answer, "");
  }

  // Before a try that follows a broken one: it asks for the rest of the body when
  // bytes of it arrived under a validator; otherwise the body starts over.
  void keepBody(Get* t) {
    if (t->delivered > 0 && !t->validator.empty()) t->rangeFrom = t->delivered;
  }
};

namespace {

void holdGet(Get* t) {
  t->held = true;
  t->owner->held.push_back(t);
}

}  // namespace

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

HttpSession::HttpSession(long maxHostConnections, RetryPolicy retry) : impl_(new Impl) {
  impl_->retry = retry;
  impl_->maxHostConnections = std::max(1L, maxHostConnections);
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (initialised) impl_->openMulti();
  impl_->acceptGzip = curl_slist_append(nullptr, "Accept-Encoding: gzip");
  impl_->roots = chooseTrustedRoots([](const char* name) { return environmentVariable(name); },
                                    KANDRELO_SEARCH_TRUSTED_ROOTS, probePath);
}

HttpSession::~HttpSession() {
  for (Get* t : impl_->queued) delete t;
  for (Get* t : impl_->active) {
    curl_multi_remove_handle(impl_->multi, t->curl);
    curl_easy_cleanup(t->curl);
    delete t;
  }
  for (CURL* curl : impl_->idle) curl_easy_cleanup(curl);
  if (impl_->multi != nullptr) curl_multi_cleanup(impl_->multi);
  curl_slist_free_all(impl_->acceptGzip);
}

void HttpSession::start(const std::string& url, GetHandlers handlers) {
  Get* t = new Get;
  t->owner = impl_.get();
  t->firstUrl = url;
  t->url = url;
  t->h = std::move(handlers);
  t->deliver = [t](const char* data, size_t size) {
    if (!t->h.sink(data, size)) return false;
    t->delivered += static_cast<int64_t>(size);
    if (t->h.progress) t->h.progress->received = t->delivered;
    return true;
  };
  if (impl_->expected > 0) --impl_->expected;
  impl_->launch(t);
}

int HttpSession::run(int timeoutMs) {
  if (impl_->multi == nullptr) return 0;
  impl_->startDueTries();
  int running = 0;
  curl_multi_perform(impl_->multi, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Get* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    impl_->hopDone(t, msg->data.result);
  }
  long nextTry = impl_->startDueTries();
  if (nextTry >= 0 && nextTry < timeoutMs) timeoutMs = static_cast<int>(nextTry);
  if (!impl_->active.empty()) curl_multi_poll(impl_->multi, nullptr, 0, timeoutMs, nullptr);
  return static_cast<int>(impl_->active.size() + impl_->queued.size());
}

void HttpSession::expect(size_t count) {
  impl_->expected = count;
}

void HttpSession::resumeHeld() {
  std::vector<Get*> held;
  held.swap(impl_->held);
  // Resuming may deliver the held piece at once, and the gate may hold it again.
  for (Get* t : held) {
    t->held = false;
    curl_easy_pause(t->curl, CURLPAUSE_CONT);
  }
}

bool HttpSession::anyHeld() const {
  return !impl_->held.empty();
}

void HttpSession::closeIdleConnections() {
  if (impl_->multi == nullptr || !impl_->active.empty() || !impl_->queued.empty()) return;
  // libcurl closes the connections it keeps only with the handle that keeps them.
  std::lock_guard<std::mutex> lock(impl_->wakeMutex);
  curl_multi_cleanup(impl_->multi);
  impl_->openMulti();
}

void HttpSession::dropAbandoned() {
  auto abandoned = [](const Get* t) { return t->h.abandoned && t->h.abandoned(); };
  std::vector<Get*> drop;
  // Queued ones first, so that ending the others launches none of them.
  for (auto it = impl_->queued.begin(); it != impl_->queued.end();) {
    if (abandoned(*it)) {
      drop.push_back(*it);
      it = impl_->queued.erase(it);
    } else {
      ++it;
    }
  }
  for (Get* t : impl_->active) {
    if (abandoned(t)) drop.push_back(t);
  }
  for (Get* t : drop) {
    if (t->curl != nullptr) curl_multi_remove_handle(impl_->multi, t->curl);
    std::erase(impl_->waiting, t);
    std::erase(impl_->held, t);
    t->held = false;
    if (impl_->active.count(t) != 0) {
      impl_->finish(t, false, {}, "abandoned");
    } else {
      std::unique_ptr<Get> owned(t);
      owned->h.done(false, {}, "abandoned");
    }
  }
}

void HttpSession::wake() {
  std::lock_guard<std::mutex> lock(impl_->wakeMutex);
  if (impl_->multi != nullptr) curl_multi_wakeup(impl_->multi);
}
