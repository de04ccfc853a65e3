#include "mirror/digest_pool.h"

#include <thread>
#include <vector>

#include "digest/md5.h"
#include "mirror/channel.h"

namespace {

// Large reads keep the digest near the speed of one core (bench/tuning.sh measures
// the sizes).
#ifndef KANDRELO_DIGEST_READ_KIB
#define KANDRELO_DIGEST_READ_KIB 256
#endif
constexpr size_t kReadSize = KANDRELO_DIGEST_READ_KIB * 1024;

}  // namespace

std::string digestText(const std::array<unsigned char, 16>& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (unsigned char byte : bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xf];
  }
  return text;
}

bool calculateMD5(const std::string& path, std::string* digest, std::string* err,
                  FileIdentity* identity, DigestProgress* progress, bool* shortOfDescriptors) {
  InputFile file;
  std::string why;
  if (!file.open(path, &why)) {
    if (shortOfDescriptors != nullptr) *shortOfDescriptors = file.shortOfDescriptors();
    *err = "[!] ERROR: Could not open file: " + why;
    return false;
  }
  if (identity != nullptr || progress != nullptr) {
    FileIdentity opened = file.identity();
    if (identity != nullptr) *identity = opened;
    if (progress != nullptr && opened.known) progress->total = static_cast<int64_t>(opened.size);
  }
  // One buffer for each thread that digests, so the pool's threads share nothing.
  thread_local std::unique_ptr<char[]> buffer(new char[kReadSize]);
  Md5 md5;
  while (true) {
    long n = file.read(buffer.get(), kReadSize, &why);
    if (n < 0) {
      *err = "[!] ERROR: Could not calculate MD5: " + why;
      return false;
    }
    if (n == 0) break;
    md5.update(buffer.get(), static_cast<size_t>(n));
    if (progress != nullptr) progress->done += n;
  }
  *digest = digestText(md5.finish());
  return true;
}

namespace {

struct DigestJob {
  std::string path;
  std::promise<Digest> promise;
  std::shared_ptr<DigestProgress> progress;
};

}  // namespace

struct DigestPool::Impl {
  Channel<DigestJob> jobs;
  std::vector<std::thread> threads;

  void run() {
    while (std::optional<DigestJob> job = jobs.pop()) {
      Digest d;
      d.ok = calculateMD5(job->path, &d.digest, &d.err, &d.identity, job->progress.get(),
                          &d.shortOfDescriptors);
      job->promise.set_value(std::move(d));
    }
  }
};

DigestPool::DigestPool(unsigned threads) : impl_(new Impl) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    impl_->threads.emplace_back([this] { impl_->run(); });
  }
}

DigestPool::~DigestPool() {
  impl_->jobs.close();
  for (std::thread& t : impl_->threads) t.join();
}

PendingDigest DigestPool::start(const std::string& path) {
  DigestJob job{path, {}, std::make_shared<DigestProgress>()};
  PendingDigest pending{job.promise.get_future(), job.progress};
  impl_->jobs.push(std::move(job));
  return pending;
}
