#include "analysis/health.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <unordered_map>

#include "analysis/archive_files.h"
#include "analysis/file_boundaries.h"
#include "analysis/health_summary.h"
#include "analysis/measure.h"
#include "analysis/summary_pool.h"
#include "koralib/core/error.h"
#include "koralib/structure/base_ini.h"
#include "koralib/structure/signals.h"
#include "koralib/utils/logging.h"
#include "koralib/utils/probes.h"

namespace tracelens::health {

namespace {

const std::string* text_field(const koralib::Map& node, const char* key) {
  const koralib::Value* v = node.find(key);
  return v ? v->text_if() : nullptr;
}

// The local day of a time as a number (days since 1970-01-01 of its local date), or its ISO
// week (year * 100 + week). Millions of edges fall into a few hundred days: a day's bounds are
// found once and reused for the times within it.
class Periods {
 public:
  explicit Periods(bool by_week) : by_week_(by_week) {}

  int64_t of(double t) {
    if (t >= lo_ && t < hi_) return cur_;
    auto s = static_cast<std::time_t>(std::floor(t));
    std::tm tm{};
    localtime_r(&s, &tm);
    std::tm day = tm;
    day.tm_hour = day.tm_min = day.tm_sec = 0;
    day.tm_isdst = -1;
    std::tm next = day;
    next.tm_mday += 1;
    lo_ = static_cast<double>(std::mktime(&day));
    hi_ = static_cast<double>(std::mktime(&next));
    if (by_week_) {
      char buf[16];
      std::strftime(buf, sizeof buf, "%G%V", &tm);
      cur_ = std::atoll(buf);
    } else {
      using namespace std::chrono;
      cur_ = sys_days(year_month_day(year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                                     day_of(tm.tm_mday)))
                 .time_since_epoch()
                 .count();
    }
    return cur_;
  }

  // "YYYY-MM-DD", or "YYYY-Www".
  std::string text(int64_t p) const {
    if (by_week_) return fmt::format("{:04d}-W{:02d}", p / 100, p % 100);
    std::chrono::year_month_day d{std::chrono::sys_days(std::chrono::days(p))};
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()),
                       static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  }

 private:
  static std::chrono::day day_of(int d) { return std::chrono::day(static_cast<unsigned>(d)); }

  bool by_week_;
  double lo_ = INFINITY, hi_ = -INFINITY;
  int64_t cur_ = 0;
};

struct Bucket {
  std::vector<double> open, close;
  int64_t open_edges = 0, open_missing = 0, close_edges = 0, close_missing = 0;
  bool final = false;  // the period is over: the figures are made and the delays let go
  DelayStats open_stats, close_stats;
  std::vector<std::pair<double, int64_t>> open_counts;
};

DelayStats stats_of(int64_t edges, int64_t missing, std::vector<double>& d) {
  DelayStats s;
  s.edges = edges;
  s.missing = missing;
  if (d.empty()) return s;
  std::sort(d.begin(), d.end());
  s.median = percentile(d, 50);
  s.p90 = percentile(d, 90);
  s.max = d.back();
  return s;
}

void finish(Bucket& bk) {
  if (bk.final) return;
  bk.open_stats = stats_of(bk.open_edges, bk.open_missing, bk.open);  // sorts bk.open
  for (double d : bk.open) {
    double ms = std::round(d * 1000) / 1000;
    if (bk.open_counts.empty() || bk.open_counts.back().first != ms)
      bk.open_counts.emplace_back(ms, 1);
    else
      ++bk.open_counts.back().second;
  }
  bk.close_stats = stats_of(bk.close_edges, bk.close_missing, bk.close);
  std::vector<double>().swap(bk.open);  // assigning {} would keep the capacity
  std::vector<double>().swap(bk.close);
  bk.final = true;
}

// The rising edges of `command` at times in (a, b], each answered at the first time at or
// after it at which the feedback's value is other than 0 (`nonzero`) or is 0, if that comes
// within the time-out and before `other`'s next rising edge: a unit driven by two pulses.
std::vector<Response> pulse_responses(const StepSeries& command, const StepSeries& other,
                                      const StepSeries& feedback, double a, double b,
                                      double timeout, bool nonzero) {
  auto shows = [&](double v) { return !std::isnan(v) && (v != 0) == nonzero; };
  std::vector<Response> out;
  for (double tc : edges(command, Edge::rising, a, b)) {
    Response r{tc, std::nullopt};
    double limit = tc + timeout;
    std::vector<double> next = edges(other, Edge::rising, tc, limit);
    double before = next.empty() ? INFINITY : next.front();
    auto it = std::upper_bound(feedback.x.begin(), feedback.x.end(), tc);
    size_t k = static_cast<size_t>(it - feedback.x.begin());
    if (k > 0 && shows(feedback.y[k - 1])) {
      r.delay = 0.0;
    } else {
      for (; k < feedback.x.size() && feedback.x[k] <= limit && feedback.x[k] < before; ++k)
        if (shows(feedback.y[k])) {
          r.delay = feedback.x[k] - tc;
          break;
        }
    }
    out.push_back(r);
  }
  return out;
}

// The measurements over the summaries, taken in time order: points go into each actuator
// signal's track, and the edges up to a horizon are measured as soon as no later file can add
// a point that their answers depend on.
class Meter {
 public:
  Meter(const std::vector<Actuator>& acts, const Options& opt)
      : acts_(acts), opt_(opt), periods_(opt.by_week) {
    for (const auto& a : acts_) {
      Use u;
      u.command = track_of(a.command);
      u.feedback = track_of(a.feedback);
      if (!a.close_command.empty()) u.close_command = track_of(a.close_command);
      uses_.push_back(u);
    }
  }

  // Whether a signal's points are of use.
  bool wants(std::string_view sig) const { return index_.find(std::string(sig)) != index_.end(); }

  void add(const Summary& s) {
    for (const auto& sig : s.signals) {
      auto it = index_.find(sig.name);
      if (it == index_.end()) continue;
      scan::Track& tr = tracks_[it->second];
      for (size_t i = 0; i < sig.t.size(); ++i) tr.add(sig.t[i], sig.v[i]);
    }
  }

  // A damaged file's signals have no value from its last good record on, unless another file
  // goes on through that time.
  void add_break(const std::string& sig, double t) {
    auto it = index_.find(sig);
    if (it != index_.end()) tracks_[it->second].add(t, std::nan(""));
  }

  // Measures the edges up to `b` (all when b is infinite) and lets go of what is measured.
  void measure_until(double b) {
    for (size_t i = 0; i < acts_.size(); ++i) {
      Use& u = uses_[i];
      double lo = std::max(u.done, opt_.from.value_or(-INFINITY));
      double hi = std::min(b, opt_.to.value_or(INFINITY));
      if (hi > lo) {
        const Actuator& a = acts_[i];
        StepSeries cmd{tracks_[u.command].x, tracks_[u.command].y};
        StepSeries fb{tracks_[u.feedback].x, tracks_[u.feedback].y};
        std::vector<Response> opened, closed;
        if (u.close_command != NONE) {
          StepSeries close{tracks_[u.close_command].x, tracks_[u.close_command].y};
          // Open: a closed input at 0, an open one not.
          opened = pulse_responses(cmd, close, fb, lo, hi, opt_.timeout, !a.feedback_closed);
          closed = pulse_responses(close, cmd, fb, lo, hi, opt_.timeout, a.feedback_closed);
        } else {
          Answer opens = a.feedback_closed ? Answer::falling : Answer::rising;
          Answer closes = a.feedback_closed ? Answer::rising : Answer::falling;
          opened = responses(cmd, fb, Edge::rising, lo, hi, opt_.timeout, opens);
          closed = responses(cmd, fb, Edge::falling, lo, hi, opt_.timeout, closes);
        }
        for (const auto& r : opened)
          for (Bucket* bk : {&bucket(i, r.t), span_bucket(i)}) {
            if (!bk) continue;
            ++bk->open_edges;
            if (r.delay)
              bk->open.push_back(*r.delay);
            else
              ++bk->open_missing;
          }
        for (const auto& r : closed)
          for (Bucket* bk : {&bucket(i, r.t), span_bucket(i)}) {
            if (!bk) continue;
            ++bk->close_edges;
            if (r.delay)
              bk->close.push_back(*r.delay);
            else
              ++bk->close_missing;
          }
      }
      u.done = std::max(u.done, b);
      // Periods before the one the measuring has reached are over: their delays go, so that
      // memory does not grow with the days.
      if (std::isfinite(u.done)) {
        int64_t now = periods_.of(u.done);
        auto it = buckets_.lower_bound({i, u.open_from});
        for (; it != buckets_.end() && it->first.first == i && it->first.second < now; ++it)
          finish(it->second);
        u.open_from = now;
      }
    }
    for (size_t k = 0; k < tracks_.size(); ++k) {
      double needed = INFINITY;
      for (const auto& u : uses_)
        if (u.command == k || u.feedback == k || u.close_command == k)
          needed = std::min(needed, u.done);
      if (std::isfinite(needed)) tracks_[k].trim_before(needed);
    }
  }

  std::vector<Row> rows() {
    std::vector<Row> out;
    for (auto& [key, bk] : buckets_) {
      finish(bk);
      Row r;
      r.actuator = key.first;
      r.period = periods_.text(key.second);
      r.open = bk.open_stats;
      r.close = bk.close_stats;
      r.open_counts = bk.open_counts;
      out.push_back(std::move(r));
    }
    return out;
  }

  // One row per actuator with an edge, over every period (with Options::by_span).
  std::vector<Row> span_rows() {
    std::vector<Row> out;
    for (auto& [a, bk] : span_) {
      if (bk.open_edges == 0 && bk.close_edges == 0) continue;
      finish(bk);
      Row r;
      r.actuator = a;
      r.open = bk.open_stats;
      r.close = bk.close_stats;
      r.open_counts = bk.open_counts;
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  static constexpr size_t NONE = SIZE_MAX;
  struct Use {
    size_t command = 0, feedback = 0, close_command = NONE;
    double done = -INFINITY;  // edges up to here are measured
    Bucket* bucket = nullptr;  // the last one used, of `period`
    int64_t period = 0;
    int64_t open_from = INT64_MIN;  // the periods before are finished
  };

  // The bucket of an actuator's edge: mostly the one of its edge before.
  Bucket& bucket(size_t actuator, double t) {
    int64_t p = periods_.of(t);
    Use& u = uses_[actuator];
    if (!u.bucket || u.period != p) {
      u.bucket = &buckets_[{actuator, p}];
      u.period = p;
    }
    return *u.bucket;
  }

  // The whole run's bucket of an actuator: its delays are kept to the end.
  Bucket* span_bucket(size_t actuator) { return opt_.by_span ? &span_[actuator] : nullptr; }

  size_t track_of(const std::string& sig) {
    auto [it, added] = index_.try_emplace(sig, tracks_.size());
    if (added) tracks_.emplace_back();
    return it->second;
  }

  const std::vector<Actuator>& acts_;
  const Options& opt_;
  std::unordered_map<std::string, size_t> index_;
  std::vector<scan::Track> tracks_;
  std::vector<Use> uses_;
  Periods periods_;
  std::map<std::pair<size_t, int64_t>, Bucket> buckets_;  // by actuator, then period
  std::map<size_t, Bucket> span_;                         // by actuator
};

}  // namespace

std::vector<Actuator> actuators(const koralib::Map& structure) {
  std::vector<Actuator> out;
  for (const auto& [key, node] : structure) {
    const koralib::Map* m = node.map_if();
    if (!m) continue;
    const std::string* command = text_field(*m, "sig_open");
    if (!command) continue;
    const std::string* close = text_field(*m, "sig_close");
    std::string close_command = close ? *close : std::string();
    if (const std::string* closed = text_field(*m, "sig_is_closed")) {
      out.push_back({key, *command, *closed, true, close_command});
      continue;
    }
    const koralib::Value* open = m->find("sigs_is_open");
    if (open && open->is_list() && !open->as_list().empty())
      if (const std::string* last = open->as_list().back().text_if())
        out.push_back({key, *command, *last, false, close_command});
  }
  return out;
}

koralib::Map plant_structure(const std::optional<std::string>& structure_hjson,
                             const std::optional<std::string>& base_ini,
                             const std::optional<std::string>& parameters_ini,
                             const std::optional<std::string>& settings_ini,
                             const StructureArgs& args) {
  namespace ks = koralib::structure;
  if (structure_hjson) return ks::structure_from_structure_hjson_pre(*structure_hjson);
  if (base_ini || parameters_ini) {
    if (!base_ini || !parameters_ini)
      throw koralib::ValueError("a structure from base.ini needs both base.ini and parameters.ini");
    return ks::structure_from_base_ini_pre(*base_ini, *parameters_ini, settings_ini);
  }
  auto found = koralib::utils::try_file({"../set/structure.hjson", "/korasys/set/structure.hjson"});
  if (!found)
    throw koralib::ValueError(fmt::format("no plant structure: give {}, or {} and {}",
                                          args.structure_hjson, args.base_ini,
                                          args.parameters_ini));
  return ks::structure_from_structure_hjson_pre(*found);
}

std::vector<Trend> trends(const std::vector<Row>& rows, int days) {
  std::string newest;
  for (const auto& r : rows) newest = std::max(newest, r.period);
  std::string oldest;
  if (days > 0 && !newest.empty()) {
    // Periods are local days "YYYY-MM-DD": the first day of the span by the calendar.
    using namespace std::chrono;
    int y = 0;
    unsigned m = 0, d = 0;
    std::sscanf(newest.c_str(), "%d-%u-%u", &y, &m, &d);
    year_month_day first{sys_days(year_month_day(year(y), month(m), day(d))) - std::chrono::days(days - 1)};
    oldest = fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(first.year()),
                         static_cast<unsigned>(first.month()), static_cast<unsigned>(first.day()));
  }
  std::map<size_t, Trend> by_actuator;
  std::map<size_t, std::vector<const Row*>> rows_of;
  for (const auto& r : rows) {
    if (r.period < oldest) continue;
    Trend& t = by_actuator[r.actuator];
    t.actuator = r.actuator;
    t.openings += r.open.edges;
    t.open_misses += r.open.missing;
    t.closings += r.close.edges;
    t.close_misses += r.close.missing;
    if (r.open_counts.empty()) continue;
    t.daily.emplace_back(r.period, *grouped_median(r.open_counts));
    rows_of[r.actuator].push_back(&r);
  }
  // The delays of several days pooled.
  auto pooled = [](const std::vector<const Row*>& rs, size_t from, size_t to) {
    std::map<double, int64_t> m;
    for (size_t i = from; i < to; ++i)
      for (const auto& [v, n] : rs[i]->open_counts) m[v] += n;
    return grouped_median({m.begin(), m.end()});
  };
  std::vector<Trend> out;
  for (auto& [a, t] : by_actuator) {
    const auto& rs = rows_of[a];
    t.early = pooled(rs, 0, std::min<size_t>(14, rs.size()));
    t.recent = pooled(rs, rs.size() > 7 ? rs.size() - 7 : 0, rs.size());
    if (t.early && t.recent && *t.early > 0) t.ratio = *t.recent / *t.early;
    out.push_back(std::move(t));
  }
  std::stable_sort(out.begin(), out.end(), [](const Trend& a, const Trend& b) {
    if (a.ratio && b.ratio) return *a.ratio > *b.ratio;
    return a.ratio.has_value() && !b.ratio.has_value();
  });
  return out;
}

std::vector<SpanRow> span_rows(const Result& res, double first, double last) {
  auto date = [](double t) {
    auto s = static_cast<std::time_t>(std::floor(t));
    std::tm tm{};
    localtime_r(&s, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string(buf);
  };
  const std::string period = date(first) + ".." + date(last);
  std::map<size_t, const Trend*> trend_of;
  std::vector<Trend> ts = trends(res.rows, 0);
  for (const auto& t : ts) trend_of[t.actuator] = &t;
  std::vector<SpanRow> out;
  for (const auto& r : res.span_rows) {
    SpanRow s;
    s.actuator = r.actuator;
    s.period = period;
    s.open = r.open;
    s.close = r.close;
    if (auto it = trend_of.find(r.actuator); it != trend_of.end()) {
      s.recent = it->second->recent;
      s.early = it->second->early;
      s.ratio = it->second->ratio;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<double> grouped_median(const std::vector<std::pair<double, int64_t>>& counts) {
  int64_t n = 0;
  for (const auto& [v, c] : counts) n += c;
  if (n == 0) return std::nullopt;
  if (counts.size() == 1) return counts.front().first;
  double step = INFINITY;
  for (size_t i = 1; i < counts.size(); ++i)
    step = std::min(step, counts[i].first - counts[i - 1].first);
  double half = static_cast<double>(n) / 2, below = 0;
  for (const auto& [v, c] : counts) {
    if (below + static_cast<double>(c) >= half)
      return v - step / 2 + (half - below) / static_cast<double>(c) * step;
    below += static_cast<double>(c);
  }
  return counts.back().first;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return NAN;
  double rank = p / 100 * static_cast<double>(sorted.size() - 1);
  auto lo = static_cast<size_t>(std::floor(rank));
  size_t hi = std::min(lo + 1, sorted.size() - 1);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (rank - static_cast<double>(lo));
}

Result health(const std::vector<std::string>& files, const std::vector<Actuator>& acts,
              const Options& opt) {
  if (!(opt.timeout > 0)) throw koralib::ValueError("the time-out must be above 0 seconds");
  if (files.empty())
    throw koralib::FormatError("no recording could be read: no recording under the paths");
  Result res;
  res.files = files.size();
  // Summaries go to the cache, or, without it, to a folder of this run's own: the measurements
  // read them back one at a time, so memory does not grow with the archive.
  SummaryStore store(opt.use_cache ? (opt.cache_dir.empty() ? default_cache_dir() : opt.cache_dir)
                                   : std::string(),
                     opt.use_cache);

  scan::PoolOptions pool;
  pool.threads = opt.threads;
  pool.progress = opt.progress;
  pool.cancel = opt.cancel;
  auto t0 = std::chrono::steady_clock::now();
  auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  std::vector<Summarised> done = scan::summarise_all(files, store, pool);
  for (const auto& d : done) res.files_read += d.read ? 1 : 0;
  // Wall and processor time of each stage, for a slow scan's log.
  auto cpu = [] { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; };
  koralib::log::debug(
      "health: %zu recordings read in %.2f s (%.2f s of processor), %zu of them from the cache",
      files.size(), since(t0), cpu(), files.size() - res.files_read);
  const double cpu1 = cpu();

  std::vector<const Summarised*> order = scan::time_order(done);
  auto t1 = std::chrono::steady_clock::now();
  scan::Progress measured;
  measured.stage = scan::Progress::Stage::measuring;
  measured.files = order.size();
  Meter meter(acts, opt);
  scan::Breaks breaks;
  scan::take_in_time_order(
      order, store, [&](std::string_view sig) { return meter.wants(sig); }, opt.timeout,
      opt.cancel, [&](const Summary& s, const scan::Boundary& b) {
        if (s.damaged) res.damages.push_back(s.damage);
        res.spans.push_back({order[b.file]->fn, s.first_t, s.last_t});
        meter.add(s);
        breaks.taken(s, b.file);
        breaks.settle(b.next_first,
                      [&](const std::string& sig, double t) { meter.add_break(sig, t); });
        meter.measure_until(b.horizon);
        if (opt.progress) {
          measured.files_done = b.file + 1;
          measured.seconds = since(t0);  // of the whole run
          opt.progress(measured);
        }
      });
  koralib::log::debug("health: %zu summaries measured in %.2f s (%.2f s of processor)",
                      order.size(), since(t1), cpu() - cpu1);
  for (const auto& d : done)
    if (std::isnan(d.first_t) && !d.cache_file.empty()) {
      Summary s = store.load(d);
      if (s.damaged) res.damages.push_back(s.damage);
    }
  // As the loading commands: a run that read nothing fails instead of reporting nothing.
  bool any = res.damages.size() < files.size();
  for (const auto& d : res.damages) any = any || d.records > 0;
  if (!any)
    throw koralib::FormatError("no recording could be read: every file is damaged at its start");
  res.rows = meter.rows();
  if (opt.by_span) res.span_rows = meter.span_rows();
  return res;
}

}  // namespace tracelens::health
