#include "analysis/find_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "analysis/file_boundaries.h"
#include "analysis/health_summary.h"
#include "analysis/load_data.h"
#include "koralib/core/error.h"
#include "koralib/signals/read.h"
#include "koralib/utils/streams.h"

namespace tracelens::find {

namespace {

constexpr const char* RECALC = "_recalc";

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One recording as the scan needs it: the points of the wanted signals (each one's first
// record in the file, then its changes), every signal name it holds, and its span.
struct FileSummary {
  health::Summary s;
  std::vector<std::string> names;
  double min_t = INFINITY, max_t = -INFINITY;
};

FileSummary summarise(const std::string& fn,
                      const std::unordered_set<std::string, NameHash, std::equal_to<>>& wanted,
                      std::atomic<uint64_t>& bytes, const std::atomic<bool>* cancel) {
  FileSummary out;
  health::Summary& s = out.s;
  std::atomic<uint64_t> read{0};
  // A signal's place in s.signals, or -1 for one that is not wanted.
  std::unordered_map<std::string, long, NameHash, std::equal_to<>> index;
  koralib::utils::RecordFields f;
  try {
    auto scan = koralib::signals::scan_one(fn, &read);
    while (scan->next(f)) {
      if (cancel && (s.records & 0xfff) == 0 && cancel->load())
        throw koralib::KoraError("cancelled");
      ++s.records;
      if (!f.t || !std::isfinite(*f.t)) continue;
      double t = *f.t;
      if (std::isnan(s.first_t)) s.first_t = t;
      s.last_t = t;
      if (f.type == "header" || f.type == "footer" || f.k.empty()) continue;
      // The load's bounds are those of its data records.
      out.min_t = std::min(out.min_t, t);
      out.max_t = std::max(out.max_t, t);
      auto it = index.find(f.k);
      if (it == index.end()) {
        out.names.emplace_back(f.k);
        long slot = -1;
        if (wanted.count(f.k)) {
          slot = static_cast<long>(s.signals.size());
          s.signals.push_back({std::string(f.k), {}, {}});
        }
        it = index.emplace(std::string(f.k), slot).first;
      }
      if (it->second < 0) continue;
      // As a load takes a record: a range record stands for its average, a missing value for 0.
      bool range = f.type == "range_integer" || f.type == "range_float";
      double v = (range ? f.avg : f.v).value_or(0.0);
      auto& e = s.signals[static_cast<size_t>(it->second)];
      if (!e.v.empty() && e.v.back() == v) continue;  // the step series holds it already
      e.t.push_back(t);
      e.v.push_back(v);
    }
  } catch (const koralib::DamageError& e) {
    s.damaged = true;
    s.last_good_t = s.last_t;
    s.damage = koralib::Damage{fn,
                               0,
                               e.offset(),
                               e.line(),
                               e.cause(),
                               s.records,
                               std::isnan(s.last_t) ? std::nullopt : std::optional(s.last_t)};
  }
  bytes += read.load();
  return out;
}

// Runs f(i) for i in [0, n) on `threads` threads; the first failure stops the others and is
// rethrown.
void parallel_for(size_t n, unsigned threads, const std::atomic<bool>* cancel,
                  const std::function<void(size_t)>& f) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::exception_ptr failure;
  auto work = [&] {
    for (;;) {
      size_t i = next++;
      if (i >= n || (cancel && cancel->load())) return;
      try {
        f(i);
      } catch (...) {
        std::lock_guard lock(mu);
        if (!failure) failure = std::current_exception();
        next = n;
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned k = 1; k < threads && k < n; ++k) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  if (cancel && cancel->load()) throw koralib::KoraError("cancelled");
}

// The files summarised on the workers a few ahead of the one taking them in order: at most
// `window` summaries are held at any time, whatever the number of files.
class Pipeline {
 public:
  Pipeline(const std::vector<std::string>& fns, unsigned threads, size_t window,
           std::function<FileSummary(size_t)> make, const std::atomic<bool>* cancel)
      : slots_(fns.size()), window_(window), make_(std::move(make)), cancel_(cancel) {
    for (unsigned k = 0; k < threads && k < fns.size(); ++k) pool_.emplace_back([this] { work(); });
  }
  ~Pipeline() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    space_.notify_all();
    for (auto& t : pool_) t.join();
  }

  // The i-th summary, in order; `wait` is called between short waits (for progress).
  FileSummary take(size_t i, const std::function<void()>& wait) {
    std::unique_lock lock(mu_);
    while (!slots_[i] && !failure_) {
      if (cancel_ && cancel_->load()) throw koralib::KoraError("cancelled");
      ready_.wait_for(lock, std::chrono::milliseconds(50));
      lock.unlock();
      wait();
      lock.lock();
    }
    if (failure_) std::rethrow_exception(failure_);
    FileSummary s = std::move(*slots_[i]);
    slots_[i].reset();
    taken_ = i + 1;
    lock.unlock();
    space_.notify_all();
    return s;
  }

 private:
  void work() {
    for (;;) {
      size_t i;
      {
        std::unique_lock lock(mu_);
        space_.wait(lock, [&] { return stop_ || next_ < taken_ + window_; });
        if (stop_ || next_ >= slots_.size()) return;
        i = next_++;
      }
      try {
        FileSummary s = make_(i);
        std::lock_guard lock(mu_);
        slots_[i] = std::move(s);
      } catch (...) {
        std::lock_guard lock(mu_);
        if (!failure_) failure_ = std::current_exception();
        stop_ = true;
      }
      ready_.notify_all();
    }
  }

  std::vector<std::optional<FileSummary>> slots_;
  size_t window_;
  std::function<FileSummary(size_t)> make_;
  const std::atomic<bool>* cancel_;
  std::mutex mu_;
  std::condition_variable ready_, space_;
  size_t next_ = 0, taken_ = 0;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> pool_;
};

// The source of a series name: a "_recalc" name with a calibration is its raw name calibrated.
Source source_of_series(const std::string& name, const CoeffMap& coeffs, const OffsMap& offs) {
  Source s;
  s.raw = name;
  if (!name.ends_with(RECALC) || coeffs.empty() || offs.empty()) return s;
  std::string raw = name.substr(0, name.size() - std::char_traits<char>::length(RECALC));
  auto ci = coeffs.find(raw);
  auto oi = offs.find(raw);
  if (ci == coeffs.end() || oi == offs.end()) return s;
  s.raw = raw;
  s.calibrated = true;
  s.coeff = ci->second;
  s.off = static_cast<double>(oi->second);
  return s;
}

}  // namespace

std::vector<Source> resolved_sources(const Condition& c, const koralib::Map& structure,
                                     const std::set<std::string>& series_names,
                                     const CoeffMap& coeffs, const OffsMap& offs) {
  std::vector<Source> out;
  for (const auto& name : c.names()) {
    std::string series = resolve(name, structure, series_names);
    // A name the recordings hold is theirs, whatever the calibration says.
    out.push_back(series_names.count(series) && !series.ends_with(RECALC)
                      ? Source{series}
                      : source_of_series(series, coeffs, offs));
  }
  return out;
}

namespace {

// Every text a structure's fields hold (list entries included): a superset of the raw names
// its symbolic names stand for, so that they resolve before any recording is read.
std::set<std::string> texts_of(const koralib::Map& structure) {
  std::set<std::string> out;
  for (const auto& [key, node] : structure) {
    const koralib::Map* m = node.map_if();
    if (!m) continue;
    for (const auto& [field, v] : *m) {
      if (const std::string* t = v.text_if()) out.insert(*t);
      if (v.is_list())
        for (const auto& e : v.as_list())
          if (const std::string* t = e.text_if()) out.insert(*t);
    }
  }
  return out;
}

}  // namespace

std::vector<Source> sources_of(const Condition& c, const koralib::Map& structure,
                               const CoeffMap& coeffs, const OffsMap& offs) {
  std::vector<Source> out;
  for (const auto& name : c.names()) {
    Source s;
    s.raw = name;
    if (name.find('.') != std::string::npos && !structure.empty()) {
      try {
        s.raw = resolve(name, structure, texts_of(structure));
      } catch (const koralib::KoraError&) {
        // Not the structure's: a raw name, or unknown; the recordings tell.
      }
    } else {
      s = source_of_series(name, coeffs, offs);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::set<std::string> series_names(const std::set<std::string>& raw, const CoeffMap& coeffs,
                                   const OffsMap& offs) {
  std::set<std::string> out = raw;
  if (coeffs.empty() || offs.empty()) return out;
  for (const auto& k : raw)
    if (coeffs.count(k) && offs.count(k)) out.insert(k + RECALC);
  return out;
}

ScanResult scan_archive(const std::vector<std::string>& files, const Condition& c,
                        const std::vector<Source>& sources, const ScanOptions& opt) {
  if (sources.size() != c.names().size())
    throw koralib::ValueError("a source is needed for every name of the condition");
  if (files.empty())
    throw koralib::FormatError("no recording could be read: no recording under the paths");
  ScanResult res;
  res.files = files.size();
  unsigned threads = opt.threads ? opt.threads : std::max(1u, std::thread::hardware_concurrency());
  auto t0 = std::chrono::steady_clock::now();

  // The order of the load: by first record, names breaking ties; files without one last.
  std::vector<double> firsts(files.size(), INFINITY);
  parallel_for(files.size(), threads, opt.cancel, [&](size_t i) {
    if (auto t = load_starting_t(files[i])) firsts[i] = *t;
  });
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return firsts[a] < firsts[b] || (firsts[a] == firsts[b] && files[a] < files[b]);
  });

  std::unordered_set<std::string, NameHash, std::equal_to<>> wanted;
  for (const auto& s : sources) wanted.insert(s.raw);
  std::atomic<uint64_t> bytes{0};
  Pipeline pipe(
      files, threads, 2 * static_cast<size_t>(threads) + 2,
      [&](size_t i) { return summarise(files[order[i]], wanted, bytes, opt.cancel); }, opt.cancel);

  std::vector<scan::Track> tracks(sources.size());
  scan::Breaks breaks;
  std::vector<Event> raw;
  double done = NAN;  // evaluated up to here
  double lo = INFINITY, hi = -INFINITY;
  auto evaluate_until = [&](double h) {
    if (std::isnan(done) || !(h > done)) return;
    std::vector<StepSeries> ss;
    ss.reserve(tracks.size());
    for (const auto& tr : tracks) ss.push_back({tr.x, tr.y});
    for (const auto& e : intervals(c, ss, done, h)) {
      // An event that held across the last horizon goes on from where it was cut.
      if (!raw.empty() && raw.back().end == done && e.start == done)
        raw.back().end = e.end, raw.back().open = e.open;
      else
        raw.push_back(e);
    }
    done = h;
    for (auto& tr : tracks) tr.trim_before(h);
  };
  auto report = [&](size_t files_done) {
    if (!opt.progress) return;
    scan::Progress p;
    p.files = files.size();
    p.files_done = files_done;
    p.bytes_read = bytes.load();
    p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    opt.progress(p);
  };

  for (size_t i = 0; i < order.size(); ++i) {
    FileSummary f = pipe.take(i, [&] { report(i); });
    const health::Summary& s = f.s;
    if (s.damaged) {
      if (opt.strict)
        throw koralib::FormatError(fmt::format("{}: damaged at byte {}: {}", s.damage.fn,
                                               s.damage.offset, s.damage.message));
      res.damages.push_back(s.damage);
    }
    res.raw_names.insert(f.names.begin(), f.names.end());
    if (f.max_t >= f.min_t) res.spans.push_back({files[order[i]], f.min_t, f.max_t});
    lo = std::min(lo, f.min_t);
    hi = std::max(hi, f.max_t);
    if (std::isnan(done) && std::isfinite(lo)) done = lo;
    for (const auto& sig : s.signals)
      for (size_t j = 0; j < sources.size(); ++j) {
        if (sources[j].raw != sig.name) continue;
        const Source& src = sources[j];
        for (size_t k = 0; k < sig.t.size(); ++k)
          tracks[j].add(sig.t[k], src.calibrated ? sig.v[k] * src.coeff + src.off : sig.v[k]);
      }
    breaks.taken(s, i);
    double next_first = i + 1 < order.size() ? firsts[order[i + 1]] : INFINITY;
    breaks.settle(next_first, [&](const std::string& sig, double t) {
      for (size_t j = 0; j < sources.size(); ++j)
        if (sources[j].raw == sig) tracks[j].add(t, NAN);
    });
    // No later file holds a point before the next one's first record.
    if (std::isfinite(next_first)) evaluate_until(next_first);
    report(i + 1);
  }

  bool any = res.damages.size() < files.size();
  for (const auto& d : res.damages) any = any || d.records > 0;
  if (!any)
    throw koralib::FormatError("no recording could be read: every file is damaged at its start");
  if (hi >= lo) {
    res.first = lo;
    res.end = hi;
    evaluate_until(hi);
    res.events = finish(std::move(raw), hi, opt.events);
  }
  return res;
}

ScanResult scan_resolving(const std::vector<std::string>& files, const Condition& c,
                          const koralib::Map& structure, const CoeffMap& coeffs,
                          const OffsMap& offs, const ScanOptions& options) {
  auto sources = sources_of(c, structure, coeffs, offs);
  ScanResult res = scan_archive(files, c, sources, options);
  auto resolved = resolved_sources(c, structure, series_names(res.raw_names, coeffs, offs), coeffs,
                                   offs);
  if (resolved != sources) res = scan_archive(files, c, resolved, options);
  return res;
}

}  // namespace tracelens::find
