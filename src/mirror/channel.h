// A queue that carries work from one thread to another.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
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

  /// Adds all of items at once, waking the other side once.
  void pushAll(std::vector<T>& items) {
    if (items.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (T& item : items) items_.push_back(std::move(item));
    }
    items.clear();
    ready_.notify_all();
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

  /// Moves a fair share of the items waiting into *out: as many as split them
  /// evenly between sharers takers, at least one and at most limit. Waits for an
  /// item when wait is true; returns false when none was taken.
  bool popShare(std::vector<T>* out, size_t limit, size_t sharers, bool wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wait) ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return false;
    size_t take =
        std::min(limit, std::max<size_t>(1, items_.size() / std::max<size_t>(1, sharers)));
    for (size_t i = 0; i < take; ++i) {
      out->push_back(std::move(items_.front()));
      items_.pop_front();
    }
    return true;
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
  bool closed_ = false;
};
