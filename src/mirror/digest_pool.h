// Digests of local files as text, one at a time or on a pool of threads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "os/fs.h"

/// How far a digest has got, written by the thread that computes it.
struct DigestProgress {
  std::atomic<int64_t> done{0};    // bytes digested
  std::atomic<int64_t> total{-1};  // size of the file once it is open
};

/// Computes the MD5 digest of the file at path as 32 lowercase hexadecimal digits.
/// On failure returns false and sets *err to a "[!] ERROR: " text. When identity is
/// given, it gets the identity of the file as it was opened; progress, when given,
/// follows the reads; *shortOfDescriptors, when given, says whether the file could
/// not be opened for want of descriptors.
bool calculateMD5(const std::string& path, std::string* digest, std::string* err,
                  FileIdentity* identity = nullptr, DigestProgress* progress = nullptr,
                  bool* shortOfDescriptors = nullptr);

/// Reads an open file to its end, a piece at a time. Once a read that was short of
/// what was asked brings the file to the size its open gave, the file has ended (a
/// regular file reads short only at its end): the read that would only find the end
/// is not made. A file that has grown or shrunk since reads on to its end.
class PieceReader {
 public:
  /// For file, whose identity opened was taken when it was opened.
  PieceReader(InputFile& file, const FileIdentity& opened)
      : file_(&file), size_(opened.known ? static_cast<int64_t>(opened.size) : -1) {}

  /// Reads up to size bytes into data: the count, 0 at the end, or -1 with *err set.
  long next(char* data, size_t size, std::string* err);

 private:
  InputFile* file_;
  int64_t size_;
  int64_t got_ = 0;
  bool ended_ = false;
};

/// The 16 bytes of a digest as 32 lowercase hexadecimal digits, into *text: a buffer
/// that has room for them already is used, not a new one.
void digestText(const std::array<unsigned char, 16>& bytes, std::string* text);

/// A digest computed ahead, with the identity of the file it was computed over.
struct Digest {
  bool ok = false;
  std::string digest;
  std::string err;
  bool shortOfDescriptors = false;  // !ok because the file could not be opened for that
  bool missing = false;             // !ok because nothing was there when it was opened
  bool fromMemory = false;          // its file's first read found the bytes in memory
  FileIdentity identity;
};

/// A digest that its thread hands over when done; waiting for it is one side's only.
class DigestResult {
 public:
  struct Shared;
  explicit DigestResult(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  /// Waits up to timeout for the digest; ready or timeout, as a future says.
  std::future_status wait_for(std::chrono::milliseconds timeout);

  /// Waits for the digest.
  void wait();

  /// Waits for the digest and takes it; once only.
  Digest get();

  /// The digest if it is there, without taking it; else null.
  const Digest* peek() const;

 private:
  std::shared_ptr<Shared> shared_;
};

/// A digest on its way, and how far it has got.
struct PendingDigest {
  DigestResult result;
  std::shared_ptr<const DigestProgress> progress;
};

/// Threads that compute digests of files in the order they were asked for.
class DigestPool {
 public:
  /// Starts threads threads (at least one).
  explicit DigestPool(unsigned threads);
  ~DigestPool();
  DigestPool(const DigestPool&) = delete;
  DigestPool& operator=(const DigestPool&) = delete;

  /// Queues the digest of path.
  PendingDigest start(const std::string& path);

  /// Queues the digest of path, to be started by the next flush(): many digests
  /// asked for together wake the threads once, not once each. The digest reads
  /// opened, the file at path as it was opened, when that is open.
  PendingDigest defer(const std::string& path, InputFile opened = {});

  /// Starts the digests deferred since the last flush, waking a thread for each
  /// perThread of them (a thread then takes that many at once).
  void flush(size_t perThread = 16);

  /// Lets at most most of the threads that take files in lanes take new ones at
  /// once, from now on (0: all of them); those past it finish what they hold.
  void limitLaneThreads(unsigned most);

  /// How many digests are deferred, not yet started.
  size_t deferred() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
