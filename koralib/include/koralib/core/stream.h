// Pull-based lazy sequences. A reading opens its file at the first pull and closes it (by
// RAII) when it ends, fails or is dropped; filters and writers wrap another stream.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "koralib/core/value.h"

namespace koralib {

template <class T>
class Stream {
 public:
  virtual ~Stream() = default;
  // Puts the next item into out and returns true, or returns false at the end. `out` may be
  // reused by the caller between pulls, so a reader can recycle its buffers.
  virtual bool next(T& out) = 0;
  // Where the last item handed out came from, as failures name it ("a.jsons: line 3",
  // "a.msgpack: byte offset 120"); empty when the stream cannot tell. Asked only when a
  // failure is being described, so readers keep the position as plain numbers.
  virtual std::string where() const { return {}; }
  // Where the item handed out last begins in the file's data (decompressed, for a compressed
  // file); none when the stream cannot tell.
  virtual std::optional<uint64_t> item_offset() const { return std::nullopt; }
  // The line of the item handed out last, for formats of lines; none otherwise.
  virtual std::optional<uint64_t> item_line() const { return std::nullopt; }
};

template <class T>
using StreamPtr = std::unique_ptr<Stream<T>>;

// A reading: records (maps) and, from JSON lines, gap markers.
using Reading = StreamPtr<Value>;

// A stream over a function that pulls the next item; handy for small adapters.
template <class T>
class FnStream : public Stream<T> {
 public:
  explicit FnStream(std::function<bool(T&)> fn) : fn_(std::move(fn)) {}
  bool next(T& out) override { return fn_(out); }

 private:
  std::function<bool(T&)> fn_;
};

// A stream over items already in memory (tests, small inputs).
template <class T>
class VectorStream : public Stream<T> {
 public:
  explicit VectorStream(std::vector<T> items) : items_(std::move(items)) {}
  bool next(T& out) override {
    if (i_ >= items_.size()) return false;
    out = items_[i_++];
    return true;
  }

 private:
  std::vector<T> items_;
  size_t i_ = 0;
};

template <class T>
std::vector<T> collect(Stream<T>& s) {
  std::vector<T> v;
  T item;
  while (s.next(item)) v.push_back(std::move(item));
  return v;
}

}  // namespace koralib
