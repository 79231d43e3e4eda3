// The load's table of series by signal name.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/load_data.h"

namespace tracelens::detail {

// A record or a break that a series takes out of time order (files that overlap), held until
// the load ends and merged in then.
struct LateEvent {
  double t, v;
  bool brk;
};

struct Series {
  std::vector<double> x, y;
  // The recalculated series of a calibrated signal, with its factors; found once.
  Series* recalc = nullptr;
  double coeff = 1, off = 0;
  size_t file = SIZE_MAX;  // the file of the last point added
  // The time of the last record in x (a break's time is not one), and the values of the
  // records at it: a record the same as one of them counts once.
  double last_t = -std::numeric_limits<double>::infinity();
  std::vector<double> last_vals;
  std::vector<LateEvent> late;
  // Per file that holds the signal, in the order read: the time of its first record of it.
  std::vector<std::pair<size_t, double>> firsts;

  enum Added { appended, held, dropped };
  Added add(double t, double v, size_t f) {
    if (f != file) {
      firsts.emplace_back(f, t);
      file = f;
    }
    if (t > last_t) {
      step(t, v);
      last_t = t;
      last_vals.clear();
      last_vals.push_back(v);
      return appended;
    }
    if (t == last_t) {
      for (double w : last_vals)
        if (w == v) return dropped;
      step(t, v);
      last_vals.push_back(v);
      return appended;
    }
    late.push_back({t, v, false});
    return held;
  }
  void step(double t, double v) { append_step(x, y, t, v); }
  // The value held up to t, then none: a point whose value is NaN.
  void brk(double t) {
    if (x.empty() || std::isnan(y.back())) return;
    t = std::max(t, x.back());
    if (x.back() < t) {
      x.push_back(t);
      y.push_back(y.back());
    }
    x.push_back(t);
    y.push_back(std::nan(""));
  }
  // Merges what came out of time order into the series (and its recalculated one); returns
  // the records that were the same as one already there.
  size_t merge_late();
};

// Signal name -> series. Records of different signals interleave, so this lookup runs on
// nearly every record: an open-addressing table with a cheap hash over the name's bytes.
class SeriesTable {
 public:
  SeriesTable() : slots_(1024, -1) {}

  Series& get(std::string_view k, bool* created) {
    size_t mask = slots_.size() - 1;
    for (size_t i = hash(k) & mask;; i = (i + 1) & mask) {
      int32_t s = slots_[i];
      if (s < 0) {
        *created = true;
        slots_[i] = static_cast<int32_t>(series_.size());
        series_.emplace_back();
        names_.emplace_back(k);
        Series& added = series_.back();
        if (series_.size() * 2 > slots_.size()) grow();
        return added;
      }
      if (same(names_[static_cast<size_t>(s)], k)) {
        *created = false;
        return series_[static_cast<size_t>(s)];
      }
    }
  }
  // The damage of `file` after its record at t: a break at t in every series whose last point
  // came from it, once no other file turns out to continue the series through t.
  void damaged(size_t file, double t) {
    for (size_t i = 0; i < series_.size(); ++i)
      if (series_[i].file == file && !series_[i].x.empty()) breaks_.push_back({i, file, t});
  }
  // Decides the breaks before `next_first` (no file still to come starts before it): a break
  // stays unless another file holds the signal from at or before it to after it. `ends`: each
  // file's last good record time, known for every file read so far.
  void settle(double next_first, const std::vector<double>& ends);
  // Merges in what came out of time order; returns the duplicate records dropped.
  size_t merge_late();
  void close_all(double t) {
    for (auto& s : series_) {
      if (s.x.empty()) continue;
      s.x.push_back(t);
      s.y.push_back(s.y.back());
    }
  }
  void move_into(SeriesMap& xdata, SeriesMap& data) {
    for (size_t i = 0; i < series_.size(); ++i) {
      xdata[names_[i]] = std::move(series_[i].x);
      data[names_[i]] = std::move(series_[i].y);
    }
  }

 private:
  static uint64_t load64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  // Signal names are mostly 8 to 16 bytes: two overlapping words cover them whole.
  static size_t hash(std::string_view k) {
    uint64_t h;
    if (k.size() >= 8) {
      h = load64(k.data()) * 0x9E3779B97F4A7C15ull;
      h ^= load64(k.data() + k.size() - 8) * 0xC2B2AE3D27D4EB4Full;
      h ^= k.size();
    } else {
      h = 1469598103934665603ull;  // FNV-1a
      for (unsigned char c : k) h = (h ^ c) * 1099511628211ull;
    }
    // Final mix: the products above carry the varying last letters in their high bits only.
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return static_cast<size_t>(h);
  }
  static bool same(const std::string& a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.size() >= 8 && a.size() <= 16)
      return load64(a.data()) == load64(b.data()) &&
             load64(a.data() + a.size() - 8) == load64(b.data() + b.size() - 8);
    return std::char_traits<char>::compare(a.data(), b.data(), a.size()) == 0;
  }
  void grow() {
    std::vector<int32_t> bigger(slots_.size() * 2, -1);
    size_t mask = bigger.size() - 1;
    for (size_t s = 0; s < names_.size(); ++s) {
      size_t i = hash(names_[s]) & mask;
      while (bigger[i] >= 0) i = (i + 1) & mask;
      bigger[i] = static_cast<int32_t>(s);
    }
    slots_ = std::move(bigger);
  }

  struct PendingBreak {
    size_t series, file;
    double t;
  };
  std::vector<PendingBreak> breaks_;
  std::vector<int32_t> slots_;
  std::deque<Series> series_;  // stable addresses while it grows
  std::vector<std::string> names_;
};

}  // namespace tracelens::detail
