// A queue that carries work from one thread to another.
#pragma once

#include <algorithm>
#include <condition_variable>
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
  bool popSome(std::vector<T>* out, size_t limit, bool wait, size_t sharers = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait) {
      ++waiting_;
      ready_.wait(lock, [&] { return !items_.empty() || closed_; });
      --waiting_;
    }
    if (items_.empty()) return false;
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

  /// The next item if one is there, without waiting.
  std::optional<T> tryPop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  /// Lets pop() return nothing once the items are gone.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  size_t waiting_ = 0;  // takers in popSome's wait
  size_t share_ = 1;    // the piece of the last pushShared
  bool closed_ = false;
};
