#include "mirror/download.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "digest/md5.h"
#include "mirror/channel.h"
#include "mirror/digest_pool.h"
#include "net/http.h"
#include "os/fs.h"

namespace {

// Bytes of bodies on their way to the disk and the digest: past the high mark
// transfers are held back, and they go on below the low mark. A gzip body can grow
// a lot in one piece, so past the hard mark the transfer thread waits instead.
constexpr size_t kHighMark = 1u << 20;
constexpr size_t kLowMark = 512u << 10;
constexpr size_t kHardMark = 8u << 20;

std::string failure(const char* what, const std::string& why) {
  return std::string("[!] ERROR: ") + what + why;
}

// One fetch, passed from the transfer thread to the writer and on to the hasher.
struct Job {
  std::string url;
  std::string path;
  std::promise<Download> promise;
  std::shared_ptr<TransferProgress> progress = std::make_shared<TransferProgress>();
  std::atomic<bool> failed{false};     // the file took no more: the transfer may stop
  std::atomic<bool> abandoned{false};  // nobody wants the outcome: stop at once
  bool closeConnections = false;       // no fetch: a request to close idle connections
  int spareConnections = 0;            // to open to url's server beside the fetch's own
  bool durableAhead = true;            // made durable before it is handed over
  int64_t maxBytes = 0;                // the largest body taken, when above 0
  bool tooLarge = false;               // the body went past it: the transfer thread's
  // The writer's, until the end of the fetch has passed it:
  std::unique_ptr<ReplacementFile> file = std::make_unique<ReplacementFile>();
  std::string createError;
  std::string writeError;
  bool createShort = false;  // the errors above were for want of space or descriptors
  bool writeShort = false;
  // The hasher's:
  std::unique_ptr<Md5> md5 = std::make_unique<Md5>();
};

// A piece of a body for the writer, the news that the body starts over, or the
// end of a fetch with its outcome.
struct Chunk {
  std::shared_ptr<Job> job;
  std::vector<char> data = {};
  bool restart = false;
  bool end = false;
  bool answered = false;
  HttpAnswer answer = {};
  std::string err = {};
};

}  // namespace

struct Downloader::Impl {
  Impl(int maxConnections, RetryPolicy retry, TransferLimits limits)
      : session(maxConnections, retry, limits) {
    transferThread = std::thread([this] { runTransfers(); });
    writerThread = std::thread([this] { runWriter(); });
    hasherThread = std::thread([this] { runHasher(); });
    flusherThread = std::thread([this] { runFlusher(); });
  }

  ~Impl() {
    stopping = true;
    incoming.close();
    session.wake();
    // A transfer that waits for room sees stopping once it holds the lock again;
    // taking the lock here first keeps the notification from slipping past it.
    { std::lock_guard<std::mutex> lock(budgetMutex); }
    budgetRoom.notify_all();
    transferThread.join();
    toWriter.close();
    writerThread.join();
    toHasher.close();
    hasherThread.join();
    toFlusher.close();
    flusherThread.join();
  }

  HttpSession session;  // driven by the transfer thread
  Channel<std::shared_ptr<Job>> incoming;
  Channel<Chunk> toWriter;
  Channel<Chunk> toHasher;
  Channel<std::pair<std::shared_ptr<Job>, Download>> toFlusher;  // finished, to be made durable
  Channel<std::vector<char>> spare;  // buffers of digested pieces, for new pieces
  std::mutex budgetMutex;
  std::condition_variable budgetRoom;
  size_t queued = 0;  // bytes not yet digested, under budgetMutex
  std::atomic<bool> stopping{false};
  std::atomic<bool> abandonAsked{false};
  std::atomic<int> inFlight{0};
  std::thread transferThread;
  std::thread writerThread;
  std::thread hasherThread;
  std::thread flusherThread;

  size_t queuedBytes() {
    std::lock_guard<std::mutex> lock(budgetMutex);
    return queued;
  }

  // Hands the end of a fetch, answered or not, to the writer and on.
  void endJob(const std::shared_ptr<Job>& job, bool answered, const HttpAnswer& answer,
              const std::string& err) {
    Chunk end{job};
    end.end = true;
    end.answered = answered;
    end.answer = answer;
    end.err = err;
    toWriter.push(std::move(end));
  }

  void startJob(const std::shared_ptr<Job>& job) {
    if (job->abandoned) {
      endJob(job, false, {}, "abandoned");
      return;
    }
    BodySink sink = [this, job](const char* data, size_t size) {
      if (job->failed || job->abandoned) return false;
      if (job->maxBytes > 0 &&
          (job->progress->total > job->maxBytes ||
           job->progress->received + static_cast<int64_t>(size) > job->maxBytes)) {
        job->tooLarge = true;
        return false;
      }
      std::unique_lock<std::mutex> lock(budgetMutex);
      budgetRoom.wait(lock, [&] { return queued <= kHardMark || stopping; });
      queued += size;
      lock.unlock();
      // Reused buffers keep the allocator from mapping fresh pages for every piece.
      std::vector<char> buffer = spare.tryPop().value_or(std::vector<char>());
      buffer.assign(data, data + size);
      toWriter.push(Chunk{job, std::move(buffer)});
      return true;
    };
    BodyGate gate = [this] { return queuedBytes() < kHighMark; };
    auto restart = [this, job] {
      Chunk chunk{job};
      chunk.restart = true;
      toWriter.push(std::move(chunk));
    };
    HttpDone done = [this, job](bool answered, const HttpAnswer& answer, const std::string& err) {
      endJob(job, answered, answer, err);
    };
    auto abandoned = [job] { return job->abandoned.load(); };
    session.start(job->url, GetHandlers{std::move(sink), std::move(gate), std::move(restart),
                                        std::move(done), job->progress, std::move(abandoned)});
  }

  void runTransfers() {
    shieldThreadFromBrokenPipes();
    int active = 0;
    while (!stopping) {
      std::vector<std::shared_ptr<Job>> jobs;
      if (active == 0 && !session.anyHeld() && !session.openingSpares()) {
        std::optional<std::shared_ptr<Job>> job = incoming.pop();  // idle: wait for work
        if (!job) break;
        jobs.push_back(std::move(*job));
      }
      while (std::optional<std::shared_ptr<Job>> job = incoming.tryPop()) {
        jobs.push_back(std::move(*job));
      }
      std::vector<std::shared_ptr<Job>> closings;
      std::erase_if(jobs, [&](const std::shared_ptr<Job>& job) {
        if (job->closeConnections) closings.push_back(job);
        return job->closeConnections;
      });
      session.expect(jobs.size());
      for (const std::shared_ptr<Job>& job : jobs) startJob(job);
      // After the fetches, whose requests would otherwise wait for a spare's
      // connection rather than open their own beside it.
      for (const std::shared_ptr<Job>& job : jobs) {
        session.openSpareConnections(job->url, job->spareConnections);
      }
      if (abandonAsked.exchange(false)) session.dropAbandoned();
      for (const std::shared_ptr<Job>& job : closings) {
        session.closeIdleConnections();
        job->promise.set_value(Download{});
      }
      // While transfers are held back, look often whether the others made room.
      active = session.run(session.anyHeld() ? 5 : 1000);
      inFlight = active;
      if (session.anyHeld() && queuedBytes() < kLowMark) session.resumeHeld();
    }
  }

  // Puts the pieces into the temporary file, while the hasher digests the ones
  // before them.
  void runWriter() {
    shieldThreadFromBrokenPipes();
    while (std::optional<Chunk> chunk = toWriter.pop()) {
      Job& job = *chunk->job;
      const std::vector<char>& data = chunk->data;
      if (chunk->restart) {
        if (!job.failed && job.file->isOpen() && !job.file->empty(&job.writeError)) {
          job.writeShort = job.file->shortOfResources();
          job.failed = true;
        }
      } else if (!chunk->end && !job.failed && !job.abandoned) {
        if (!job.file->isOpen() && !job.file->create(job.path, &job.createError)) {
          job.createShort = job.file->shortOfResources();
          job.failed = true;
        } else if (!job.file->write(data.data(), data.size(), &job.writeError)) {
          job.writeShort = job.file->shortOfResources();
          job.failed = true;
        }
      }
      toHasher.push(std::move(*chunk));
    }
  }

  void runHasher() {
    while (std::optional<Chunk> chunk = toHasher.pop()) {
      Job& job = *chunk->job;
      if (chunk->end) {
        Download d = conclude(job, *chunk);
        if (d.ok && job.durableAhead) {
          toFlusher.push({chunk->job, std::move(d)});
        } else {
          job.promise.set_value(std::move(d));
        }
        continue;
      }
      if (chunk->restart) {
        job.md5 = std::make_unique<Md5>();
        continue;
      }
      std::vector<char>& data = chunk->data;
      if (!job.failed) job.md5->update(data.data(), data.size());
      bool room;
      {
        std::lock_guard<std::mutex> lock(budgetMutex);
        room = queued >= kLowMark && queued - data.size() < kLowMark;
        queued -= data.size();
      }
      budgetRoom.notify_all();
      if (room) session.wake();
      spare.push(std::move(data));
    }
  }

  // Makes the finished files durable before their outcome is handed on, all that
  // have come in with one flush, while the fetches after them go on: by the time a
  // file's turn comes to be put in place, its bytes are on the disk.
  void runFlusher() {
    while (std::optional<std::pair<std::shared_ptr<Job>, Download>> first = toFlusher.pop()) {
      std::vector<std::pair<std::shared_ptr<Job>, Download>> batch;
      batch.push_back(std::move(*first));
      while (auto more = toFlusher.tryPop()) batch.push_back(std::move(*more));
      for (auto& [job, d] : batch) {
        std::string why;
        if (!d.file->makeDurable(&why)) {
          d.ok = false;
          d.err = failure("Failed to write to file: ", why);
          d.shortOfResources = d.file->shortOfResources();
          d.file.reset();
        }
        job->promise.set_value(std::move(d));
      }
    }
  }

  // The outcome of a fetch, checked in the order a single download meets them.
  static Download conclude(Job& job, const Chunk& end) {
    Download d;
    std::string why;
    if (job.abandoned) {
      d.err = failure("Failed to download file: ", "abandoned");
    } else if (!end.answered) {
      d.err = failure("Failed to download file: ", end.err);
      d.shortOfResources = end.answer.outOfSockets;
    } else if (job.tooLarge) {
      d.err = failure("Failed to download file: ",
                      "larger than " + std::to_string(job.maxBytes) + " bytes");
    } else if (!job.createError.empty()) {
      d.err = failure("Failed to create file: ", job.createError);
      d.shortOfResources = job.createShort;
    } else if (!job.writeError.empty()) {
      d.err = failure("Failed to write to file: ", job.writeError);
      d.shortOfResources = job.writeShort;
    } else if (end.answer.status != 200) {
      d.err = failure("Failed to download file: HTTP status ", end.answer.statusText);
    } else if (!end.answer.bodyError.empty()) {
      d.err = failure("Failed to write to file: ", end.answer.bodyError);
    } else if (!job.file->isOpen() && !job.file->create(job.path, &why)) {
      // An empty body calls no sink, yet the answer still makes an empty file.
      d.err = failure("Failed to create file: ", why);
      d.shortOfResources = job.file->shortOfResources();
    } else if (!job.file->finish(&why)) {
      d.err = failure("Failed to write to file: ", why);
      d.shortOfResources = job.file->shortOfResources();
    } else {
      d.ok = true;
      d.digest = digestText(job.md5->finish());
      d.file = std::move(job.file);
    }
    job.file.reset();  // a failed body's temporary file goes at once
    return d;
  }
};

Downloader::Downloader(int maxConnections, RetryPolicy retry, TransferLimits limits)
    : impl_(new Impl(std::max(1, maxConnections), retry, limits)) {}

int Downloader::inFlight() const {
  return impl_->inFlight;
}

Downloader::~Downloader() = default;

void Downloader::closeIdleConnections() {
  auto job = std::make_shared<Job>();
  job->closeConnections = true;
  std::future<Download> closed = job->promise.get_future();
  impl_->incoming.push(std::move(job));
  impl_->session.wake();
  closed.wait();
}

PendingDownload Downloader::start(const std::string& url, const std::string& path,
                                  int spareConnections, bool durableAhead, int64_t maxBytes) {
  auto job = std::make_shared<Job>();
  job->url = url;
  job->path = path;
  job->spareConnections = spareConnections;
  job->durableAhead = durableAhead;
  job->maxBytes = maxBytes;
  Impl* impl = impl_.get();
  auto abandon = [impl, job] {
    job->abandoned = true;
    impl->abandonAsked = true;
    impl->session.wake();
  };
  PendingDownload pending{job->promise.get_future(), job->progress, std::move(abandon)};
  impl_->incoming.push(std::move(job));
  impl_->session.wake();
  return pending;
}

bool finishDownload(Download& d, std::string* digest, std::string* err) {
  if (!d.ok) {
    *err = d.err;
    return false;
  }
  std::string why;
  // Its bytes reach the disk before its name does: a crash after the rename cannot
  // leave an empty or partly written file under it.
  if (!d.file->makeDurable(&why)) {
    d.shortOfResources = d.file->shortOfResources();
    *err = failure("Failed to write to file: ", why);
    return false;
  }
  if (!d.file->commit(&why)) {
    d.shortOfResources = d.file->shortOfResources();
    *err = failure("Failed to create file: ", why);
    return false;
  }
  if (digest != nullptr) *digest = d.digest;
  return true;
}
