#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "build_config.h"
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
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  long n = std::strtol(value, &end, 10);
  return (*end == '\0' && n > 0) ? n : fallback;
}

struct Transfer {
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  bool sinkStopped = false;
  // Of the last answer seen, which is the final one once the transfer is over:
  std::string statusLine;
  bool headersComplete = false;  // its blank line arrived
  bool gzip = false;             // its body is gzip-encoded
  std::unique_ptr<GzipDecoder> decoder;
  std::string decodeError;
};

extern "C" size_t onHeader(char* data, size_t size, size_t count, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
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

extern "C" size_t onBody(char* data, size_t size, size_t count, void* user) {
  Transfer* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return n;  // bodies of redirects and errors are read and dropped
  if (t->gzip) {
    // Decoded here rather than by libcurl, which takes a gzip stream that breaks
    // off at a clean end of the transfer for a complete one.
    if (!t->decoder) t->decoder = std::make_unique<GzipDecoder>();
    if (!t->decoder->feed(data, n, *t->sink, &t->decodeError)) {
      t->sinkStopped = t->decodeError.empty();
      return 0;
    }
    return n;
  }
  if (!(*t->sink)(data, n)) {
    t->sinkStopped = true;
    return 0;
  }
  return n;
}

}  // namespace

struct HttpClient::Impl {
  CURL* curl = nullptr;
  curl_slist* acceptGzip = nullptr;  // the client offers gzip and decodes it itself
  TrustedRoots roots;                // chosen once: neither the environment nor /etc moves
  char errorBuffer[CURL_ERROR_SIZE] = {};

  // Sets every option of one request; curl_easy_reset keeps the connections.
  bool prepare(const std::string& url, Transfer* t, std::string* err) {
    ProxyChoice proxy = chooseProxy(url, [](const char* name) { return std::getenv(name); });
    if (!proxy.error.empty()) {
      *err = proxy.error;
      return false;
    }
    curl_easy_reset(curl);
    errorBuffer[0] = '\0';
    std::string wire = encodeForWire(url);
    curl_easy_setopt(curl, CURLOPT_URL, wire.c_str());
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);  // names go out as written, "./" included
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, acceptGzip);
    // Servers and their firewalls may refuse a request that names no client.
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "kandrelo/" KANDRELO_VERSION);
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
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
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferKib * 1024L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, t);
    return true;
  }

  std::string errorText(CURLcode rc) const {
    return errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(rc);
  }
};

HttpClient::HttpClient() : impl_(new Impl) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (initialised) impl_->curl = curl_easy_init();
  impl_->acceptGzip = curl_slist_append(nullptr, "Accept-Encoding: gzip");
  impl_->roots = chooseTrustedRoots([](const char* name) { return std::getenv(name); },
                                    KANDRELO_SEARCH_TRUSTED_ROOTS, probePath);
}

HttpClient::~HttpClient() {
  if (impl_->curl != nullptr) curl_easy_cleanup(impl_->curl);
  curl_slist_free_all(impl_->acceptGzip);
}

bool HttpClient::get(const std::string& url, const BodySink& sink, HttpAnswer* answer,
                     std::string* err) {
  if (impl_->curl == nullptr) {
    *err = "the HTTP client could not be set up";
    return false;
  }
  std::string current = url;
  for (int request = 1;; ++request) {
    if (!checkScheme(current, err)) return false;
    Transfer t;
    t.curl = impl_->curl;
    t.sink = &sink;
    if (!impl_->prepare(current, &t, err)) return false;
    CURLcode rc = curl_easy_perform(impl_->curl);
    long status = 0;
    curl_easy_getinfo(impl_->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0 || !t.headersComplete) {
      // An answer whose header block broke off is no answer at all.
      *err = rc != CURLE_OK ? impl_->errorText(rc)
                            : std::string("connection closed inside the answer's headers");
      return false;
    }
    char* location = nullptr;
    curl_easy_getinfo(impl_->curl, CURLINFO_REDIRECT_URL, &location);
    if (isFollowedRedirect(status) && location != nullptr) {
      if (request == kMaxRequests) {
        *err = "stopped after " + std::to_string(kMaxRequests) + " requests: too many redirects";
        return false;
      }
      current = location;
      continue;
    }
    answer->status = status;
    answer->statusText = statusTextFor(t.statusLine, status);
    answer->bodyError.clear();
    if (status != 200 || t.sinkStopped) return true;
    if (!t.decodeError.empty()) {
      answer->bodyError = t.decodeError;
    } else if (rc != CURLE_OK) {
      answer->bodyError = impl_->errorText(rc);
    } else if (t.decoder) {
      t.decoder->finish(&answer->bodyError);  // an error when the data ended inside a member
    }
    return true;
  }
}
