#include "mirror/digest_pool.h"

#include <condition_variable>
#include <mutex>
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

// Where the pool's threads leave their results. A result is marked ready with an
// atomic store, and the waiting side is woken only when it has said it waits: a
// hand-over that nobody waits for makes no system call (a promise's does, each).
struct Mailbox {
  std::mutex mutex;
  std::condition_variable delivered;
  int waiting = 0;  // threads in wait_for, under mutex
};

struct DigestResult::Shared {
  std::shared_ptr<Mailbox> mailbox;
  std::atomic<bool> ready{false};
  Digest value;
};

std::future_status DigestResult::wait_for(std::chrono::milliseconds timeout) {
  if (shared_->ready.load(std::memory_order_acquire)) return std::future_status::ready;
  Mailbox& box = *shared_->mailbox;
  std::unique_lock<std::mutex> lock(box.mutex);
  ++box.waiting;
  bool ready = box.delivered.wait_for(
      lock, timeout, [&] { return shared_->ready.load(std::memory_order_acquire); });
  --box.waiting;
  return ready ? std::future_status::ready : std::future_status::timeout;
}

void DigestResult::wait() {
  while (wait_for(std::chrono::hours(1)) != std::future_status::ready) {
  }
}

Digest DigestResult::get() {
  wait();
  return std::move(shared_->value);
}

namespace {

struct DigestJob {
  std::string path;
  std::shared_ptr<DigestResult::Shared> result;
  std::shared_ptr<DigestProgress> progress;
};

}  // namespace

// Results of small files are handed over a batch at a time: each hand-over may wake
// the thread that waits for them, which costs more than digesting a small file.
constexpr size_t kBatch = 16;

struct DigestPool::Impl {
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  Channel<DigestJob> jobs;
  std::vector<DigestJob> deferred;
  std::vector<std::thread> threads;

  // A result is held back only while its thread goes on with work it already has,
  // so every result is handed over before the thread waits for more.
  void run() {
    std::vector<DigestJob> batch, done;
    auto handOver = [&] {
      if (done.empty()) return;
      for (DigestJob& job : done) job.result->ready.store(true, std::memory_order_release);
      done.clear();
      bool waiting;
      {
        // Taken after the stores, so that a waiter either is counted here or finds
        // its result ready once it has the lock.
        std::lock_guard<std::mutex> lock(mailbox->mutex);
        waiting = mailbox->waiting > 0;
      }
      if (waiting) mailbox->delivered.notify_all();
    };
    while (true) {
      if (batch.empty() && !jobs.popShare(&batch, kBatch, threads.size(), false)) {
        handOver();
        if (!jobs.popShare(&batch, kBatch, threads.size(), true)) return;
      }
      for (DigestJob& job : batch) {
        Digest& d = job.result->value;
        d.ok = calculateMD5(job.path, &d.digest, &d.err, &d.identity, job.progress.get(),
                            &d.shortOfDescriptors);
        // A file that took more than one read took long enough to be worth a wake-up.
        bool large = job.progress->done > static_cast<int64_t>(kReadSize);
        done.push_back(std::move(job));
        if (large || done.size() >= kBatch) handOver();
      }
      batch.clear();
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
  PendingDigest pending = defer(path);
  flush();
  return pending;
}

PendingDigest DigestPool::defer(const std::string& path) {
  auto result = std::make_shared<DigestResult::Shared>();
  result->mailbox = impl_->mailbox;
  DigestJob job{path, result, std::make_shared<DigestProgress>()};
  PendingDigest pending{DigestResult(result), job.progress};
  impl_->deferred.push_back(std::move(job));
  return pending;
}

void DigestPool::flush() {
  impl_->jobs.pushAll(impl_->deferred);
}
