// The read-ahead stage of byte sources: the source (an XZ decoder, typically) runs on a thread
// of its own and hands its output over in chunks through a bounded queue.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "koralib/core/read_ahead.h"
#include "koralib/utils/streams.h"

namespace koralib::utils {

namespace {

// Chunks' memory, mapped for them alone: a stage's chunks come and go with the files of a
// load on threads of their own, and memory taken from the allocator's per-thread pools would
// stay resident there (in another pool than the series') long after the stage has ended.
// While any stage lives, the chunks of one that ended are kept for the next: a freshly mapped
// chunk costs a page fault every 4 KiB, as much CPU as decompressing into it on a virtual
// machine. With the last stage gone, they are all unmapped.
class ChunkPool {
 public:
  static ChunkPool& get() {
    static ChunkPool* pool = new ChunkPool;  // never destroyed: stages may outlive main
    return *pool;
  }
  void enter() {
    std::lock_guard<std::mutex> lock(m_);
    ++live_;
  }
  void leave() {
    std::vector<std::pair<char*, size_t>> drop;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (--live_ == 0) drop.swap(free_);
    }
    for (auto [p, n] : drop) munmap(p, n);
  }
  char* take(size_t n) {
    {
      std::lock_guard<std::mutex> lock(m_);
      for (size_t i = free_.size(); i-- > 0;)
        if (free_[i].second == n) {
          char* p = free_[i].first;
          free_[i] = free_.back();
          free_.pop_back();
          return p;
        }
    }
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(p);
  }
  void give(char* p, size_t n) {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (live_ > 0 && free_.size() < MAX_FREE) {
        free_.emplace_back(p, n);
        return;
      }
    }
    munmap(p, n);
  }

 private:
  static constexpr size_t MAX_FREE = 96;  // a stage's lead and a little more
  std::mutex m_;
  int live_ = 0;
  std::vector<std::pair<char*, size_t>> free_;
};

// A stage's share in the pool, for as long as any chunk of it may be given back.
struct PoolUse {
  PoolUse() { ChunkPool::get().enter(); }
  ~PoolUse() { ChunkPool::get().leave(); }
  PoolUse(const PoolUse&) = delete;
  PoolUse& operator=(const PoolUse&) = delete;
};

class Mapped {
 public:
  Mapped() = default;
  explicit Mapped(size_t n) : p_(ChunkPool::get().take(n)), n_(n) {}
  Mapped(Mapped&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  Mapped& operator=(Mapped&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::exchange(o.p_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~Mapped() { release(); }
  char* data() const { return p_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }

 private:
  void release() {
    if (p_) ChunkPool::get().give(p_, n_);
    p_ = nullptr;
    n_ = 0;
  }
  char* p_ = nullptr;
  size_t n_ = 0;
};

class ByteAhead : public ByteSource {
 public:
  ByteAhead(std::string name, CountingOpener open, std::atomic<uint64_t>* counter,
            ByteAheadOptions opt)
      : name_(std::move(name)), open_(std::move(open)), counter_(counter), opt_(opt) {
    if (opt_.chunk == 0) opt_.chunk = 1;
    if (!opt_.own_thread) return;
    handover_.start(
        std::max(opt_.chunks, opt_.lead),
        [this](Chunk& c) {
          fill(c);
          return c.end;
        },
        // Only the hand-over itself can fail here (out of memory); the reader is told.
        [](Chunk& c, std::exception_ptr e) {
          c.end = true;
          c.error = e;
        },
        [this] { src_.reset(); });  // the file closes on the stage's thread
  }
  ~ByteAhead() override { handover_.stop(); }

  size_t read(char* dst, size_t n) override {
    for (;;) {
      if (pos_ < cur_.n) {
        size_t k = std::min(n, cur_.n - pos_);
        std::memcpy(dst, cur_.data.data() + pos_, k);
        pos_ += k;
        return k;
      }
      if (cur_.error) std::rethrow_exception(cur_.error);  // again on every later read
      if (cur_.end || n == 0) return 0;
      take();
    }
  }
  const std::string& name() const override { return name_; }

 private:
  struct Chunk {
    Mapped data;
    size_t n = 0;
    uint64_t counted = 0;
    bool end = false;
    std::exception_ptr error;
  };

  // Reads the next chunk from the source, opening it first; runs on the stage's thread, or on
  // the reader's without one.
  void fill(Chunk& c) {
    c.n = 0;
    c.end = false;
    c.error = nullptr;
    try {
      if (!src_) src_ = open_(counter_ ? &counted_ : nullptr);
      if (c.data.size() < opt_.chunk) c.data = Mapped(opt_.chunk);
      c.n = src_->read(c.data.data(), opt_.chunk);
      if (c.n == 0) c.end = true;
    } catch (...) {
      c.error = std::current_exception();
      c.end = true;
    }
    c.counted = counted_.load(std::memory_order_relaxed);
    if (c.end) src_.reset();
  }

  void take() {
    if (!opt_.own_thread) {
      fill(cur_);
    } else {
      // The lead ends before the first take: lowered after it, the stage could refill the
      // place just freed and run one chunk past its lead.
      if (!reading_) {
        reading_ = true;
        if (opt_.lead > opt_.chunks) handover_.set_depth(opt_.chunks);
      }
      // Only the stage's own destructor stops it, so a chunk always comes.
      handover_.take(cur_, !cur_.data.empty());
    }
    pos_ = 0;
    if (counter_) {
      counter_->fetch_add(cur_.counted - published_, std::memory_order_relaxed);
      published_ = cur_.counted;
    }
  }

  PoolUse pool_use_;  // first: it goes after every chunk of the stage
  std::string name_;
  CountingOpener open_;
  std::atomic<uint64_t>* counter_;
  ByteAheadOptions opt_;
  // The source's side (the stage's thread, or the reader's without one).
  ByteSourcePtr src_;
  std::atomic<uint64_t> counted_{0};
  // The reader's side.
  Chunk cur_;
  size_t pos_ = 0;
  uint64_t published_ = 0;
  bool reading_ = false;
  Handover<Chunk> handover_;  // last: it stops before what its thread uses goes
};

}  // namespace

ByteSourcePtr read_ahead(std::string name, CountingOpener open, std::atomic<uint64_t>* counter,
                         ByteAheadOptions opt) {
  return std::make_unique<ByteAhead>(std::move(name), std::move(open), counter, opt);
}

}  // namespace koralib::utils
