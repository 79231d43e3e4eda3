// Dosings over the archive: each recording summarised on its own (the feeders' commands and the
// weights where a dosing reads them), the summaries cached under the file's identity and the
// structure fields the measurement uses, then taken in time order as one load and measured.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "analysis/archive_files.h"
#include "analysis/dosings.h"
#include "analysis/file_boundaries.h"
#include "analysis/health_summary.h"
#include "koralib/core/error.h"
#include "koralib/utils/logging.h"

namespace tracelens::dosings {

namespace {

// What a file's summary depends on besides the file: every structure field the measurement
// uses, so that a changed structure never takes a summary made for another.
std::string key_suffix(const std::vector<Feeder>& fs) {
  std::string out = "\ndosings 2";
  for (const auto& f : fs) {
    out += fmt::format("\n{}|{}|{}|{}|{}|{}|{:.17g}|{:.17g}|{:.17g}", f.name, f.sig_open,
                       f.sig_fast, f.hopper, f.scale, f.weight, f.coefficient, f.offset, f.settle);
    for (const auto& e : f.events) out += "|" + e;
  }
  return out;
}

// The signals of a summary, and for each weight the times around which a dosing may read it.
struct Plan {
  std::unordered_map<std::string, size_t> commands;  // gate, coarse and event commands
  struct Weight {
    std::string name;
    double settle = 0;               // the longest of its feeders'
    std::vector<std::string> gates;  // the feeders' sig_open that it weighs
  };
  std::vector<Weight> weights;
  std::unordered_map<std::string, size_t> weight_index;
  std::unordered_map<std::string, std::vector<size_t>> gate_weights;  // gate -> weights

  explicit Plan(const std::vector<Feeder>& fs) {
    auto command = [&](const std::string& s) {
      if (!s.empty()) commands.try_emplace(s, commands.size());
    };
    for (const auto& f : fs) {
      command(f.sig_open);
      command(f.sig_fast);
      for (const auto& e : f.events) command(e);
      auto [it, added] = weight_index.try_emplace(f.weight, weights.size());
      if (added) weights.push_back({f.weight, 0, {}});
      Weight& w = weights[it->second];
      w.settle = std::max(w.settle, f.settle);
      w.gates.push_back(f.sig_open);
      auto& gw = gate_weights[f.sig_open];
      if (std::find(gw.begin(), gw.end(), it->second) == gw.end()) gw.push_back(it->second);
    }
  }
};

struct Points {
  std::vector<double> t, v;
};

// The value a load takes from a record: a range record's mean, else its value, else 0.
double value_of(const koralib::utils::RecordFields& f) {
  bool range = f.type == "range_integer" || f.type == "range_float";
  return (range ? f.avg : f.v).value_or(0.0);
}

// A record of a gate: an opening or a cut may be at it (a cut only where it says 0).
struct Gate {
  double t;
  bool shut;
  bool operator<(const Gate& o) const { return t < o.t; }
};

// A weight's points that a dosing can read: the last one at or before each record of a gate
// it weighs (an opening or a cut is at such a record) and, after a record that shuts it, every
// one up to the settling; those up to the settling after the file's first record (a cut in the
// file before); and its first and last point, which carry its value across the file's ends.
health::SignalEvents reduce(const std::string& name, Points& p, std::vector<Gate>& gates,
                            double file_first, double settle) {
  health::SignalEvents out;
  out.name = name;
  size_t n = p.t.size();
  if (n == 0) return out;
  // Records out of time order are rare: sorted, later records of a time stay after.
  if (!std::is_sorted(p.t.begin(), p.t.end())) {
    std::vector<size_t> idx(n);
    for (size_t i = 0; i < n; ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return p.t[a] < p.t[b]; });
    Points s;
    for (size_t i : idx) {
      s.t.push_back(p.t[i]);
      s.v.push_back(p.v[i]);
    }
    p = std::move(s);
  }
  std::sort(gates.begin(), gates.end());
  std::vector<char> keep(n, 0);
  keep[0] = keep[n - 1] = 1;
  for (size_t i = 0; i < n && p.t[i] <= file_first + settle; ++i) keep[i] = 1;
  size_t i = 0, marked = 0;  // the points before `marked` are decided
  for (const Gate& g : gates) {
    while (i < n && p.t[i] <= g.t) ++i;
    if (i > 0) keep[i - 1] = 1;
    if (!g.shut) continue;
    size_t j = std::max(i, marked);
    for (; j < n && p.t[j] <= g.t + settle; ++j) keep[j] = 1;
    marked = j;
  }
  for (size_t k = 0; k < n; ++k)
    if (keep[k]) {
      out.t.push_back(p.t[k]);
      out.v.push_back(p.v[k]);
    }
  return out;
}

// One reading of a recording: the dosings' summary, and health's, which goes to its cache when
// `health_store` is given.
health::Summary summarise_file(const Plan& plan, const std::string& fn, const std::string& identity,
                               std::atomic<uint64_t>& bytes, const std::atomic<bool>* cancel,
                               const health::SummaryStore* health_store) {
  std::vector<health::SignalEvents> commands(plan.commands.size());
  for (const auto& [name, i] : plan.commands) commands[i].name = name;
  std::vector<Points> weights(plan.weights.size());
  std::vector<std::vector<Gate>> gate_times(plan.weights.size());
  double latest = NAN;  // a load's end of the data is its latest record, not its last
  health::Summary s =
      health::summarise(fn, bytes, cancel, [&](const koralib::utils::RecordFields& f) {
        if (!(latest >= *f.t)) latest = *f.t;
        if (f.k.empty()) return;
        std::string key(f.k);  // short names: within the small-string buffer
        double v = value_of(f);
        if (auto it = plan.commands.find(key); it != plan.commands.end()) {
          health::SignalEvents& e = commands[it->second];
          if (e.v.empty() || e.v.back() != v || e.t.back() > *f.t) {
            e.t.push_back(*f.t);
            e.v.push_back(v);
          }
          if (auto g = plan.gate_weights.find(key); g != plan.gate_weights.end())
            for (size_t w : g->second) gate_times[w].push_back({*f.t, v == 0});
        }
        if (auto it = plan.weight_index.find(key); it != plan.weight_index.end()) {
          Points& p = weights[it->second];
          if (p.v.empty() || p.v.back() != v || p.t.back() > *f.t) {
            p.t.push_back(*f.t);
            p.v.push_back(v);
          }
        }
      });
  if (health_store) health_store->put(fn, identity, s);
  health::Summary out;
  out.first_t = s.first_t;
  out.last_t = latest;
  out.records = s.records;
  out.damaged = s.damaged;
  out.last_good_t = s.last_good_t;
  out.damage = s.damage;
  for (auto& c : commands) {
    if (c.t.empty()) continue;
    // Out of time order within the file: in order, so that the tracks take them in place.
    if (!std::is_sorted(c.t.begin(), c.t.end())) {
      Points p{std::move(c.t), std::move(c.v)};
      std::vector<Gate> none;
      c = reduce(c.name, p, none, INFINITY, 0);
    }
    out.signals.push_back(std::move(c));
  }
  for (size_t w = 0; w < weights.size(); ++w) {
    auto e =
        reduce(plan.weights[w].name, weights[w], gate_times[w], s.first_t, plan.weights[w].settle);
    if (!e.t.empty()) out.signals.push_back(std::move(e));
  }
  return out;
}

// The dosings of the summaries taken in time order: points go into tracks, and each feeder's
// openings are measured up to a time by which every one of them is cut and settled, after which
// the tracks let go of what lies before.
class Meter {
 public:
  Meter(const std::vector<Feeder>& fs, std::optional<double> from, std::optional<double> to,
        std::function<void(const Dosing&)> each)
      : fs_(fs), from_(from), to_(to), each_(std::move(each)), done_(fs.size(), -INFINITY) {
    for (const auto& f : fs) settle_ = std::max(settle_, f.settle);
  }

  void add(const health::Summary& s) {
    for (const auto& sig : s.signals) {
      scan::Track& tr = tracks_[sig.name];
      for (size_t i = 0; i < sig.t.size(); ++i) tr.add(sig.t[i], sig.v[i]);
    }
  }
  void add(const std::string& sig, double t, double v) { tracks_[sig].add(t, v); }

  // Every point before `horizon` is known.
  void measure_until(double horizon) {
    const double lim = horizon - settle_;
    for (size_t fi = 0; fi < fs_.size(); ++fi) {
      // An opening before `lim` whose gate is still open there may be cut later: the openings
      // up to the last one before lim are measured.
      double upto = lim;
      auto it = tracks_.find(fs_[fi].sig_open);
      if (it != tracks_.end() && !it->second.x.empty()) {
        const auto& x = it->second.x;
        const auto& y = it->second.y;
        size_t k = static_cast<size_t>(std::upper_bound(x.begin(), x.end(), lim) - x.begin());
        if (k > 0 && !std::isnan(y[k - 1]) && y[k - 1] != 0) {
          upto = -INFINITY;
          for (size_t j = k - 1; j > 0; --j)
            if (y[j - 1] == 0 && y[j] != 0) {
              upto = std::nextafter(x[j], -INFINITY);
              break;
            }
        }
      }
      // What is measured settles before the horizon, which lies before the end of the data.
      if (upto > done_[fi]) measure(fi, upto, INFINITY);
    }
    trim();
    if (each_) hand_over(*std::min_element(done_.begin(), done_.end()));
  }

  std::vector<Dosing> finish(double end) {
    for (size_t fi = 0; fi < fs_.size(); ++fi) measure(fi, INFINITY, end);
    sort();
    if (each_) hand_over(INFINITY);
    return std::move(out_);
  }

 private:
  void measure(size_t fi, double upto, double end) {
    double lo = std::max(done_[fi], from_.value_or(-INFINITY));
    double hi = std::min(upto, to_.value_or(INFINITY));
    done_[fi] = upto;
    if (!(hi > lo)) return;
    // The tracks lent to the measurement as series, and taken back.
    const Feeder& f = fs_[fi];
    std::vector<std::string> names{f.sig_open, f.sig_fast, f.weight};
    names.insert(names.end(), f.events.begin(), f.events.end());
    SeriesMap xs, ys;
    for (const auto& n : names) {
      auto it = tracks_.find(n);
      if (n.empty() || it == tracks_.end() || xs.count(n)) continue;
      xs[n] = std::move(it->second.x);
      ys[n] = std::move(it->second.y);
    }
    std::vector<Dosing> ds = dosings::measure({xs, ys}, {f}, lo, hi, end);
    for (auto& [n, x] : xs) {
      scan::Track& tr = tracks_[n];
      tr.x = std::move(x);
      tr.y = std::move(ys[n]);
    }
    for (auto& d : ds) {
      d.feeder = fi;
      out_.push_back(d);
    }
  }

  void sort() {
    std::stable_sort(out_.begin(), out_.end(), [](const Dosing& a, const Dosing& b) {
      return a.t < b.t || (a.t == b.t && a.feeder < b.feeder);
    });
  }

  // The dosings up to t: every one measured later opens after it.
  void hand_over(double t) {
    sort();
    size_t n = 0;
    while (n < out_.size() && out_[n].t <= t) each_(out_[n++]);
    out_.erase(out_.begin(), out_.begin() + static_cast<long>(n));
  }

  // A track is needed from the last point at or before the earliest opening still to measure.
  void trim() {
    std::unordered_map<std::string, double> needed;
    for (size_t fi = 0; fi < fs_.size(); ++fi) {
      const Feeder& f = fs_[fi];
      std::vector<std::string> names{f.sig_open, f.sig_fast, f.weight};
      names.insert(names.end(), f.events.begin(), f.events.end());
      for (const auto& n : names) {
        auto [it, added] = needed.try_emplace(n, done_[fi]);
        if (!added) it->second = std::min(it->second, done_[fi]);
      }
    }
    for (auto& [n, tr] : tracks_) {
      auto it = needed.find(n);
      if (it != needed.end() && std::isfinite(it->second)) tr.trim_before(it->second);
    }
  }

  const std::vector<Feeder>& fs_;
  std::optional<double> from_, to_;
  std::function<void(const Dosing&)> each_;
  double settle_ = 0;
  std::vector<double> done_;  // each feeder's openings up to here are measured
  std::unordered_map<std::string, scan::Track> tracks_;
  std::vector<Dosing> out_;
};

}  // namespace

std::string default_cache_dir() {
  std::string h = health::default_cache_dir();
  if (h.empty()) return h;
  return h.substr(0, h.rfind('/')) + "/dosings";
}

ArchiveResult scan_archive(const std::vector<std::string>& files, const std::vector<Feeder>& fs,
                           const ArchiveOptions& opt) {
  if (files.empty())
    throw koralib::FormatError("no recording could be read: no recording under the paths");
  ArchiveResult res;
  res.files = files.size();
  std::optional<health::SummaryStore> health_store;
  if (opt.fill_health_cache && opt.use_cache)
    health_store.emplace(
        opt.health_cache_dir.empty() ? health::default_cache_dir() : opt.health_cache_dir, true);
  Plan plan(fs);
  health::Kind kind;
  kind.key_suffix = key_suffix(fs);
  kind.what = "the dosings' scan";
  const health::SummaryStore* hs = health_store ? &*health_store : nullptr;
  kind.summarise = [&plan, hs](const std::string& fn, const std::string& identity,
                               std::atomic<uint64_t>& bytes, const std::atomic<bool>* cancel) {
    return summarise_file(plan, fn, identity, bytes, cancel, hs);
  };
  health::SummaryStore store(
      opt.use_cache ? (opt.cache_dir.empty() ? default_cache_dir() : opt.cache_dir) : std::string(),
      opt.use_cache, kind);

  scan::PoolOptions pool;
  pool.threads = opt.threads;
  pool.progress = opt.progress;
  pool.cancel = opt.cancel;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<health::Summarised> done = scan::summarise_all(files, store, pool);
  for (const auto& d : done) res.files_read += d.read ? 1 : 0;

  // The summaries taken in time order into tracks, and measured as soon as no later file can
  // change what is measured, so that memory does not grow with the span.
  std::vector<const health::Summarised*> order = scan::time_order(done);
  Meter meter(fs, opt.from, opt.to, opt.each);
  scan::Breaks breaks;
  double end = -INFINITY;
  scan::Progress measured;
  measured.stage = scan::Progress::Stage::measuring;
  measured.files = order.size();
  scan::take_in_time_order(
      order, store, {}, 0, opt.cancel, [&](const health::Summary& s, const scan::Boundary& b) {
        if (s.damaged) res.damages.push_back(s.damage);
        if (!std::isnan(s.last_t)) end = std::max(end, s.last_t);
        meter.add(s);
        breaks.taken(s, b.file);
        breaks.settle(b.next_first, [&](const std::string& sig, double t) { meter.add(sig, t, NAN); });
        if (std::isfinite(b.horizon)) meter.measure_until(b.horizon);
        if (opt.progress) {
          measured.files_done = b.file + 1;
          measured.seconds =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          opt.progress(measured);
        }
      });
  for (const auto& d : done)
    if (std::isnan(d.first_t) && !d.cache_file.empty()) {
      health::Summary s = store.load(d);
      if (s.damaged) res.damages.push_back(s.damage);
    }
  bool any = res.damages.size() < files.size();
  for (const auto& d : res.damages) any = any || d.records > 0;
  if (!any)
    throw koralib::FormatError("no recording could be read: every file is damaged at its start");

  res.dosings = meter.finish(std::isfinite(end) ? end : 0);
  return res;
}

}  // namespace tracelens::dosings
