// The read-ahead stages of the library's streams: records and bytes pulled on a thread of
// their own, through bounded buffers, stopped when dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "koralib/core/error.h"
#include "koralib/core/read_ahead.h"
#include "koralib/utils/streams.h"

using koralib::ReadAhead;
using koralib::ReadAheadOptions;
using koralib::read_ahead_threads;
using koralib::Value;

namespace {

// The integers from 0: `n` of them (endless when n < 0), failing instead of item `fail_at`
// (when not negative). Counts its pulls into *pulled.
class Counting : public koralib::Stream<Value> {
 public:
  Counting(long n, long fail_at, std::atomic<long>* pulled)
      : n_(n), fail_at_(fail_at), pulled_(pulled) {}
  bool next(Value& out) override {
    if (i_ == fail_at_) throw koralib::FormatError("bad item " + std::to_string(i_));
    if (n_ >= 0 && i_ >= n_) return false;
    pulled_->fetch_add(1);
    out = Value(static_cast<int64_t>(i_++));
    return true;
  }
  std::string where() const override { return "item " + std::to_string(i_); }

 private:
  long n_, fail_at_, i_ = 0;
  std::atomic<long>* pulled_;
};

// `size` bytes of a repeating pattern, then a failure (when `fails`) or the end.
class Pattern : public koralib::utils::ByteSource {
 public:
  Pattern(uint64_t size, bool fails) : size_(size), fails_(fails) {}
  size_t read(char* dst, size_t n) override {
    if (pos_ == size_ && fails_) throw koralib::IoError("cannot read p: broken");
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos_));
    for (size_t i = 0; i < k; ++i) dst[i] = static_cast<char>((pos_ + i) * 7 % 251);
    pos_ += k;
    return k;
  }
  const std::string& name() const override { return name_; }

 private:
  uint64_t size_, pos_ = 0;
  bool fails_;
  std::string name_ = "p";
};

}  // namespace

TEST(ReadAhead, HandsOnTheItemsInOrderThenTheFailure) {
  struct Case {
    long n, fail_at;
    size_t batch, batches;
  } cases[] = {
      {0, -1, 256, 8},   {1, -1, 1, 1},    {1000, -1, 3, 2},     {1000, -1, 256, 8},
      {5, 0, 4, 2},      {1000, 700, 256, 8}, {1000, 700, 1, 1}, {1000, 512, 256, 2},
  };
  for (const auto& c : cases) {
    std::string name = std::to_string(c.n) + "/" + std::to_string(c.fail_at) + "/" +
                       std::to_string(c.batch) + "x" + std::to_string(c.batches);
    std::atomic<long> pulled{0};
    // The probe reads the upstream's count beside each item, as a progress counter is read.
    ReadAhead<Value> ra(std::make_unique<Counting>(c.n, c.fail_at, &pulled),
                        ReadAheadOptions{c.batch, c.batches},
                        [&pulled] { return static_cast<uint64_t>(pulled.load()); });
    long got = 0;
    std::string err;
    Value v;
    try {
      while (ra.next(v)) {
        EXPECT_EQ(v.as_int(), got) << name;
        ++got;
        EXPECT_EQ(ra.tag(), static_cast<uint64_t>(got)) << name;
      }
    } catch (const koralib::FormatError& e) {
      err = e.what();
    }
    long until = c.fail_at >= 0 ? c.fail_at : c.n;
    EXPECT_EQ(got, until) << name;
    if (c.fail_at >= 0) {
      EXPECT_EQ(err, "bad item " + std::to_string(c.fail_at)) << name;
      EXPECT_EQ(ra.where(), "item " + std::to_string(c.fail_at)) << name;
    } else {
      EXPECT_EQ(err, "") << name;
      EXPECT_EQ(ra.where(), "") << name;
    }
    EXPECT_FALSE(ra.next(v)) << name;  // over for good
  }
  EXPECT_EQ(read_ahead_threads().load(), 0);
}

// The upstream runs ahead by the buffer at most, and a dropped or stopped stage ends its
// thread: an endless upstream left running would hang the test at the join.
TEST(ReadAhead, StaysWithinItsBufferAndStopsWhenDropped) {
  std::atomic<long> pulled{0};
  {
    ReadAhead<Value> ra(std::make_unique<Counting>(-1, -1, &pulled), ReadAheadOptions{4, 2});
    Value v;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(ra.next(v));
    // Wait until the thread has filled what it may: the batch in use (items 8 to 11) and two
    // waiting.
    while (pulled.load() < 20) std::this_thread::yield();
    EXPECT_EQ(read_ahead_threads().load(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a chance to overrun
    EXPECT_EQ(pulled.load(), 20);
  }
  EXPECT_EQ(read_ahead_threads().load(), 0);

  // Dropped before anything is pulled; stopped by hand, after which it ends.
  { ReadAhead<Value> ra(std::make_unique<Counting>(-1, -1, &pulled)); }
  ReadAhead<Value> ra(std::make_unique<Counting>(-1, -1, &pulled), ReadAheadOptions{1, 1});
  Value v;
  ASSERT_TRUE(ra.next(v));
  ra.stop();
  EXPECT_FALSE(ra.next(v));
  EXPECT_EQ(read_ahead_threads().load(), 0);
}

// The same bytes, and the same counts at every read, with and without a thread, for chunks
// smaller and larger than the reads; a failure comes after the bytes before it.
TEST(ByteReadAhead, SameBytesAndCountsWithAndWithoutThread) {
  const uint64_t size = 20000;
  for (bool fails : {false, true}) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
      std::vector<std::pair<size_t, uint64_t>> seen[2];
      std::string err[2];
      for (int threaded = 0; threaded < 2; ++threaded) {
        std::atomic<uint64_t> counter{0};
        koralib::utils::ByteAheadOptions opt{chunk, 3, threaded == 1};
        auto src = koralib::utils::read_ahead(
            "p",
            [&](std::atomic<uint64_t>* c) {
              return koralib::utils::count_bytes(std::make_unique<Pattern>(size, fails), c);
            },
            &counter, opt);
        EXPECT_EQ(src->name(), "p");
        std::vector<char> buf(5000);
        uint64_t got = 0;
        try {
          for (size_t i = 0;; ++i) {
            size_t want = i % 2 ? 5000 : 333;
            size_t k = src->read(buf.data(), want);
            ASSERT_LE(k, want);
            for (size_t j = 0; j < k; ++j)
              ASSERT_EQ(buf[j], static_cast<char>((got + j) * 7 % 251)) << got + j;
            got += k;
            seen[threaded].emplace_back(k, counter.load());
            // The count follows the bytes read, not those read ahead.
            EXPECT_LE(counter.load(), got + chunk);
            if (k == 0) break;
          }
        } catch (const koralib::IoError& e) {
          err[threaded] = e.what();
        }
        EXPECT_EQ(got, size);
        EXPECT_EQ(counter.load(), size);
        EXPECT_EQ(err[threaded], fails ? "cannot read p: broken" : "");
      }
      EXPECT_EQ(seen[0], seen[1]) << chunk << " " << fails;
    }
  }
  EXPECT_EQ(read_ahead_threads().load(), 0);
}

// A stage opened ahead of its turn fills its lead; once read, it keeps no more than its
// usual chunks waiting.
TEST(ByteReadAhead, LeadsUntilReadThenKeepsItsUsualDepth) {
  std::atomic<uint64_t> source_bytes{0};  // what the stage has read from its source
  auto src = koralib::utils::read_ahead(
      "p",
      [&](std::atomic<uint64_t>*) {
        return koralib::utils::count_bytes(std::make_unique<Pattern>(~0ull, false), &source_bytes);
      },
      nullptr, {100, 2, true, 10});
  auto settles_at = [&](uint64_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (source_bytes.load() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a chance to overrun
    return source_bytes.load();
  };
  EXPECT_EQ(settles_at(1000), 1000u);  // ten chunks of lead, not read yet
  std::vector<char> buf(100);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(src->read(buf.data(), 100), 100u);
  EXPECT_EQ(settles_at(1000), 1000u);  // two wait: no refill
  ASSERT_EQ(src->read(buf.data(), 100), 100u);
  EXPECT_EQ(settles_at(1100), 1100u);  // one waited: refilled to two
}

TEST(ByteReadAhead, OpeningFailsAtTheFirstReadAndDroppingStopsIt) {
  for (bool threaded : {false, true}) {
    auto src = koralib::utils::read_ahead(
        "gone",
        [](std::atomic<uint64_t>*) -> koralib::utils::ByteSourcePtr {
          throw koralib::IoError("cannot open gone: No such file or directory");
        },
        nullptr, {256, 2, threaded});
    char c;
    for (int i = 0; i < 2; ++i) {  // and again at a second read
      try {
        src->read(&c, 1);
        ADD_FAILURE();
      } catch (const koralib::IoError& e) {
        EXPECT_STREQ(e.what(), "cannot open gone: No such file or directory");
      }
    }
  }
  {
    // Endless, read a little, then dropped.
    auto src = koralib::utils::read_ahead(
        "p", [](std::atomic<uint64_t>*) { return std::make_unique<Pattern>(~0ull, false); },
        nullptr, {64, 2, true});
    char buf[100];
    EXPECT_GT(src->read(buf, sizeof buf), 0u);
  }
  EXPECT_EQ(read_ahead_threads().load(), 0);
}
