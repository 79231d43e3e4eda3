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

// The hand-over between a stage's thread and its consumer: units (a batch of records, a chunk
// of bytes) are filled on the thread and handed over in order through a queue of at most
// `depth` units; a unit used up goes back to be filled again.
template <class Unit>
class Handover {
 public:
  Handover() = default;
  ~Handover() { stop(); }
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  // Starts the thread. fill(u) fills u and returns true when it is the last unit; fail(u, e)
  // makes u the last unit, carrying e, when the hand-over itself fails (out of memory); done()
  // runs on the thread as it ends, so that the upstream closes there.
  template <class Fill, class Fail, class Done>
  void start(size_t depth, Fill fill, Fail fail, Done done) {
    depth_ = depth == 0 ? 1 : depth;
    read_ahead_threads().fetch_add(1);
    try {
      thread_ = std::thread([this, fill, fail, done]() mutable { run(fill, fail, done); });
    } catch (...) {
      read_ahead_threads().fetch_sub(1);
      throw;
    }
  }
  // Stops the thread and waits for it; harmless when it never started.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    stopping_.store(true, std::memory_order_relaxed);
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // How many filled units may wait from now on. Lowered, the thread waits until the reader
  // has taken enough; units already filled stay.
  void set_depth(size_t depth) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      depth_ = depth == 0 ? 1 : depth;
    }
    cv_.notify_all();
  }
  // For a fill that takes many steps: stop() need not wait for a whole unit.
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
  // Gives `cur` back to be refilled (when `give_back`) and puts the next filled unit into it;
  // false when the stage was stopped with nothing filled left.
  bool take(Unit& cur, bool give_back) {
    std::unique_lock<std::mutex> lock(mu_);
    // Units beyond the depth (it was lowered) are let go rather than kept for refilling.
    if (give_back && free_.size() + full_.size() < depth_) free_.push_back(std::move(cur));
    cv_.wait(lock, [this] { return stop_ || !full_.empty(); });
    if (full_.empty()) return false;
    cur = std::move(full_.front());
    full_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return true;
  }

 private:
  template <class Fill, class Fail, class Done>
  void run(Fill& fill, Fail& fail, Done& done) {
    try {
      for (;;) {
        Unit u;
        {
          std::unique_lock<std::mutex> lock(mu_);
          cv_.wait(lock, [this] { return stop_ || full_.size() < depth_; });
          if (stop_) break;
          if (!free_.empty()) {
            u = std::move(free_.back());
            free_.pop_back();
          }
        }
        bool last = fill(u);
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (stop_) break;
          full_.push_back(std::move(u));
        }
        cv_.notify_all();
        if (last) break;
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu_);
      Unit u;
      fail(u, std::current_exception());
      full_.push_back(std::move(u));
      cv_.notify_all();
    }
    done();
    read_ahead_threads().fetch_sub(1);
  }

  size_t depth_ = 1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Unit> full_;   // filled, in order
  std::vector<Unit> free_;  // used up, to be refilled
  bool stop_ = false;       // under mu_
  std::atomic<bool> stopping_{false};  // the same, read between steps without the lock
};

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
    handover_.start(
        opt_.batches,
        [this](Batch& b) {
          fill(b);
          return b.end;
        },
        // Only the hand-over itself can fail here (out of memory); the consumer is told.
        [](Batch& b, std::exception_ptr e) {
          b.end = true;
          b.error = e;
        },
        [this] { up_.reset(); });  // the files close on the stage's thread, once read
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
    handover_.stop();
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

  void fill(Batch& b) {
    b.n = 0;
    b.end = false;
    b.error = nullptr;
    if (b.items.size() < opt_.batch) b.items.resize(opt_.batch);
    if (probe_ && b.tags.size() < opt_.batch) b.tags.resize(opt_.batch);
    try {
      while (b.n < opt_.batch) {
        if (handover_.stopping()) break;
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
    if (!handover_.take(cur_, !cur_.items.empty())) {
      cur_ = Batch();
      cur_.end = true;
    }
    pos_ = 0;
  }

  StreamPtr<T> up_;
  ReadAheadOptions opt_;
  std::function<uint64_t()> probe_;
  // The consumer's side.
  Batch cur_;
  size_t pos_ = 0;
  bool done_ = false;
  uint64_t tag_ = 0;
  std::string where_;
  Handover<Batch> handover_;  // last: it stops before what its thread uses goes
};

template <class T>
StreamPtr<T> read_ahead(StreamPtr<T> up, ReadAheadOptions opt = {}) {
  return std::make_unique<ReadAhead<T>>(std::move(up), opt);
}

}  // namespace koralib
