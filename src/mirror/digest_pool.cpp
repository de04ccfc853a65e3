#include "mirror/digest_pool.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "digest/md5.h"
#include "digest/md5_lanes.h"
#include "mirror/channel.h"

namespace {

// Large reads keep the digest near the speed of one core (bench/tuning.sh measures
// the sizes).
#ifndef KANDRELO_DIGEST_READ_KIB
#define KANDRELO_DIGEST_READ_KIB 256
#endif
constexpr size_t kReadSize = KANDRELO_DIGEST_READ_KIB * 1024;

// The two ways a digest fails, whichever way it is computed.
const char kOpenFailed[] = "[!] ERROR: Could not open file: ";
const char kReadFailed[] = "[!] ERROR: Could not calculate MD5: ";

}  // namespace

void digestText(const std::array<unsigned char, 16>& bytes, std::string* text) {
  static const char kHex[] = "0123456789abcdef";
  text->resize(32);
  for (size_t i = 0; i < bytes.size(); ++i) {
    (*text)[2 * i] = kHex[bytes[i] >> 4];
    (*text)[2 * i + 1] = kHex[bytes[i] & 0xf];
  }
}

long PieceReader::next(char* data, size_t size, std::string* err) {
  if (ended_) return 0;
  long n = file_->read(data, size, err);
  if (n > 0) {
    got_ += n;
    ended_ = got_ == size_ && static_cast<size_t>(n) < size;
  }
  return n;
}

namespace {

// calculateMD5 of a file already open, whose identity opened is, where it is known.
bool digestOpenFile(InputFile& file, const FileIdentity& opened, std::string* digest,
                    std::string* err, DigestProgress* progress) {
  std::string why;
  if (progress != nullptr && opened.known) progress->total = static_cast<int64_t>(opened.size);
  PieceReader reader(file, opened);
  // One buffer for each thread that digests, so the pool's threads share nothing.
  thread_local std::unique_ptr<char[]> buffer(new char[kReadSize]);
  Md5 md5;
  while (true) {
    long n = reader.next(buffer.get(), kReadSize, &why);
    if (n < 0) {
      *err = kReadFailed + why;
      return false;
    }
    if (n == 0) break;
    md5.update(buffer.get(), static_cast<size_t>(n));
    if (progress != nullptr) progress->done += n;
  }
  std::array<unsigned char, 16> bytes;
  if (!md5.finish(&bytes, &why)) {
    *err = kReadFailed + why;
    return false;
  }
  digestText(bytes, digest);
  return true;
}

}  // namespace

bool calculateMD5(const std::string& path, std::string* digest, std::string* err,
                  FileIdentity* identity, DigestProgress* progress, bool* shortOfDescriptors) {
  InputFile file;
  std::string why;
  if (!file.open(path, &why)) {
    if (shortOfDescriptors != nullptr) *shortOfDescriptors = file.shortOfDescriptors();
    *err = kOpenFailed + why;
    return false;
  }
  // Only where the identity is wanted anyway: a query costs what the read it saves.
  FileIdentity opened;
  if (identity != nullptr || progress != nullptr) opened = file.identity();
  if (identity != nullptr) *identity = opened;
  return digestOpenFile(file, opened, digest, err, progress);
}

// Where the pool's threads leave their results. A result is marked ready with an
// atomic store, and the waiting side is woken only when it has said it waits: a
// hand-over that nobody waits for makes no system call (a promise's does, each).
struct Mailbox {
  std::mutex mutex;
  std::condition_variable delivered;
  // Threads in wait_for. Counted before they look at their result, and read after a
  // result is marked (both in one total order), so that either the waiter sees its
  // result ready or the thread that marked it sees the waiter: the mutex is taken
  // only when someone waits.
  std::atomic<int> waiting{0};
};

struct DigestResult::Shared {
  // The file's path, here rather than in the job: freed with the result, on the
  // thread that took it, not on the digest's, where a free of another thread's
  // allocation would wait for that thread's heap.
  std::string path;
  std::shared_ptr<Mailbox> mailbox;
  std::atomic<bool> ready{false};
  Digest value;             // with room for its text made when it is asked for, for the same reason
  DigestProgress progress;  // here, so that a digest asked for costs one allocation
};

std::future_status DigestResult::wait_for(std::chrono::milliseconds timeout) {
  if (shared_->ready.load(std::memory_order_acquire)) return std::future_status::ready;
  Mailbox& box = *shared_->mailbox;
  std::unique_lock<std::mutex> lock(box.mutex);
  box.waiting.fetch_add(1, std::memory_order_seq_cst);
  bool ready = box.delivered.wait_for(
      lock, timeout, [&] { return shared_->ready.load(std::memory_order_seq_cst); });
  box.waiting.fetch_sub(1, std::memory_order_seq_cst);
  return ready ? std::future_status::ready : std::future_status::timeout;
}

void DigestResult::wait() {
  while (wait_for(std::chrono::hours(1)) != std::future_status::ready) {
  }
}

const Digest* DigestResult::peek() const {
  return shared_->ready.load(std::memory_order_acquire) ? &shared_->value : nullptr;
}

Digest DigestResult::get() {
  wait();
  return std::move(shared_->value);
}

namespace {

struct DigestJob {
  InputFile file;  // the file at path, when it was opened before the job was queued
  std::shared_ptr<DigestResult::Shared> result;
  std::shared_ptr<DigestProgress> progress;
};

}  // namespace

// Results of small files are handed over a batch at a time: each hand-over may wake
// the thread that waits for them, which costs more than digesting a small file.
constexpr size_t kBatch = 16;

// Each lane reads its file a piece of this size at a time; a thread's lanes together
// hold at most 16 of them. Twice as large read no faster, and held 1 MiB a thread.
constexpr size_t kLaneRead = 32 * 1024;

// A file left alone in its lanes goes on by itself once this much of it is left.
constexpr int64_t kAloneBytes = 1 << 20;

// A file this large takes a core about as long as a window of small files takes
// the lane threads: a second one in the same lanes would go at a lane's pace, half
// of what one stream on a core of its own gives.
constexpr int64_t kOwnCoreBytes = 8 << 20;

// Threads that take files in their lanes; the others take large files alone. A
// window holds 64 files and each thread's lanes take 16. Eight took a tree of
// 256 KiB files in 0.6 of the time, but a tree of 120,000 small files in 1.27 times
// the CPU time, their wake-ups costing more than the lanes gave.
constexpr unsigned kLaneThreads = 4;

struct DigestPool::Impl {
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  Channel<DigestJob> jobs;
  Channel<DigestJob> largeJobs;  // large files given on to threads of their own
  std::vector<DigestJob> deferred;
  std::vector<std::thread> threads;
  // Set before the threads start: those that take jobs, and those that wait for
  // large files only.
  unsigned jobThreads = 1;
  unsigned largeThreads = 0;
  const Md5Path path = defaultMd5Path();

  // Marks the results of done as ready and wakes the waiting side if it waits.
  void handOver(std::vector<DigestJob>* done) {
    if (done->empty()) return;
    for (DigestJob& job : *done) job.result->ready.store(true, std::memory_order_seq_cst);
    done->clear();
    if (mailbox->waiting.load(std::memory_order_seq_cst) == 0) return;
    // A waiter counted may not sleep yet: once the lock is had, it does, and the
    // notification reaches it.
    { std::lock_guard<std::mutex> lock(mailbox->mutex); }
    mailbox->delivered.notify_all();
  }

  void run() {
    if (path == Md5Path::kScalar) {
      runOneAtATime();
    } else {
      runInLanes();
    }
  }

  // Digests job's file on its own, with the fastest single stream there is; opened
  // is the identity of its open file, where that was taken.
  static void digestAlone(DigestJob& job, const FileIdentity& opened = {}) {
    Digest& d = job.result->value;
    if (job.file.isOpen()) {
      d.identity = opened.known ? opened : job.file.identity();
      d.ok = digestOpenFile(job.file, d.identity, &d.digest, &d.err, job.progress.get());
      job.file.close();
    } else {
      d.ok = calculateMD5(job.result->path, &d.digest, &d.err, &d.identity, job.progress.get(),
                          &d.shortOfDescriptors);
      d.missing = !d.ok && d.err.compare(0, sizeof kOpenFailed - 1, kOpenFailed) == 0 &&
                  queryPath(job.result->path) == PathState::kMissing;
    }
  }

  // A thread of its own for each large file that lanes gave on.
  void runLarge() {
    std::vector<DigestJob> batch;
    while (largeJobs.popSome(&batch, 1, true)) {
      digestAlone(batch.front());
      handOver(&batch);
    }
  }

  // A result is held back only while its thread goes on with work it already has,
  // so every result is handed over before the thread waits for more.
  void runOneAtATime() {
    std::vector<DigestJob> batch, done;
    while (true) {
      if (batch.empty() && !jobs.popSome(&batch, kBatch, false, jobThreads)) {
        handOver(&done);
        if (!jobs.popSome(&batch, kBatch, true)) return;
      }
      for (size_t i = 0; i < batch.size(); ++i) {
        DigestJob& job = batch[i];
        FileIdentity opened = job.file.isOpen() ? job.file.identity() : FileIdentity{};
        // The results at hand go before a digest that may take long, rather than
        // wait for it; and the jobs after a large one go to a thread that waits.
        if (!opened.known || opened.size > kReadSize) handOver(&done);
        if (opened.known && static_cast<int64_t>(opened.size) >= kOwnCoreBytes &&
            i + 1 < batch.size() && jobs.waiting() > 0) {
          std::vector<DigestJob> rest(std::make_move_iterator(batch.begin() + i + 1),
                                      std::make_move_iterator(batch.end()));
          batch.resize(i + 1);
          jobs.pushShared(rest, kBatch, true);
        }
        digestAlone(job, opened);
        // A file that took more than one read took long enough to be worth a wake-up.
        bool large = job.progress->done > static_cast<int64_t>(kReadSize);
        done.push_back(std::move(job));
        if (large || done.size() >= kBatch) handOver(&done);
      }
      batch.clear();
    }
  }

  // One file in each lane of the vector registers: a lane whose file ends takes the
  // next one, so that every lane stays busy while there are files.
  void runInLanes();
};

namespace {

// A file being digested in a lane.
struct LaneFile {
  std::optional<DigestJob> job;
  InputFile file;
  std::optional<PieceReader> reader;
  std::unique_ptr<char[]> buffer;  // what the lane reads into, kept while it is fed
};

// Opens job's file for a lane; false, with the job's result filled in, if it cannot.
bool openForLane(DigestJob& job, LaneFile* lane) {
  Digest& d = job.result->value;
  std::string why;
  if (job.file.isOpen()) {
    lane->file = std::move(job.file);
  } else if (!lane->file.open(job.result->path, &why)) {
    d.shortOfDescriptors = lane->file.shortOfDescriptors();
    d.missing = queryPath(job.result->path) == PathState::kMissing;
    d.err = kOpenFailed + why;
    return false;
  }
  d.identity = lane->file.identity();
  lane->reader.emplace(lane->file, d.identity);
  if (d.identity.known) job.progress->total = static_cast<int64_t>(d.identity.size);
  // A lane reads a piece at a time, and the other lanes' pieces between: asked for
  // whole at once, a file that is not in memory comes from the disk with the others
  // of the lanes, not a piece after a piece.
  if (d.identity.known && d.identity.size > kLaneRead) lane->file.willReadAll();
  if (!lane->buffer) lane->buffer.reset(new char[kLaneRead]);
  return true;
}

// Reads the next piece of lane's file, up to size bytes into data: the byte count, 0
// at the end, or -1 with the job's result filled in.
long readForLane(LaneFile* lane, char* data, size_t size) {
  std::string why;
  long n = lane->reader->next(data, size, &why);
  if (n < 0) lane->job->result->value.err = kReadFailed + why;
  if (n > 0) lane->job->progress->done += n;
  return n;
}

}  // namespace

void DigestPool::Impl::runInLanes() {
  Md5Lanes lanes(path);
  Md5Lanes alone(Md5Path::kScalar);
  std::unique_ptr<char[]> aloneBuffer;  // what a file alone reads into, once one was
  const int width = lanes.width();
  std::vector<LaneFile> files(static_cast<size_t>(width));
  std::vector<DigestJob> batch, done;
  size_t next = 0;       // the first job of batch not yet in a lane
  int busy = 0;          // lanes with a file
  bool holding = false;  // among the lane threads that may take jobs at once

  // Holds a job whose result is filled in, handing over a batch once it is full.
  auto finished = [&](DigestJob&& job) {
    done.push_back(std::move(job));
    if (done.size() >= kBatch) handOver(&done);
  };
  // Ends the job of a lane and frees the lane.
  auto conclude = [&](LaneFile& lane) {
    lane.file.close();
    finished(std::move(*lane.job));
    lane.job.reset();
    --busy;
  };
  // Reads on into lane i of l once it has taken all it was given; true when the
  // file has ended, its result filled in. A file at its end is padded in its lane:
  // its last block is hashed beside the other lanes' blocks, not on its own.
  auto readOn = [&](Md5Lanes& l, int i, LaneFile& lane, char* buffer, size_t size) {
    if (!l.needsInput(i)) return false;
    if (l.padded(i)) {
      Digest& d = lane.job->result->value;
      digestText(l.digest(i), &d.digest);
      d.ok = true;
      d.fromMemory = lane.file.firstReadFromMemory();
      return true;
    }
    long n = readForLane(&lane, buffer, size);
    if (n > 0) {
      l.feed(i, buffer, static_cast<size_t>(n));
      return false;
    }
    if (n < 0) {
      l.reset(i);
      return true;
    }
    l.pad(i);
    return false;
  };
  // The next job, from those at hand or those waiting; waits only when told to.
  auto nextJob = [&](bool wait) -> std::optional<DigestJob> {
    if (next == batch.size()) {
      batch.clear();
      next = 0;
      if (!jobs.popSome(&batch, static_cast<size_t>(width), wait, jobThreads, &holding)) {
        return std::nullopt;
      }
    }
    return std::move(batch[next++]);
  };

  // How many files in the lanes have much of them left.
  auto largeFiles = [&] {
    int large = 0;
    for (const LaneFile& lane : files) {
      if (lane.job && lane.job->progress->total - lane.job->progress->done >= kAloneBytes) {
        ++large;
      }
    }
    return large;
  };

  while (true) {
    // Every free lane takes a file; with no file in any lane, the thread waits for
    // one, having handed over what it holds. A large file beside small ones would go
    // at the pace of their opens and reads, one lane's block at each: while other
    // threads are there to take the small files, the lanes take no more of them than
    // the batch at hand, and the large file is soon left alone.
    const bool holdBack = jobThreads > 1 && largeFiles() == 1;
    for (int i = 0; i < width; ++i) {
      LaneFile& lane = files[static_cast<size_t>(i)];
      while (!lane.job) {
        if (holdBack && next == batch.size()) break;
        std::optional<DigestJob> job = nextJob(false);
        if (!job && busy == 0) {
          handOver(&done);
          job = nextJob(true);
          if (!job) return;  // closed
        }
        if (!job) break;
        if (!openForLane(*job, &lane)) {
          finished(std::move(*job));
          continue;
        }
        lane.job = std::move(job);
        ++busy;
      }
    }

    // Large files beside another in the lanes go on to threads of their own while
    // such threads wait, before any of them is read here: first to those that take
    // only large files, then to other lane threads.
    auto untouchedLarge = [&] {
      int n = 0;
      for (const LaneFile& lane : files) {
        if (lane.job && lane.job->progress->total >= kOwnCoreBytes && lane.job->progress->done == 0)
          ++n;
      }
      return n;
    };
    if (busy > 1 && (largeThreads > 0 || jobThreads > 1) && untouchedLarge() > 1) {
      bool kept = false;
      for (Channel<DigestJob>* to : {&largeJobs, &jobs}) {
        const size_t room = to->waiting();
        std::vector<DigestJob> given;
        for (int i = 0; i < width && given.size() < room; ++i) {
          LaneFile& lane = files[static_cast<size_t>(i)];
          if (!lane.job) continue;
          const DigestProgress& progress = *lane.job->progress;
          if (progress.total < kOwnCoreBytes || progress.done != 0) continue;
          if (!kept) {
            kept = true;
            continue;
          }
          lane.job->file = std::move(lane.file);
          lane.reader.reset();
          lanes.reset(i);
          given.push_back(std::move(*lane.job));
          lane.job.reset();
          --busy;
        }
        // One to a thread, ahead of the small files waiting.
        to->pushShared(given, 1, to == &jobs);
      }
    }

    // A file alone in its lanes with much of it left: the lanes would go at the pace
    // of one lane, slower than one message on its own.
    if (busy == 1 && next == batch.size()) {
      for (int i = 0; i < width; ++i) {
        LaneFile& lane = files[static_cast<size_t>(i)];
        if (!lane.job) continue;
        const DigestProgress& progress = *lane.job->progress;
        if (progress.total - progress.done < kAloneBytes) break;
        handOver(&done);  // what is done does not wait for it
        lanes.moveLane(i, &alone, 0);
        // In the pieces of a file digested on its own (bench/tuning.sh measures them),
        // not a lane's: a piece costs a system call.
        if (!aloneBuffer) aloneBuffer.reset(new char[kReadSize]);
        while (!readOn(alone, 0, lane, aloneBuffer.get(), kReadSize)) alone.run();
        // Taken at once: nothing else is waiting in this thread.
        conclude(lane);
        handOver(&done);
        break;
      }
      if (busy == 0) continue;
    }

    // Every lane that has taken all it was given reads on; a file that ends is done.
    for (int i = 0; i < width; ++i) {
      LaneFile& lane = files[static_cast<size_t>(i)];
      if (!lane.job || !readOn(lanes, i, lane, lane.buffer.get(), kLaneRead)) continue;
      // A large file is worth a wake-up of its own.
      bool large = lane.job->progress->done > static_cast<int64_t>(kLaneRead);
      conclude(lane);
      if (large) handOver(&done);
    }
    // Results wait for a batch only while what the lanes hold is soon done, not for
    // the whole of a large file's digest.
    if (!done.empty() && largeFiles() > 0) handOver(&done);
    lanes.run();
  }
}

DigestPool::DigestPool(unsigned threads) : impl_(new Impl) {
  threads = std::max(1u, threads);
  // One file at a time, each thread gives on what follows a large file itself.
  impl_->jobThreads = impl_->path == Md5Path::kScalar ? threads : std::min(threads, kLaneThreads);
  impl_->largeThreads = threads - impl_->jobThreads;
  for (unsigned i = 0; i < impl_->jobThreads; ++i) {
    impl_->threads.emplace_back([this] { impl_->run(); });
  }
  for (unsigned i = 0; i < impl_->largeThreads; ++i) {
    impl_->threads.emplace_back([this] { impl_->runLarge(); });
  }
}

DigestPool::~DigestPool() {
  impl_->jobs.close();
  impl_->largeJobs.close();
  for (std::thread& t : impl_->threads) t.join();
}

PendingDigest DigestPool::start(const std::string& path) {
  PendingDigest pending = defer(path);
  flush();
  return pending;
}

PendingDigest DigestPool::defer(const std::string& path, InputFile opened) {
  auto result = std::make_shared<DigestResult::Shared>();
  result->mailbox = impl_->mailbox;
  result->path = path;
  result->value.digest.reserve(32);
  DigestJob job{std::move(opened), result,
                std::shared_ptr<DigestProgress>(result, &result->progress)};
  PendingDigest pending{DigestResult(result), job.progress};
  impl_->deferred.push_back(std::move(job));
  return pending;
}

void DigestPool::flush(size_t perThread) {
  impl_->jobs.pushShared(impl_->deferred, std::max<size_t>(1, perThread));
}

void DigestPool::limitLaneThreads(unsigned most) {
  impl_->jobs.limitHolders(most == 0 ? SIZE_MAX : most);
}

size_t DigestPool::deferred() const {
  return impl_->deferred.size();
}
