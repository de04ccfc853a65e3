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
#include "net/gzip.h"
#include "net/http.h"
#include "os/fs.h"
#include "text/text.h"

namespace {

// Bytes of bodies on their way to the disk and the digest: past the high mark
// transfers are held back, and they go on below the low mark. A gzip body can grow
// a lot in one piece, so past the hard mark the transfer thread waits instead.
constexpr size_t kHighMark = 1u << 20;
constexpr size_t kLowMark = 512u << 10;
constexpr size_t kHardMark = 8u << 20;

// The pieces a stored gzip body is read back in to be decoded: as large as the
// decoder's own pieces, since larger ones read no faster and add to a run's peak
// memory.
constexpr size_t kDecodeRead = 64u << 10;
// Finished files wait this long at most for a flush shared with those that finish
// after them, as a journal's group commit does; and one that a report waits for
// waits until this long after the last flush began. Each flush costs a journal
// commit and a cache flush of the disk, whatever it covers. Short enough that the
// next batch is flushed while the reports of the last one are printed: fresh
// 2,000 x 4 KiB on ext4 on a virtual disk took 136 ms with 10 ms (10 flushes),
// 152 ms with 50 (7 flushes, each waited for by the reports), and 148 ms with 5
// and 200 ms with 2 (18 and 64 flushes).
constexpr auto kGatherMost = std::chrono::milliseconds(10);
constexpr auto kFlushGap = std::chrono::milliseconds(5);
// Threads that flush the files of a batch, one file at a time each: 2,000 files of
// 4 KiB in batches of 250 took 123 ms on 8 threads, 207 ms on one, on a virtual disk.
constexpr int kMostSyncers = 8;

std::string failure(const char* what, const std::string& why) {
  return std::string("[!] ERROR: ") + what + why;
}

// The digest md5 computed, as text into *digest, or why it has none into *err.
void digestOf(Md5& md5, std::string* digest, std::string* err) {
  std::array<unsigned char, 16> bytes;
  std::string why;
  if (md5.finish(&bytes, &why)) {
    digestText(bytes, digest);
  } else {
    *err = failure("Could not calculate MD5: ", why);
  }
}

// Decodes the gzip body stored in d's file into a new file beside its target, which
// takes the stored one's place. False with *err when it cannot, d.shortOfResources
// saying whether for want of room or descriptors.
bool decodeStored(Download& d, std::string* err) {
  InputFile in;
  std::string why;
  if (!in.open(d.file->tempPath(), &why)) {
    d.shortOfResources = in.shortOfDescriptors();
    *err = failure("Failed to write to file: ", why);
    return false;
  }
  auto out = std::make_unique<ReplacementFile>();
  if (!out->create(d.target, &why)) {
    d.shortOfResources = out->shortOfResources();
    *err = failure("Failed to create file: ", why);
    return false;
  }
  std::string writeError;
  BodySink sink = [&](const char* data, size_t size) {
    return out->write(data, size, &writeError);
  };
  GzipDecoder decoder;
  std::unique_ptr<char[]> buffer(new char[kDecodeRead]);
  for (long n; (n = in.read(buffer.get(), kDecodeRead, &why)) != 0;) {
    if (n < 0 || !decoder.feed(buffer.get(), static_cast<size_t>(n), sink, &why)) {
      d.shortOfResources = !writeError.empty() && out->shortOfResources();
      *err = failure("Failed to write to file: ", writeError.empty() ? why : writeError);
      return false;
    }
  }
  if (!decoder.finish(&why) || !out->finish(&why)) {
    d.shortOfResources = out->shortOfResources();
    *err = failure("Failed to write to file: ", why);
    return false;
  }
  in.close();
  d.file = std::move(out);
  d.encoded = false;
  d.digest = d.decodedDigest;
  d.digestError = d.decodedDigestError;
  return true;
}

// One fetch, passed from the transfer thread to the writer and on to the hasher.
struct Job {
  std::string url;
  std::string path;
  std::promise<Download> promise;
  std::shared_ptr<TransferProgress> progress = std::make_shared<TransferProgress>();
  std::atomic<bool> failed{false};     // the file took no more: the transfer may stop
  std::atomic<bool> abandoned{false};  // nobody wants the outcome: stop at once
  std::atomic<bool> awaited{false};    // its outcome is waited for: flush it soon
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
  std::unique_ptr<Md5> decodedMd5;  // of a gzip body decoded, once a piece of it came
};

// A piece of a body for the writer, the news that the body starts over, or the
// end of a fetch with its outcome. A piece of a gzip body decoded is only digested.
struct Chunk {
  std::shared_ptr<Job> job;
  std::vector<char> data = {};
  bool decoded = false;
  bool restart = false;
  bool end = false;
  bool answered = false;
  HttpAnswer answer = {};
  std::string err = {};
};

// For the flusher: a finished fetch, to be handed on once durable, the news that a
// fetch's outcome is waited for, the first part of a large body still being
// written, to be sent to the disk early, or a folder to clear of what dead runs
// left there.
struct ToFlush {
  std::shared_ptr<Job> job;
  Download download = {};
  std::optional<WrittenData> early = {};
  std::string tidy = {};
  std::vector<std::string> spare = {};  // of tidy's files, those the list names
  bool awaited = false;                 // only news that job's outcome is waited for
};

}  // namespace

struct Downloader::Impl {
  Impl(int maxConnections, RetryPolicy retry, TransferLimits limits)
      : session(maxConnections, retry, limits) {
    transferThread = std::thread([this] { runTransfers(); });
    writerThread = std::thread([this] { runWriter(); });
    hasherThread = std::thread([this] { runHasher(); });
    flusherThread = std::thread([this] { runFlusher(); });
    // The files of a batch are flushed side by side, so that the disk's cache flushes
    // of one file each are taken together.
    const int syncers = std::min(maxConnections, kMostSyncers);
    for (int i = 0; i < syncers; ++i) syncerThreads.emplace_back([this] { runSyncer(); });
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
    toSyncer.close();
    for (std::thread& syncer : syncerThreads) syncer.join();
  }

  HttpSession session;  // driven by the transfer thread
  Channel<std::shared_ptr<Job>> incoming;
  Channel<Chunk> toWriter;
  Channel<Chunk> toHasher;
  Channel<ToFlush> toFlusher;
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
  Channel<ToFlush> toSyncer;
  std::vector<std::thread> syncerThreads;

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
    auto queue = [this, job](const char* data, size_t size, bool decoded) {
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
      Chunk chunk{job, std::move(buffer)};
      chunk.decoded = decoded;
      toWriter.push(std::move(chunk));
      return true;
    };
    BodySink sink = [queue](const char* data, size_t size) { return queue(data, size, false); };
    BodySink decoded = [queue](const char* data, size_t size) { return queue(data, size, true); };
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
    session.start(job->url, GetHandlers{std::move(sink), std::move(decoded), std::move(gate),
                                        std::move(restart), std::move(done), job->progress,
                                        std::move(abandoned)});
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
      } else if (!chunk->end && !chunk->decoded && !job.failed && !job.abandoned) {
        if (!job.file->isOpen() && !job.file->create(job.path, &job.createError)) {
          job.createShort = job.file->shortOfResources();
          job.failed = true;
        } else if (!job.file->write(data.data(), data.size(), &job.writeError)) {
          job.writeShort = job.file->shortOfResources();
          job.failed = true;
        } else if (std::optional<WrittenData> early = job.file->takeEarlyFlush()) {
          toFlusher.push(ToFlush{chunk->job, {}, std::move(early)});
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
          toFlusher.push(ToFlush{chunk->job, std::move(d)});
        } else {
          job.promise.set_value(std::move(d));
        }
        continue;
      }
      if (chunk->restart) {
        job.md5 = std::make_unique<Md5>();
        job.decodedMd5.reset();
        continue;
      }
      std::vector<char>& data = chunk->data;
      if (!job.failed && chunk->decoded) {
        if (!job.decodedMd5) job.decodedMd5 = std::make_unique<Md5>();
        job.decodedMd5->update(data.data(), data.size());
      } else if (!job.failed) {
        job.md5->update(data.data(), data.size());
      }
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

  // Makes finished files durable before their outcomes are handed on, while the
  // fetches after them go on: by the time a file's turn comes to be put in place, its
  // bytes are on the disk, or it failed with the error its own flush met. Files are
  // gathered into batches, flushed once one of them is waited for (but not sooner
  // than kFlushGap after the last batch) or once the first has waited kGatherMost.
  void runFlusher() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastFlush = Clock::now() - kFlushGap;
    // Where each file was made durable as it finished, nothing is gained by waiting:
    // a wait of a few milliseconds may take a tick of the system's timer there.
    const bool gather = !ReplacementFile::durableWhenFinished();
    std::vector<ToFlush> batch;
    bool wanted = false;
    while (std::optional<ToFlush> item = toFlusher.pop()) {
      wanted = take(std::move(*item), &batch) || wanted;
      if (batch.empty()) continue;
      const Clock::time_point latest = Clock::now() + kGatherMost;
      while (gather) {
        Clock::time_point until = wanted ? std::min(latest, lastFlush + kFlushGap) : latest;
        if (Clock::now() >= until) break;
        std::optional<ToFlush> more = toFlusher.popUntil(until);
        if (!more) break;
        wanted = take(std::move(*more), &batch) || wanted;
      }
      lastFlush = Clock::now();
      flushBatch(&batch);
      wanted = false;
    }
    flushBatch(&batch);
  }

  // Does at once what needs no flush of a finished file (a sweep, an early flush)
  // and adds a finished file to batch; true when a file in batch is waited for.
  static bool take(ToFlush item, std::vector<ToFlush>* batch) {
    if (!item.job) {
      removeAbandonedTemps(item.tidy, item.spare);
      return false;
    }
    if (item.early) {
      // Only sooner: a failure here is met again by the flush of the whole file.
      std::string why;
      item.early->flush(&why);
      return false;
    }
    if (item.awaited) {
      for (const ToFlush& held : *batch) {
        if (held.job == item.job) return true;
      }
      return false;
    }
    const bool awaited = item.job->awaited;
    batch->push_back(std::move(item));
    return awaited;
  }

  // A batch is made durable with one flush of its file system where that fits.
  // Otherwise each file is sent to the disk, and its write-back waited for, before any
  // is flushed: the first flush's journal commit then holds them all, and the flushes
  // after it, side by side on the syncers, only confirm their own files. Either way
  // each file is handed on with its own verdict.
  void flushBatch(std::vector<ToFlush>* batch) {
    std::vector<ReplacementFile*> files;
    for (ToFlush& item : *batch) files.push_back(item.download.file.get());
    ReplacementFile::makeDurableTogether(files);
    for (ReplacementFile* file : files) {
      if (!file->durable()) file->sendToDisk();
    }
    for (ToFlush& item : *batch) {
      std::string why;
      ReplacementFile& file = *item.download.file;
      if (file.durable() || !file.awaitSent(&why)) {
        handOn(&item);  // durable, or failed with the error met
      } else {
        toSyncer.push(std::move(item));
      }
    }
    batch->clear();
  }

  void runSyncer() {
    while (std::optional<ToFlush> item = toSyncer.pop()) handOn(&*item);
  }

  // Hands a finished file on once durable, or as a failed fetch with the error that
  // making it durable met.
  static void handOn(ToFlush* item) {
    Download& d = item->download;
    std::string why;
    if (!d.file->makeDurable(&why)) {
      d.ok = false;
      d.err = failure("Failed to write to file: ", why);
      d.shortOfResources = d.file->shortOfResources();
      d.file.reset();
    }
    item->job->promise.set_value(std::move(d));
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
      digestOf(*job.md5, &d.digest, &d.digestError);
      d.file = std::move(job.file);
      d.target = job.path;
      d.encoded = end.answer.encoded;
      if (!end.answer.decodeError.empty()) {
        d.decodeError = failure("Failed to write to file: ", end.answer.decodeError);
      } else if (d.encoded) {
        if (!job.decodedMd5) job.decodedMd5 = std::make_unique<Md5>();  // an empty body
        digestOf(*job.decodedMd5, &d.decodedDigest, &d.decodedDigestError);
      }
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

void Downloader::tidy(const std::string& folder, std::vector<std::string> spare) {
  impl_->toFlusher.push(ToFlush{nullptr, {}, {}, folder, std::move(spare)});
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
  auto awaited = [impl, job] {
    if (job->awaited.exchange(true) || !job->durableAhead) return;
    impl->toFlusher.push(ToFlush{job, {}, {}, {}, {}, true});
  };
  PendingDownload pending{job->promise.get_future(), job->progress, std::move(abandon),
                          std::move(awaited)};
  impl_->incoming.push(std::move(job));
  impl_->session.wake();
  return pending;
}

bool decodeIfEncoded(Download& d, std::string_view expected, std::string* err) {
  // Bytes as served that are the file wanted were labelled as encoded only because
  // they are gzip data (a .gz file); any other such body was encoded for the
  // transfer, and the file is what it decodes to.
  if (!d.encoded || (d.digestError.empty() && digestsEqual(expected, d.digest))) return true;
  if (!d.decodeError.empty()) {
    *err = d.decodeError;
    return false;
  }
  return decodeStored(d, err);
}

bool finishDownload(Download& d, std::string_view expected, std::string* digest,
                    std::string* digestError, std::string* err) {
  if (!d.ok) {
    *err = d.err;
    return false;
  }
  if (!decodeIfEncoded(d, expected, err)) return false;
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
  if (digestError != nullptr) *digestError = d.digestError;
  return true;
}
