#include "net/transfer.h"

#include <cstdlib>

#include "build_config.h"
#include "net/proxy.h"
#include "net/url.h"
#include "os/environment.h"
#include "os/resources.h"
#include "text/text.h"

namespace {

// The body of an answer that is not kept (an error, a redirect) is read only so that
// the connection can carry the next request; past this much that is not worth the
// wait, and the transfer ends there.
constexpr int64_t kMostDroppedBytes = 64 << 10;

// A whole number that starts text, or -1.
int64_t leadingNumber(std::string_view text) {
  size_t end = text.find_first_not_of("0123456789");
  std::string_view digits = text.substr(0, end);
  if (digits.empty() || digits.size() > 18) return -1;
  return std::stoll(std::string(digits));
}

// A timeout the tests shorten through the environment; fallback when unset or not positive.
long secondsFromEnv(const char* name, long fallback) {
  const char* value = environmentVariable(name);
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  long n = std::strtol(value, &end, 10);
  return (*end == '\0' && n > 0) ? n : fallback;
}

// The first answer of a body sets the file's start; a continuation must answer for
// exactly the bytes that were asked for. False aborts the answer.
bool beginBody(Transfer* t, long status) {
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
  t->setTotal(t->contentLength);  // the sink takes the bytes as they come, encoded or not
  return true;
}

extern "C" size_t onHeader(char* data, size_t size, size_t count, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->heard = std::chrono::steady_clock::now();
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    t->statusLine.assign(line);
    t->headersComplete = false;
    t->bodyOpen = false;
    t->gzip = false;
    t->dropped = 0;
    t->droppedCut = false;
    t->etag.clear();
    t->location.clear();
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
    } else if (name == "location") {
      t->location.assign(value);
    }
  }
  return n;
}

extern "C" size_t onBody(char* data, size_t size, size_t count, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->heard = std::chrono::steady_clock::now();
  // Bodies of redirects and errors are read and dropped up to a bound, where the
  // transfer ends. Looked at before the cap, which would hold the piece back again:
  // libcurl drops a refusal made while the session lets a transfer on, and the next
  // piece must then meet it once more.
  if (!t->bodyOpen && t->dropped + static_cast<int64_t>(n) > kMostDroppedBytes) {
    t->droppedCut = true;
    return 0;
  }
  // Asked before anything of the piece is used, so that libcurl hands the same
  // piece over again once the transfer is resumed. A body that is dropped waits
  // for no writer.
  if (t->bodyOpen && t->h.gate && !t->h.gate()) {
    t->held = true;
    t->heldBy->push_back(t);
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->cap != nullptr && !t->cap->take(n, t->heard)) {
    t->throttled = true;
    t->throttledBy->push_back(t);
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!t->bodyOpen) {
    t->dropped += static_cast<int64_t>(n);
    return n;
  }
  if (!t->deliver(data, n)) {
    t->sinkStopped = true;
    return 0;
  }
  if (t->gzip && t->decodeError.empty()) {
    // Decoded here rather than by libcurl, which takes a gzip stream that breaks
    // off at a clean end of the transfer for a complete one. A body that does not
    // decode still arrives whole: it may be the very file asked for, a .gz file
    // that the server labels as encoded.
    if (!t->decoder) t->decoder = std::make_unique<GzipDecoder>();
    static const BodySink drop = [](const char*, size_t) { return true; };
    const BodySink& decoded = t->h.decoded ? t->h.decoded : drop;
    if (!t->decoder->feed(data, n, decoded, &t->decodeError) && t->decodeError.empty()) {
      t->sinkStopped = true;
      return 0;
    }
  }
  return n;
}

// Makes a connection's socket as libcurl would, keeping why it failed: libcurl
// reports a refused connection and a process out of descriptors alike.
curl_socket_t openSocket(void* data, curlsocktype, curl_sockaddr* address) {
  curl_socket_t sock = socket(address->family, address->socktype, address->protocol);
  if (sock == CURL_SOCKET_BAD) static_cast<Transfer*>(data)->socketError = lastSocketError();
  return sock;
}

}  // namespace

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool prepareHop(Transfer* t, curl_slist* acceptGzip, const TrustedRoots& roots, long bufferKib,
                std::string* err) {
  if (!checkScheme(t->url, err)) return false;
  ProxyChoice proxy =
      chooseProxy(t->url, [](const char* name) { return environmentVariable(name); });
  if (!proxy.error.empty()) {
    *err = proxy.error;
    return false;
  }
  CURL* curl = t->curl;
  curl_easy_reset(curl);
  // A transfer that ended while its HTTP/2 connection still carried others keeps
  // its receive buffer, which libcurl then refuses to resize, while the reset has
  // set the size it reads into back to 16 KiB: a smaller buffer would be overrun.
  // Such a handle is replaced.
  if (curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, bufferKib * 1024L) != CURLE_OK) {
    CURL* fresh = curl_easy_init();
    if (fresh == nullptr) {
      *err = "the HTTP client could not be set up";
      return false;
    }
    curl_easy_cleanup(curl);
    t->curl = curl = fresh;
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, bufferKib * 1024L);
  }
  t->errorBuffer[0] = '\0';
  t->socketError = 0;
  t->failure.clear();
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
  if (t->freshConnection) {
    // The connection of the try before went silent: it may be dead for good.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    t->freshConnection = false;
  }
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
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, t);
  return true;
}

bool prepareSpareHop(Transfer* t, curl_slist* acceptGzip, const TrustedRoots& roots) {
  ProxyChoice proxy =
      chooseProxy(t->url, [](const char* name) { return environmentVariable(name); });
  std::string err;
  if (!proxy.proxy.empty() || !proxy.error.empty() || !prepareHop(t, acceptGzip, roots, 16, &err)) {
    return false;
  }
  // Not waiting for the connections being opened: this one is to be another.
  curl_easy_setopt(t->curl, CURLOPT_PIPEWAIT, 0L);
  auto stopBeforeRequest = [](void*, char*, char*, int, int) { return CURL_PREREQFUNC_ABORT; };
  curl_easy_setopt(t->curl, CURLOPT_PREREQFUNCTION,
                   static_cast<curl_prereq_callback>(stopBeforeRequest));
  return true;
}

EasyHandles::~EasyHandles() {
  for (CURL* curl : kept_) curl_easy_cleanup(curl);
}

CURL* EasyHandles::take() {
  if (kept_.empty()) return curl_easy_init();
  CURL* curl = kept_.back();
  kept_.pop_back();
  return curl;
}

void EasyHandles::giveBack(CURL* curl) {
  if (curl != nullptr) kept_.push_back(curl);
}

std::optional<std::string> redirectTarget(const Transfer& t) {
  char* target = nullptr;
  curl_easy_getinfo(t.curl, CURLINFO_REDIRECT_URL, &target);
  if (target != nullptr) return std::string(target);
  // libcurl works it out only for an answer it saw to its end, not for one whose
  // body was cut: then it is made here as libcurl makes it, from the hop's URL and
  // the Location header, and as written when they do not resolve.
  if (!t.droppedCut || t.location.empty()) return std::nullopt;
  char* hop = nullptr;
  curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &hop);
  std::string resolved = t.location;
  CURLU* url = curl_url();
  char* made = nullptr;
  if (url != nullptr && hop != nullptr &&
      curl_url_set(url, CURLUPART_URL, hop, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, t.location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_URL, &made, 0) == CURLUE_OK) {
    resolved = made;
  }
  curl_free(made);
  curl_url_cleanup(url);
  return resolved;
}

bool failedForWantOfDescriptors(const Transfer& t, CURLcode rc) {
  if (rc == CURLE_COULDNT_CONNECT) return isDescriptorShortage(t.socketError);
  // A name lookup or the trusted roots need descriptors of their own, and libcurl
  // keeps no reason: whether they are still short is all there is.
  return (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY ||
          rc == CURLE_SSL_CACERT_BADFILE) &&
         descriptorsRunOut();
}
