// HttpSession (http.h): the multi loop, the connection limits, the queue of GETs that
// wait for a handle, tries that wait, pause and resume, abandoning and closing idle
// connections. Each GET's hops are set up and read by transfer.cpp.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "net/holds.h"
#include "net/http.h"
#include "net/retry.h"
#include "net/transfer.h"
#include "net/trust.h"
#include "net/url.h"
#include "os/environment.h"

namespace {

// libcurl's receive buffer; larger than its 16 KiB default for fewer reads and
// writes per body (bench/tuning.sh measures the sizes).
#ifndef KANDRELO_RECEIVE_BUFFER_KIB
#define KANDRELO_RECEIVE_BUFFER_KIB 256
#endif
constexpr long kReceiveBufferKib = KANDRELO_RECEIVE_BUFFER_KIB;

// Streams on one HTTP/2 connection at most; servers commonly offer 100 or 128.
constexpr long kMaxStreams = 256;

// Waits are counted in seconds of this clock.
using Clock = std::chrono::steady_clock;

}  // namespace

struct HttpSession::Impl {
  CURLM* multi = nullptr;
  std::mutex wakeMutex;              // wake() comes from any thread, and the handle may be replaced
  curl_slist* acceptGzip = nullptr;  // the client offers gzip and decodes it itself
  EasyHandles handles;               // kept for the next GET
  std::set<Transfer*> active;
  std::set<Transfer*> spares;  // connections being opened before any GET asks for them
  std::vector<Transfer*> held;
  std::vector<Transfer*> waiting;  // tries that start once they are due
  size_t expected = 0;             // GETs announced by expect() and not yet started
  std::deque<Transfer*> queued;    // GETs waiting for a handle, in the order they came
  long maxHostConnections = 1;
  bool http1Seen = false;  // some answer came over HTTP/1.x
  // Some answer came over HTTP/2 and none over HTTP/1.x; read by other threads.
  std::atomic<bool> multiplexing{false};
  RetryPolicy retry;
  TransferHolds holds{{}, Clock::now()};
  TrustedRoots roots;  // chosen once: neither the environment nor /etc moves

  // The connections of the session: connections kept for reuse, the name cache.
  void openMulti() {
    multi = curl_multi_init();
    if (multi == nullptr) return;
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, maxHostConnections);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // As many streams on a connection as the server offers, not libcurl's 100.
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, kMaxStreams);
  }

  // Opens a connection to url's server for the GETs to come, sending no request.
  // Over HTTP/1.1 libcurl closes it again: a handshake is all it costs.
  void openSpare(const std::string& url) {
    auto t = std::make_unique<Transfer>();
    t->firstUrl = url;
    t->url = url;
    t->curl = handles.take();
    if (t->curl == nullptr) return;
    if (!prepareSpareHop(t.get(), acceptGzip, roots) ||
        curl_multi_add_handle(multi, t->curl) != CURLM_OK) {
      handles.giveBack(t->curl);
      return;
    }
    spares.insert(t.release());
  }

  void endSpare(Transfer* t) {
    curl_multi_remove_handle(multi, t->curl);
    handles.giveBack(t->curl);
    spares.erase(t);
    delete t;
  }

  // Starts the current hop of t; false with *err when it cannot be sent.
  bool startHop(Transfer* t, std::string* err) {
    // A lone transfer gets the large buffer; many at once share about a MiB, the ones
    // about to start counted in, as each buffer is taken when its transfer starts.
    // Over HTTP/2 hundreds of streams may share it, each 2 KiB at least.
    long sharing = static_cast<long>(std::min(active.size() + expected, launchLimit(t->url)));
    long kib = std::clamp<long>(1024 / std::max(1L, sharing), 2, kReceiveBufferKib);
    kib = holds.pieceKib(sharing, kib);
    if (!prepareHop(t, acceptGzip, roots, kib, err)) return false;
    if (curl_multi_add_handle(multi, t->curl) != CURLM_OK) {
      *err = "the HTTP client could not start the request";
      return false;
    }
    t->inMulti = true;
    holds.hopAdded(t);
    return true;
  }

  // Takes t's hop out of the multi handle, wherever it is.
  void removeHop(Transfer* t) {
    if (t->inMulti) curl_multi_remove_handle(multi, t->curl);
    t->inMulti = false;
    t->sent = false;
    if (t->held) std::erase(held, t);
    t->held = false;
    holds.hopRemoved(t);
  }

  // Ends t: its handle goes back to the pool and done learns the outcome.
  void finish(Transfer* t, bool answered, const HttpAnswer& answer, const std::string& err) {
    active.erase(t);
    handles.giveBack(t->curl);
    std::unique_ptr<Transfer> owned(t);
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
  void launch(Transfer* t) {
    if (active.size() >= launchLimit(t->url) || !queued.empty()) {
      queued.push_back(t);
      return;
    }
    launchNow(t);
  }

  void launchNow(Transfer* t) {
    if (multi != nullptr) t->curl = handles.take();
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
      Transfer* t = queued.front();
      queued.pop_front();
      launchNow(t);
    }
  }

  // Sets t to be tried again after waitSeconds (-1: the next step of the backoff);
  // false when no try is left.
  bool tryAgain(Transfer* t, long waitSeconds) {
    if (t->attempt > retry.retries) return false;
    long seconds = waitSeconds >= 0 ? waitSeconds : backoffSeconds(t->attempt);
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
    std::vector<Transfer*> due;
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
    for (Transfer* t : due) {
      if (t->h.progress) t->h.progress->retryAtMs = 0;
      std::string err;
      if (!startHop(t, &err)) finish(t, false, {}, err);
    }
    return next;
  }

  // A hop is over: follow a redirect, try again after a passing failure, or end the
  // GET with what it got.
  void hopDone(Transfer* t, CURLcode rc) {
    removeHop(t);
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    long version = 0;
    curl_easy_getinfo(t->curl, CURLINFO_HTTP_VERSION, &version);
    if (version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1) http1Seen = true;
    multiplexing = !http1Seen && (version == CURL_HTTP_VERSION_2_0 || multiplexing);
    const bool continued = t->rangeFrom >= 0;
    t->rangeFrom = -1;
    if (status == 0 || !t->headersComplete) {
      // An answer whose header block broke off is no answer at all.
      std::string err = rc != CURLE_OK
                            ? t->errorText(rc)
                            : std::string("connection closed inside the answer's headers");
      long connectStatus = 0;
      curl_easy_getinfo(t->curl, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
      if (noAnswerPasses(rc, connectStatus) && tryAgain(t, -1)) {
        keepBody(t);
        return;
      }
      HttpAnswer none;
      none.outOfSockets = failedForWantOfDescriptors(*t, rc);
      finish(t, false, none, err);
      return;
    }
    std::optional<std::string> location = redirectTarget(*t);
    if (isFollowedRedirect(status) && location) {
      if (t->request == kMaxRequests) {
        finish(t, false, {},
               "stopped after " + std::to_string(kMaxRequests) + " requests: too many redirects");
        return;
      }
      ++t->request;
      t->url = *location;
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
      long asked = retryAfterSeconds(t->retryAfter, std::time(nullptr));
      if (asked <= kLongestWaitSeconds && tryAgain(t, asked)) {
        keepBody(t);
        return;
      }
    } else if (t->bodyOpen && !t->sinkStopped) {
      if (rc != CURLE_OK && !t->decodeError.empty()) {
        answer.bodyError = t->decodeError;  // it was no gzip data before it broke off
      } else if (rc != CURLE_OK) {
        answer.bodyError = t->errorText(rc);
        if (isPassingFailure(rc) && tryAgain(t, -1)) {
          keepBody(t);
          return;
        }
      } else if (t->gzip) {
        // The data ended inside a gzip member: the connection may have closed too
        // soon. Out of tries, the body is still whole as it came.
        if (t->decodeError.empty() && t->decoder && !t->decoder->finish(&t->decodeError) &&
            tryAgain(t, -1)) {
          return;
        }
        answer.encoded = true;
        answer.decodeError = t->decodeError;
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
  void keepBody(Transfer* t) {
    if (t->delivered > 0 && !t->validator.empty()) t->rangeFrom = t->delivered;
  }
};

HttpSession::HttpSession(long maxHostConnections, RetryPolicy retry, TransferLimits limits)
    : impl_(new Impl) {
  impl_->retry = retry;
  impl_->holds = TransferHolds(limits, Clock::now());
  impl_->maxHostConnections = std::max(1L, maxHostConnections);
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (initialised) impl_->openMulti();
  impl_->acceptGzip = curl_slist_append(nullptr, "Accept-Encoding: gzip");
  impl_->roots = chooseTrustedRoots([](const char* name) { return environmentVariable(name); },
                                    KANDRELO_SEARCH_TRUSTED_ROOTS, probePath);
}

HttpSession::~HttpSession() {
  for (Transfer* t : impl_->queued) delete t;
  for (Transfer* t : impl_->active) {
    curl_multi_remove_handle(impl_->multi, t->curl);
    curl_easy_cleanup(t->curl);
    delete t;
  }
  while (!impl_->spares.empty()) impl_->endSpare(*impl_->spares.begin());
  if (impl_->multi != nullptr) curl_multi_cleanup(impl_->multi);
  curl_slist_free_all(impl_->acceptGzip);
}

void HttpSession::start(const std::string& url, GetHandlers handlers) {
  Transfer* t = new Transfer;
  t->heldBy = &impl_->held;
  impl_->holds.attach(t);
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
  impl_->holds.letOn(impl_->active, impl_->multiplexing);
  int running = 0;
  curl_multi_perform(impl_->multi, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    if (impl_->spares.count(t) != 0) {
      impl_->endSpare(t);
    } else {
      impl_->hopDone(t, msg->data.result);
    }
  }
  long nextTry = impl_->startDueTries();
  if (nextTry >= 0 && nextTry < timeoutMs) timeoutMs = static_cast<int>(nextTry);
  long nextLook = -1;
  for (Transfer* t : impl_->holds.silentHops(impl_->active, !impl_->held.empty(),
                                             impl_->multiplexing, &nextLook)) {
    impl_->hopDone(t, CURLE_OPERATION_TIMEDOUT);
  }
  for (long ms : {nextLook, impl_->holds.msUntilLetOn()}) {
    if (ms >= 0 && ms < timeoutMs) timeoutMs = static_cast<int>(ms);
  }
  if (!impl_->active.empty() || !impl_->spares.empty())
    curl_multi_poll(impl_->multi, nullptr, 0, timeoutMs, nullptr);
  return static_cast<int>(impl_->active.size() + impl_->queued.size());
}

void HttpSession::openSpareConnections(const std::string& url, int count) {
  if (impl_->multi == nullptr) return;
  for (int i = 0; i < count; ++i) impl_->openSpare(url);
}

void HttpSession::expect(size_t count) {
  impl_->expected = count;
}

void HttpSession::resumeHeld() {
  std::vector<Transfer*> held;
  held.swap(impl_->held);
  // Resuming may deliver the held piece at once, and the gate may hold it again.
  // No transfer's silence counted while they were held: each clock starts again.
  Clock::time_point now = Clock::now();
  for (Transfer* t : impl_->active) t->heard = now;
  for (Transfer* t : held) {
    t->held = false;
    curl_easy_pause(t->curl, CURLPAUSE_CONT);
  }
}

bool HttpSession::anyHeld() const {
  return !impl_->held.empty();
}

bool HttpSession::openingSpares() const {
  return !impl_->spares.empty();
}

void HttpSession::closeIdleConnections() {
  if (impl_->multi == nullptr || !impl_->active.empty() || !impl_->queued.empty()) return;
  // libcurl closes the connections it keeps only with the handle that keeps them.
  while (!impl_->spares.empty()) impl_->endSpare(*impl_->spares.begin());
  std::lock_guard<std::mutex> lock(impl_->wakeMutex);
  curl_multi_cleanup(impl_->multi);
  impl_->openMulti();
}

void HttpSession::dropAbandoned() {
  auto abandoned = [](const Transfer* t) { return t->h.abandoned && t->h.abandoned(); };
  std::vector<Transfer*> drop;
  // Queued ones first, so that ending the others launches none of them.
  for (auto it = impl_->queued.begin(); it != impl_->queued.end();) {
    if (abandoned(*it)) {
      drop.push_back(*it);
      it = impl_->queued.erase(it);
    } else {
      ++it;
    }
  }
  for (Transfer* t : impl_->active) {
    if (abandoned(t)) drop.push_back(t);
  }
  for (Transfer* t : drop) {
    impl_->removeHop(t);
    std::erase(impl_->waiting, t);
    if (impl_->active.count(t) != 0) {
      impl_->finish(t, false, {}, "abandoned");
    } else {
      std::unique_ptr<Transfer> owned(t);
      owned->h.done(false, {}, "abandoned");
    }
  }
}

void HttpSession::wake() {
  std::lock_guard<std::mutex> lock(impl_->wakeMutex);
  if (impl_->multi != nullptr) curl_multi_wakeup(impl_->multi);
}
