#include "analysis/measure.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "koralib/core/error.h"

namespace tracelens {

namespace {

// Index of the last point whose time is at most t, or -1.
long last_at_or_before(const StepSeries& s, double t) {
  return static_cast<long>(first_after(s.x, t)) - 1;
}

// Whether a value answers; `before` is the feedback's value just before the edge, if any. A
// break (NaN: the data of a damaged recording ends there) is no value, so it answers nothing.
bool answers(double v, Answer a, const std::optional<double>& before) {
  if (std::isnan(v)) return false;
  switch (a) {
    case Answer::rising: return v != 0;
    case Answer::falling: return v == 0;
    case Answer::change: return !before || v != *before;
  }
  return false;
}

// Between two values only: from or into a break there is no edge.
bool is_edge(double before, double after, Edge e) {
  if (std::isnan(before) || std::isnan(after)) return false;
  return e == Edge::rising ? before == 0 && after != 0 : before != 0 && after == 0;
}

// A change of value: into or out of a break counts, so that an answer must come before the
// command's value becomes unknown; two breaks in a row are no change.
bool differs(double a, double b) { return a != b && !(std::isnan(a) && std::isnan(b)); }

// Indices of the points that are edges of the kind, at times in (a, b].
std::vector<size_t> edge_points(const StepSeries& s, Edge edge, double a, double b) {
  std::vector<size_t> out;
  size_t i = static_cast<size_t>(std::upper_bound(s.x.begin(), s.x.end(), a) - s.x.begin());
  for (i = std::max<size_t>(i, 1); i < s.x.size() && s.x[i] <= b; ++i)
    if (is_edge(s.y[i - 1], s.y[i], edge)) out.push_back(i);
  return out;
}

}  // namespace

std::optional<double> value_at(const StepSeries& s, double t) {
  long i = last_at_or_before(s, t);
  if (i < 0 || std::isnan(s.y[static_cast<size_t>(i)])) return std::nullopt;
  return s.y[static_cast<size_t>(i)];
}

std::optional<SignalStats> signal_stats(const StepSeries& s, double a, double b) {
  if (s.x.empty()) return std::nullopt;
  SignalStats st;
  st.from = std::max(a, s.x.front());
  st.to = std::min(b, s.x.back());
  if (st.from > st.to) return std::nullopt;
  size_t i = static_cast<size_t>(last_at_or_before(s, st.from));
  // Time within a break has no value: it counts as the time before a series' first point does,
  // towards nothing.
  double cur = s.y[i];
  bool any = !std::isnan(cur);
  if (any) st.min = st.max = cur;
  st.at_from = any ? std::optional<double>(cur) : std::nullopt;
  double area = 0, valued = 0, t = st.from;
  auto hold_until = [&](double until) {
    double dt = until - t;
    if (dt > 0 && !std::isnan(cur)) {
      area += cur * dt;
      valued += dt;
      if (cur != 0) st.on += dt;
    }
  };
  for (++i; i < s.x.size() && s.x[i] <= st.to; ++i) {
    hold_until(s.x[i]);
    t = std::max(t, s.x[i]);
    double v = s.y[i];
    if (!std::isnan(v) && !std::isnan(cur) && v != cur) {
      ++st.changes;
      if (is_edge(cur, v, Edge::rising)) ++st.rising;
      if (is_edge(cur, v, Edge::falling)) ++st.falling;
    }
    cur = v;
    if (!std::isnan(v)) {
      st.min = any ? std::min(st.min, v) : v;
      st.max = any ? std::max(st.max, v) : v;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  hold_until(st.to);
  st.at_to = std::isnan(cur) ? std::nullopt : std::optional<double>(cur);
  if (valued > 0) {
    st.mean = area / valued;
    st.duty = st.on / valued;
  } else {
    st.mean = st.at_from.value_or(st.min);
  }
  return st;
}

Edge parse_edge(const std::string& text) {
  if (text == "rising") return Edge::rising;
  if (text == "falling") return Edge::falling;
  throw koralib::ValueError(fmt::format("edge must be rising or falling, not '{}'", text));
}

Answer parse_answer(const std::string& text) {
  if (text == "rising") return Answer::rising;
  if (text == "falling") return Answer::falling;
  if (text == "change") return Answer::change;
  throw koralib::ValueError(fmt::format("an answer must be rising, falling or change, not '{}'", text));
}

std::vector<double> edges(const StepSeries& s, Edge edge, double a, double b) {
  std::vector<double> out;
  for (size_t i : edge_points(s, edge, a, b)) out.push_back(s.x[i]);
  return out;
}

std::vector<Response> responses(const StepSeries& command, const StepSeries& feedback, Edge edge,
                                double a, double b, std::optional<double> timeout,
                                std::optional<Answer> how) {
  Answer answer = how.value_or(edge == Edge::rising ? Answer::rising : Answer::falling);
  std::vector<Response> out;
  const double inf = std::numeric_limits<double>::infinity();
  for (size_t i : edge_points(command, edge, a, b)) {
    Response r;
    r.t = command.x[i];
    // The answer must come before the command changes again.
    double next_change = inf;
    for (size_t k = i + 1; k < command.x.size(); ++k) {
      if (differs(command.y[k], command.y[i])) {
        next_change = command.x[k];
        break;
      }
    }
    double limit = std::min(next_change, timeout ? r.t + *timeout : inf);
    std::optional<double> tf;
    long j = last_at_or_before(feedback, r.t);
    std::optional<double> before;
    auto below = std::lower_bound(feedback.x.begin(), feedback.x.end(), r.t);
    if (below != feedback.x.begin()) before = feedback.y[static_cast<size_t>(below - feedback.x.begin()) - 1];
    if (before && std::isnan(*before)) before.reset();
    if (j >= 0 && answers(feedback.y[static_cast<size_t>(j)], answer, before)) {
      tf = r.t;
    } else {
      // The value at a time is the last point of that time.
      for (size_t k = static_cast<size_t>(j + 1); k < feedback.x.size(); ++k) {
        double tk = feedback.x[k];
        if (tk >= next_change || tk > limit) break;
        if (k + 1 < feedback.x.size() && feedback.x[k + 1] == tk) continue;
        if (answers(feedback.y[k], answer, before)) {
          tf = tk;
          break;
        }
      }
    }
    if (tf && *tf < next_change && (!timeout || *tf - r.t <= *timeout)) r.delay = *tf - r.t;
    out.push_back(r);
  }
  return out;
}

ResponseSummary summarize(const std::vector<Response>& rs) {
  ResponseSummary s;
  std::vector<double> d;
  for (const auto& r : rs) {
    ++s.edges;
    if (r.delay)
      d.push_back(*r.delay);
    else
      ++s.missing;
  }
  if (d.empty()) return s;
  std::sort(d.begin(), d.end());
  s.min = d.front();
  s.max = d.back();
  size_t n = d.size();
  s.median = n % 2 ? d[n / 2] : (d[n / 2 - 1] + d[n / 2]) / 2;
  double sum = 0;
  for (double v : d) sum += v;
  s.mean = sum / static_cast<double>(n);
  return s;
}

bool is_outlier(double delay, double median) {
  return delay > 3 * median && delay - median >= 0.1;
}

}  // namespace tracelens
