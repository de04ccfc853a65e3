// A queue that carries work from one thread to another.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

/// Items pushed by one side and popped by the other, in order; close() ends it.
template <typename T>
class Channel {
 public:
  /// Adds an item for the other side.
  void push(T item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }

  /// Waits for the next item; nothing once the channel is closed and empty.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  /// Adds all of items at once, ahead of those waiting (or behind them, when
  /// front is false), and wakes as many takers as there are pieces of perTaker
  /// items among them: a taker that would find nothing left is not woken.
  void pushShared(std::vector<T>& items, size_t perTaker, bool front = false) {
    if (items.empty()) return;
    perTaker = std::max<size_t>(1, perTaker);
    size_t wake = (items.size() + perTaker - 1) / perTaker;
    bool all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (front) {
        items_.insert(items_.begin(), std::make_move_iterator(items.begin()),
                      std::make_move_iterator(items.end()));
      } else {
        for (T& item : items) items_.push_back(std::move(item));
      }
      all = wake >= waiting_;
      share_ = perTaker;
    }
    items.clear();
    if (all) {
      ready_.notify_all();
    } else {
      for (size_t i = 0; i < wake; ++i) ready_.notify_one();
    }
  }

  /// Moves items waiting into *out: with wait true, once there is one, a piece as
  /// pushShared last cut them, or limit if more (a taker woken for a piece takes
  /// all of it); else a fair share, as many as split them evenly between sharers
  /// takers, at least one and at most limit. Returns false when none was taken.
  ///
  /// A taker that gives holding counts among the holders (see limitHolders) from
  /// the first items it takes until it lets go: when it waits, or when a look
  /// without waiting finds more holders than allowed (it then takes nothing).
  bool popSome(std::vector<T>* out, size_t limit, bool wait, size_t sharers = 1,
               bool* holding = nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (holding != nullptr && *holding && (wait || holders_ > mostHolders_)) {
      *holding = false;
      --holders_;
      // Once closed, one held back may be needed to find the end.
      if (closed_) heldBack_.notify_all();
    }
    auto allowed = [&] { return holding == nullptr || *holding || holders_ < mostHolders_; };
    // A taker held back by the limit sleeps apart, so that what is pushed wakes only
    // takers that may take it.
    while (wait && !(closed_ && items_.empty()) && !(allowed() && !items_.empty())) {
      if (allowed()) {
        ++waiting_;
        ready_.wait(lock);
        --waiting_;
      } else {
        heldBack_.wait(lock);
      }
    }
    if (items_.empty() || !allowed()) return false;
    if (holding != nullptr && !*holding) {
      *holding = true;
      ++holders_;
    }
    size_t take = std::min(
        wait ? std::max(limit, share_) : limit,
        wait ? items_.size() : std::max<size_t>(1, items_.size() / std::max<size_t>(1, sharers)));
    for (size_t i = 0; i < take; ++i) {
      out->push_back(std::move(items_.front()));
      items_.pop_front();
    }
    return true;
  }

  /// How many takers wait in popSome for items, as last counted.
  size_t waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }

  /// Waits for the next item until deadline; nothing then, or once the channel is
  /// closed and empty.
  template <typename Clock, typename Duration>
  std::optional<T> popUntil(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; }) ||
        items_.empty()) {
      return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  /// The next item if one is there, without waiting.
  std::optional<T> tryPop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  /// Lets at most most takers that give popSome a holding hold items at once, from
  /// now on; those past it let go at their next look.
  void limitHolders(size_t most) {
    bool more;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      more = most > mostHolders_;
      mostHolders_ = std::max<size_t>(1, most);
    }
    if (more) heldBack_.notify_all();
  }

  /// Lets pop() return nothing once the items are gone.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    heldBack_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable heldBack_;  // for takers past the limit of holders
  std::deque<T> items_;
  size_t waiting_ = 0;  // takers in popSome's wait that may take
  size_t share_ = 1;    // the piece of the last pushShared
  size_t holders_ = 0;  // takers that hold items, of those that count
  size_t mostHolders_ = SIZE_MAX;
  bool closed_ = false;
};
