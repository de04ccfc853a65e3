// Fetching remote addresses into local files, several at once.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "net/http.h"

class ReplacementFile;

/// What a finished fetch left: the whole body in a temporary file, not yet in place
/// (and durable, unless it was started otherwise).
struct Download {
  bool ok = false;
  std::string err;                // a "[!] ERROR: " text when !ok
  bool shortOfResources = false;  // !ok for want of disk space, quota or descriptors
  std::string digest;             // MD5 of the body as stored, when ok
  std::unique_ptr<ReplacementFile> file;
};

/// A fetch under way: its outcome to come, and how far it has got meanwhile.
struct PendingDownload {
  std::future<Download> result;
  std::shared_ptr<const TransferProgress> progress;
  /// Stops the fetch wherever it is; its result comes soon after, a failure with
  /// nothing left on disk. Only while the Downloader lives.
  std::function<void()> abandon;
};

/// Runs fetches on a thread of their own, over shared connections, while other
/// threads write and digest the bodies as they arrive and make finished files
/// durable, many with one flush.
class Downloader {
 public:
  /// maxConnections caps the connections to one host; retry says how a fetch that
  /// failed for a passing reason is tried again.
  explicit Downloader(int maxConnections, RetryPolicy retry = {}, TransferLimits limits = {});
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  /// Starts fetching url into a temporary file beside path. A fetch whose result is
  /// dropped still runs to its end; its file is then thrown away. spareConnections
  /// more connections to url's server are opened beside the fetch's own, for the
  /// fetches to come; no request goes out on them. With durableAhead false the
  /// file is handed over as soon as it is complete, and finishDownload flushes it.
  /// A body of more than maxBytes (when above 0) is refused as soon as it shows.
  PendingDownload start(const std::string& url, const std::string& path, int spareConnections = 0,
                        bool durableAhead = true, int64_t maxBytes = 0);

  /// The fetches under way or waiting for a try, as last counted. Safe from any thread.
  int inFlight() const;

  /// Closes the connections kept for reuse, giving back their descriptors, unless
  /// a fetch is under way; returns once that is done.
  void closeIdleConnections();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// Puts the file of a finished fetch in place under the path it was started for (a
/// failed fetch's outcome is passed on). On failure the path is left as it was, *err
/// gets a "[!] ERROR: " text and the file stays in fetched (shortOfResources says
/// whether putting it in place lacked room); on success *digest (when given) gets
/// the file's MD5.
bool finishDownload(Download& fetched, std::string* digest, std::string* err);
