// Fetching remote addresses into local files, several at once.
#pragma once

#include <future>
#include <memory>
#include <string>

class ReplacementFile;

/// What a finished fetch left: the whole body in a temporary file, not yet in place.
struct Download {
  bool ok = false;
  std::string err;     // a "[!] ERROR: " text when !ok
  std::string digest;  // MD5 of the body as stored, when ok
  std::unique_ptr<ReplacementFile> file;
};

/// Runs fetches on a thread of their own, over shared connections, while another
/// thread writes and digests the bodies as they arrive.
class Downloader {
 public:
  /// maxConnections caps the connections to one host.
  explicit Downloader(int maxConnections);
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  /// Starts fetching url into a temporary file beside path. Dropping the future
  /// drops the fetch and its file.
  std::future<Download> start(const std::string& url, const std::string& path);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// Waits for a started fetch and puts its file in place under the path it was
/// started for. On failure the path is left as it was and *err gets a "[!] ERROR: "
/// text; on success *digest (when given) gets the file's MD5.
bool finishDownload(std::future<Download>& pending, std::string* digest, std::string* err);

/// Fetches url into path: start() and finishDownload() in one. The file is replaced
/// only once the whole body of a 200 answer has arrived.
bool downloadFile(Downloader& downloader, const std::string& url, const std::string& path,
                  std::string* err, std::string* digest = nullptr);
