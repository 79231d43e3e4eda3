// A pipeline stage: a stream whose upstream is pulled on a thread of its own, ahead of the
// consumer, through a bounded hand-over buffer. Readers stay single-threaded; a caller that
// wants a reading to run on another core wraps it in this stage. Dropping the stage stops its
// thread and waits for it, so no thread outlives the stream.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "koralib/core/stream.h"

namespace koralib {

// The stage threads running in the process (record and byte stages); a stage counts itself
// until its thread has finished, so after a stage is dropped it is no longer counted.
std::atomic<int>& read_ahead_threads();

struct ReadAheadOptions {
  size_t batch = 256;  // items handed over at once
  size_t batches = 8;  // batches waiting at most: the bound on the memory held ahead
};

template <class T>
class ReadAhead : public Stream<T> {
 public:
  // Starts pulling at once. `probe`, when given, is called on the stage's thread right after
  // each item; tag() then gives its value for the item handed out last (a counter that the
  // upstream advances, read as if the consumer had pulled the upstream itself).
  explicit ReadAhead(StreamPtr<T> up, ReadAheadOptions opt = {},
                     std::function<uint64_t()> probe = {})
      : up_(std::move(up)), opt_(opt), probe_(std::move(probe)) {
    if (opt_.batch == 0) opt_.batch = 1;
    if (opt_.batches == 0) opt_.batches = 1;
    read_ahead_threads().fetch_add(1);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      read_ahead_threads().fetch_sub(1);
      throw;
    }
  }
  ~ReadAhead() override { stop(); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The upstream's items in its order; its failure after the items before it.
  bool next(T& out) override {
    for (;;) {
      if (pos_ < cur_.n) {
        using std::swap;
        // The consumer's old item goes back to the upstream to be filled again, so readers
        // that refill their output in place keep doing so across the hand-over.
        swap(out, cur_.items[pos_]);
        if (probe_) tag_ = cur_.tags[pos_];
        ++pos_;
        return true;
      }
      if (done_) return false;
      if (cur_.error) {
        done_ = true;
        where_ = std::move(cur_.where);
        std::exception_ptr e = std::exchange(cur_.error, nullptr);
        std::rethrow_exception(e);
      }
      if (cur_.end) {
        done_ = true;
        return false;
      }
      take();
    }
  }
  // Where the upstream failed, once its failure has been handed out; empty before (positions
  // of single items are not carried over).
  std::string where() const override { return where_; }
  uint64_t tag() const { return tag_; }

  // Stops the upstream, waits for the thread and drops the upstream; the stream then ends.
  // Also done when the stage is dropped.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    stopping_.store(true, std::memory_order_relaxed);
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    done_ = true;
    pos_ = cur_.n = 0;
    cur_.error = nullptr;
  }

 private:
  struct Batch {
    std::vector<T> items;
    std::vector<uint64_t> tags;
    size_t n = 0;
    bool end = false;
    std::exception_ptr error;
    std::string where;
  };

  void run() {
    try {
      for (;;) {
        Batch b;
        {
          std::unique_lock<std::mutex> lock(mu_);
          cv_.wait(lock, [this] { return stop_ || full_.size() < opt_.batches; });
          if (stop_) break;
          if (!free_.empty()) {
            b = std::move(free_.back());
            free_.pop_back();
          }
        }
        fill(b);
        bool last = b.end;
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (stop_) break;
          full_.push_back(std::move(b));
        }
        cv_.notify_all();
        if (last) break;
      }
    } catch (...) {
      // Only the hand-over itself can get here (out of memory); the consumer is told.
      std::lock_guard<std::mutex> lock(mu_);
      Batch b;
      b.end = true;
      b.error = std::current_exception();
      full_.push_back(std::move(b));
      cv_.notify_all();
    }
    up_.reset();  // the files close on this thread, as soon as the reading is over
    read_ahead_threads().fetch_sub(1);
  }

  void fill(Batch& b) {
    b.n = 0;
    b.end = false;
    b.error = nullptr;
    if (b.items.size() < opt_.batch) b.items.resize(opt_.batch);
    if (probe_ && b.tags.size() < opt_.batch) b.tags.resize(opt_.batch);
    try {
      while (b.n < opt_.batch) {
        if (stopping_.load(std::memory_order_relaxed)) break;
        if (!up_->next(b.items[b.n])) {
          b.end = true;
          break;
        }
        if (probe_) b.tags[b.n] = probe_();
        ++b.n;
      }
    } catch (...) {
      b.error = std::current_exception();
      b.where = up_->where();
      b.end = true;
    }
    if (b.end) up_.reset();
  }

  // The next batch from the thread; the one used up goes back to be refilled.
  void take() {
    std::unique_lock<std::mutex> lock(mu_);
    if (cur_.items.size()) free_.push_back(std::move(cur_));
    cv_.wait(lock, [this] { return stop_ || !full_.empty(); });
    if (full_.empty()) {
      cur_ = Batch();
      cur_.end = true;
    } else {
      cur_ = std::move(full_.front());
      full_.pop_front();
    }
    pos_ = 0;
    lock.unlock();
    cv_.notify_all();
  }

  StreamPtr<T> up_;
  ReadAheadOptions opt_;
  std::function<uint64_t()> probe_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch> full_;   // filled, in order
  std::vector<Batch> free_;  // used up, to be refilled
  bool stop_ = false;        // under mu_
  std::atomic<bool> stopping_{false};  // the same, read between items without the lock
  // The consumer's side.
  Batch cur_;
  size_t pos_ = 0;
  bool done_ = false;
  uint64_t tag_ = 0;
  std::string where_;
};

template <class T>
StreamPtr<T> read_ahead(StreamPtr<T> up, ReadAheadOptions opt = {}) {
  return std::make_unique<ReadAhead<T>>(std::move(up), opt);
}

}  // namespace koralib
