// Fetching remote addresses into local files, several at once.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

class ReplacementFile;

/// What a finished fetch left: the whole body in a temporary file, not yet in place
/// (and durable, unless it was started otherwise). A body that came gzip-encoded is
/// stored as it came; finishDownload decodes it where the bytes as served are not
/// the file wanted.
struct Download {
  bool ok = false;
  std::string err;                // a "[!] ERROR: " text when !ok
  bool shortOfResources = false;  // !ok for want of disk space, quota or descriptors
  std::string digest;             // MD5 of the body as stored, when ok; "" if none was had
  std::string digestError;        // then why, a "[!] ERROR: " text
  std::unique_ptr<ReplacementFile> file;
  std::string target;              // the path the fetch was started for
  bool encoded = false;            // the body came gzip-encoded
  std::string decodeError;         // why it does not decode, a "[!] ERROR: " text, or ""
  std::string decodedDigest;       // MD5 of it decoded; "" if none was had
  std::string decodedDigestError;  // then why, a "[!] ERROR: " text
};

/// A fetch under way: its outcome to come, and how far it has got meanwhile.
struct PendingDownload {
  std::future<Download> result;
  std::shared_ptr<const TransferProgress> progress;
  /// Stops the fetch wherever it is; its result comes soon after, a failure with
  /// nothing left on disk. Only while the Downloader lives.
  std::function<void()> abandon;
  /// Says that the outcome is waited for now, so that the file is flushed without
  /// waiting for others to share the flush. Only while the Downloader lives.
  std::function<void()> awaited;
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

  /// Removes the temporary files that dead runs left in folder, on a thread of the
  /// Downloader's, so the fetches need not wait; done before the Downloader is gone.
  /// Files named in spare (leaf names in folder, as removeAbandonedTemps takes them)
  /// stay, as the list's own.
  void tidy(const std::string& folder, std::vector<std::string> spare = {});

  /// The fetches under way or waiting for a try, as last counted. Safe from any thread.
  int inFlight() const;

  /// Closes the connections kept for reuse, giving back their descriptors, unless
  /// a fetch is under way; returns once that is done.
  void closeIdleConnections();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// Where a finished fetch's body came gzip-encoded and its bytes as served are not
/// the expected ones, replaces its file by the body decoded (finishDownload does
/// it too); on failure returns false and sets *err to a "[!] ERROR: " text.
bool decodeIfEncoded(Download& fetched, std::string_view expected, std::string* err);

/// Puts the file of a finished fetch in place under the path it was started for (a
/// failed fetch's outcome is passed on). A body that came gzip-encoded is put in
/// place as it came when its MD5 is expected (a .gz file labelled as encoded), and
/// decoded otherwise, as a body encoded only for the transfer. On failure the path is
/// left as it was, *err gets a "[!] ERROR: " text and the body stays in fetched
/// (shortOfResources says whether putting it in place lacked room); on success
/// *digest (when given) gets the file's MD5, or "" with *digestError (when given)
/// set to a "[!] ERROR: " text where it could not be computed.
bool finishDownload(Download& fetched, std::string_view expected, std::string* digest,
                    std::string* digestError, std::string* err);
