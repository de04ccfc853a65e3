#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "build_config.h"
#include "mirror/environment.h"
#include "mirror/gzip.h"
#include "mirror/http.h"
#include "mirror/proxy.h"
#include "mirror/text.h"
#include "mirror/trust.h"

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

// One GET with its redirects; each hop is one request on the same easy handle.
struct Get {
  HttpSession::Impl* owner = nullptr;
  CURL* curl = nullptr;
  std::string url;  // of the current hop
  int request = 1;
  BodySink sink;
  BodyGate gate;
  HttpDone done;
  bool held = false;
  bool sinkStopped = false;
  // Of the last answer seen, which is the final one once the transfer is over:
  std::string statusLine;
  bool headersComplete = false;  // its blank line arrived
  bool gzip = false;             // its body is gzip-encoded
  std::unique_ptr<GzipDecoder> decoder;
  std::string decodeError;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  std::string errorText(CURLcode rc) const {
    return errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(rc);
  }
};

extern "C" size_t onHeader(char* data, size_t size, size_t count, void* user) {
  Get* t = static_cast<Get*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    t->statusLine.assign(line);
    t->headersComplete = false;
    t->gzip = false;
  } else if (line == "\r\n" || line == "\n") {
    t->headersComplete = true;
  } else {
    std::string lower = asciiLowercase(line);
    if (lower.starts_with("content-encoding:")) t->gzip = lower.find("gzip") != std::string::npos;
  }
  return n;
}

void holdGet(Get* t);

extern "C" size_t onBody(char* data, size_t size, size_t count, void* user) {
  Get* t = static_cast<Get*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return n;  // bodies of redirects and errors are read and dropped
  // Asked before anything of the piece is used, so that libcurl hands the same
  // piece over again once the transfer is resumed.
  if (t->gate && !t->gate()) {
    holdGet(t);
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->gzip) {
    // Decoded here rather than by libcurl, which takes a gzip stream that breaks
    // off at a clean end of the transfer for a complete one.
    if (!t->decoder) t->decoder = std::make_unique<GzipDecoder>();
    if (!t->decoder->feed(data, n, t->sink, &t->decodeError)) {
      t->sinkStopped = t->decodeError.empty();
      return 0;
    }
    return n;
  }
  if (!t->sink(data, n)) {
    t->sinkStopped = true;
    return 0;
  }
  return n;
}

}  // namespace

struct HttpSession::Impl {
  CURLM* multi = nullptr;
  curl_slist* acceptGzip = nullptr;  // the client offers gzip and decodes it itself
  std::vector<CURL*> idle;           // easy handles kept for the next GET
  std::set<Get*> active;
  std::vector<Get*> held;
  TrustedRoots roots;                // chosen once: neither the environment nor /etc moves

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
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, acceptGzip);
    // Servers and their firewalls may refuse a request that names no client.
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "kandrelo/" KANDRELO_VERSION);
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // Over TLS, where HTTP/2 may be offered, a transfer waits for a connection that
    // can multiplex rather than opening another one; plain http is HTTP/1.1 alone.
    bool tls = asciiLowercase(std::string_view(t->url).substr(0, 8)) == "https://";
    curl_easy_setopt(curl, CURLOPT_PIPEWAIT, tls ? 1L : 0L);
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
    // A lone transfer gets the large buffer; many at once share about a MiB.
    long kib = std::clamp<long>(1024 / static_cast<long>(active.size() + 1), 16, kReceiveBufferKib);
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
    idle.push_back(t->curl);
    std::unique_ptr<Get> owned(t);
    owned->done(answered, answer, err);
  }

  // A hop is over: follow a redirect, or end the GET with what it got.
  void hopDone(Get* t, CURLcode rc) {
    curl_multi_remove_handle(multi, t->curl);
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0 || !t->headersComplete) {
      // An answer whose header block broke off is no answer at all.
      finish(t, false, {},
             rc != CURLE_OK ? t->errorText(rc)
                            : std::string("connection closed inside the answer's headers"));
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
      std::string err;
      if (!startHop(t, &err)) finish(t, false, {}, err);
      return;
    }
    HttpAnswer answer;
    answer.status = status;
    answer.statusText = statusTextFor(t->statusLine, status);
    if (status == 200 && !t->sinkStopped) {
      if (!t->decodeError.empty()) {
        answer.bodyError = t->decodeError;
      } else if (rc != CURLE_OK) {
        answer.bodyError = t->errorText(rc);
      } else if (t->decoder) {
        t->decoder->finish(&answer.bodyError);  // an error when the data ended inside a member
      }
    }
    finish(t, true, answer, "");
  }
};

namespace {

void holdGet(Get* t) {
  t->held = true;
  t->owner->held.push_back(t);
}

}  // namespace

HttpSession::HttpSession(long maxHostConnections) : impl_(new Impl) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (initialised) impl_->multi = curl_multi_init();
  if (impl_->multi != nullptr) {
    curl_multi_setopt(impl_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, maxHostConnections);
    curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  }
  impl_->acceptGzip = curl_slist_append(nullptr, "Accept-Encoding: gzip");
  impl_->roots = chooseTrustedRoots([](const char* name) { return environmentVariable(name); },
                                    KANDRELO_SEARCH_TRUSTED_ROOTS, probePath);
}

HttpSession::~HttpSession() {
  for (Get* t : impl_->active) {
    curl_multi_remove_handle(impl_->multi, t->curl);
    curl_easy_cleanup(t->curl);
    delete t;
  }
  for (CURL* curl : impl_->idle) curl_easy_cleanup(curl);
  if (impl_->multi != nullptr) curl_multi_cleanup(impl_->multi);
  curl_slist_free_all(impl_->acceptGzip);
}

void HttpSession::start(const std::string& url, BodySink sink, BodyGate gate, HttpDone done) {
  CURL* curl = nullptr;
  if (!impl_->idle.empty()) {
    curl = impl_->idle.back();
    impl_->idle.pop_back();
  } else if (impl_->multi != nullptr) {
    curl = curl_easy_init();
  }
  if (curl == nullptr) {
    done(false, {}, "the HTTP client could not be set up");
    return;
  }
  Get* t = new Get;
  t->owner = impl_.get();
  t->curl = curl;
  t->url = url;
  t->sink = std::move(sink);
  t->gate = std::move(gate);
  t->done = std::move(done);
  impl_->active.insert(t);
  std::string err;
  if (!impl_->startHop(t, &err)) impl_->finish(t, false, {}, err);
}

int HttpSession::run(int timeoutMs) {
  if (impl_->multi == nullptr) return 0;
  int running = 0;
  curl_multi_perform(impl_->multi, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Get* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    impl_->hopDone(t, msg->data.result);
  }
  if (!impl_->active.empty()) curl_multi_poll(impl_->multi, nullptr, 0, timeoutMs, nullptr);
  return static_cast<int>(impl_->active.size());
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

void HttpSession::wake() {
  if (impl_->multi != nullptr) curl_multi_wakeup(impl_->multi);
}
