#include "core/plot_logic.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "analysis/time_text.h"
#include "koralib/core/error.h"
#include "koralib/signals/legacy.h"

namespace tracelens {

namespace {

// "#RRGGBB" as its three channels; none for any other text.
std::optional<std::array<int, 3>> rgb(const std::string& c) {
  if (c.size() != 7 || c[0] != '#') return std::nullopt;
  std::array<int, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    const char* p = c.data() + 1 + 2 * i;
    auto r = std::from_chars(p, p + 2, out[i], 16);
    if (r.ec != std::errc() || r.ptr != p + 2) return std::nullopt;
  }
  return out;
}

// Relative luminance of an sRGB colour, as the WCAG defines it.
double luminance(const std::array<int, 3>& c) {
  auto lin = [](int v) {
    double x = v / 255.0;
    return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
}

double contrast(const std::array<int, 3>& a, const std::array<int, 3>& b) {
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

double contrast_ratio(const std::string& a, const std::string& b) {
  auto ca = rgb(a), cb = rgb(b);
  if (!ca || !cb) throw koralib::ValueError("no colour #RRGGBB: " + (ca ? b : a));
  return contrast(*ca, *cb);
}

std::string readable_on(const std::string& colour, const std::string& background, double ratio) {
  auto c = rgb(colour), bg = rgb(background);
  if (!c || !bg) throw koralib::ValueError("no colour #RRGGBB: " + (c ? background : colour));
  const int top = std::max({(*c)[0], (*c)[1], (*c)[2]});
  if (top == 0 || contrast(*c, *bg) >= ratio) return colour;  // black cannot get darker
  // The brightest channel steps down one level at a time and the others follow in proportion,
  // so the hue stays and the colour loses no more light than it must.
  std::array<int, 3> d{};
  for (int m = top; m >= 0; --m) {
    for (size_t i = 0; i < 3; ++i)
      d[i] = static_cast<int>(std::lround(static_cast<double>((*c)[i]) * m / top));
    if (contrast(d, *bg) >= ratio) break;
  }
  return fmt::format("#{:02X}{:02X}{:02X}", d[0], d[1], d[2]);
}

const std::vector<std::string>& color_pool_colors() {
  // Some of the pool's colours are too light to see on the white plot: they are darkened.
  static const std::vector<std::string> colors = [] {
    std::vector<std::string> out = {
        "#00FF00", "#0000FF", "#FF0000", "#01FFFE", "#FFA6FE", "#FFDB66", "#006401", "#010067",
        "#95003A", "#007DB5", "#FF00F6", "#FFEEE8", "#774D00", "#90FB92", "#0076FF", "#D5FF00",
        "#FF937E", "#6A826C", "#FF029D", "#FE8900", "#7A4782", "#7E2DD2", "#85A900", "#FF0056",
        "#A42400", "#00AE7E", "#683D3B", "#BDC6FF", "#BDD393", "#00B917", "#9E008E", "#C28C9F",
        "#FF74A3", "#01D0FF", "#E56FFE", "#788231", "#0E4CA1", "#91D0CB", "#BE9970", "#968AE8",
        "#BB8800", "#DEFF74", "#00FFC6", "#FFE502", "#620E00", "#008F9C", "#98FF52", "#7544B1",
        "#B500FF", "#00FF78", "#FF6E41", "#005F39", "#6B6882", "#5FAD4E", "#A75740", "#A5FFD2",
        "#FFB167", "#009BFF", "#E85EBE"};
    for (auto& c : out) c = readable_on(c, PLOT_BACKGROUND, MIN_TRACE_CONTRAST);
    return out;
  }();
  return colors;
}

bool is_digital(const std::string& var) {
  return var.rfind("IORSH_D", 0) == 0 || var.rfind("MEMSH_M_F", 0) == 0;
}

std::optional<int> find_lowest_unused_number(const std::set<int>& lst) {
  for (int i = 0; i < 1000; ++i)
    if (!lst.count(i)) return i;
  return std::nullopt;
}

namespace {

// Seconds east of UTC at an instant.
long utc_offset(double t) {
  std::time_t tt = static_cast<std::time_t>(std::floor(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

// The first whole second in (a, b] with another offset than a's; the offset is known to change
// there.
double next_transition(double a, double b) {
  long off = utc_offset(a);
  double lo = std::floor(a), hi = std::ceil(b);
  while (hi - lo > 1) {
    double mid = std::floor((lo + hi) / 2);
    (utc_offset(mid) == off ? lo : hi) = mid;
  }
  return hi;
}

// Ticks at local times that are whole multiples of `step`, over [lo, hi]; stops after `limit`.
std::vector<double> ticks_for_step(double lo, double hi, double step, size_t limit) {
  std::vector<double> out;
  double t = lo;
  while (out.size() <= limit) {
    long off = utc_offset(t);
    double local = t + off;
    double candidate = std::ceil(local / step) * step - off;
    if (candidate < t) candidate += step;  // rounding of sub-second steps
    if (candidate > hi) break;
    if (utc_offset(candidate) != off) {
      // The clock changes before the candidate: go on from the change with the new offset.
      t = next_transition(t, candidate);
      continue;
    }
    if (out.empty() || candidate > out.back()) out.push_back(candidate);
    t = candidate + step / 2;
  }
  return out;
}

}  // namespace

std::vector<double> time_ticks(double lo, double hi, double min_spacing) {
  static const double DAY = 86400;
  static const std::vector<double> steps = {
      0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1,  0.2,   0.5,   1,     2,     5,     10,    15,
      30,    60,    120,   300,  600,  900,  1800, 3600,  7200,  10800, 21600, 43200, DAY,   2 * DAY,
      5 * DAY, 10 * DAY, 20 * DAY, 50 * DAY, 100 * DAY, 200 * DAY, 500 * DAY, 1000 * DAY};
  if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi)) return {};
  std::vector<double> last;
  for (double step : steps) {
    // A step below the spacing cannot fit: its ticks stand a step apart.
    if (step < min_spacing || (hi - lo) / step > 1000) continue;
    auto ticks = ticks_for_step(lo, hi, step, 1000);
    bool fits = true;
    for (size_t i = 1; i < ticks.size() && fits; ++i) fits = ticks[i] - ticks[i - 1] >= min_spacing;
    if (fits) return ticks;
    last = std::move(ticks);
  }
  return last;
}

namespace {

// A slow frequency at three decimals of hertz reads 0.000: it goes down to millihertz or
// microhertz, so that three significant digits stay.
std::string frequency_text(double f) {
  if (!std::isfinite(f) || f == 0 || f >= 0.1) return fmt::sprintf("%0.3fHz", f);
  if (f >= 1e-4) return fmt::sprintf("%0.3fmHz", f * 1e3);
  return fmt::sprintf("%0.3f\u00b5Hz", f * 1e6);
}

}  // namespace

std::string cursor_text(const CursorReadout& r) {
  auto placed = [](std::optional<double> a, std::optional<double> b) {
    std::vector<double> out;
    for (auto x : {a, b})
      if (x) out.push_back(*x);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<double> ts = placed(r.t1, r.t2), vs = placed(r.v1, r.v2);
  std::string times, values;
  const double dt = ts.size() == 2 ? ts[1] - ts[0] : 0;
  if (ts.size() == 2) {
    std::string interval = "?";
    if (std::isfinite(ts[0]) && std::isfinite(ts[1]))
      interval = interval_text_ms(whole_ms(ts[1]) - whole_ms(ts[0]));
    times = fmt::sprintf("%s - %s (+%s) f=%s", local_time_text(ts[0]), local_time_text(ts[1]),
                         interval, frequency_text(dt != 0 ? 1 / dt : 0.0));
  } else if (ts.size() == 1) {
    times = local_time_text(ts[0]);
  }
  auto recalc = [&r](double v) { return v * r.coeff + r.offs; };
  if (vs.size() == 2) {
    const double dv = vs[1] - vs[0], dvr = recalc(vs[1]) - recalc(vs[0]);
    values = fmt::sprintf("%0.3f<%0.3f> - %0.3f<%0.3f> (+%0.3f<%0.3f>)", vs[0], recalc(vs[0]),
                          vs[1], recalc(vs[1]), dv, dvr);
    // A rate needs an interval as well as a difference.
    if (ts.size() == 2)
      values +=
          fmt::sprintf(" rate=%0.3f<%0.3f>/s", dt != 0 ? dv / dt : 0.0, dt != 0 ? dvr / dt : 0.0);
  } else if (vs.size() == 1) {
    values = fmt::sprintf("%0.3f<%0.3f>", vs[0], recalc(vs[0]));
  }
  if (times.empty() || values.empty()) return times + values;
  return times + "\n" + values;
}

namespace {

bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

std::optional<double> next_change(const std::vector<double>& x, const std::vector<double>& y,
                                  double t, bool forward) {
  const size_t n = std::min(x.size(), y.size());
  if (forward) {
    size_t i = static_cast<size_t>(std::upper_bound(x.begin(), x.begin() + n, t) - x.begin());
    for (i = std::max<size_t>(i, 1); i < n; ++i)
      if (!same_value(y[i], y[i - 1])) return x[i];
  } else {
    size_t i = static_cast<size_t>(std::lower_bound(x.begin(), x.begin() + n, t) - x.begin());
    for (; i > 1; --i)
      if (!same_value(y[i - 1], y[i - 2])) return x[i - 1];
  }
  return std::nullopt;
}

std::optional<double> parse_local_time(const std::string& text, double reference) {
  std::string s = text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t start = s.find_first_not_of(" \t");
  if (start == std::string::npos) return std::nullopt;
  s = s.substr(start);
  koralib::signals::LocalDateTime dt = koralib::signals::epoch_to_local(reference);
  int y, mo, d, h, mi, used = 0;
  double sec = 0;
  const char* p = s.c_str();
  if (std::sscanf(p, "%4d-%2d-%2d%n", &y, &mo, &d, &used) == 3 && (p[used] == ' ' || p[used] == 'T')) {
    dt.year = y, dt.month = mo, dt.day = d;
    p += used + 1;
  }
  used = 0;
  if (std::sscanf(p, "%2d:%2d%n", &h, &mi, &used) != 2) return std::nullopt;
  p += used;
  if (*p == ':') {
    // from_chars: the user's locale may write a decimal comma, the text here never does.
    const char* end = p + std::strlen(p);
    auto r = std::from_chars(p + 1, end, sec, std::chars_format::fixed);
    if (r.ec != std::errc() || r.ptr == p + 1 || !(sec >= 0 && sec < 60)) return std::nullopt;
    p = r.ptr;
  }
  if (*p != '\0') return std::nullopt;
  dt.hour = h, dt.minute = mi;
  dt.second = static_cast<int>(sec);
  dt.microsecond = static_cast<int>(std::lround((sec - dt.second) * 1e6));
  if (dt.microsecond >= 1000000) dt.microsecond = 999999;
  try {
    koralib::signals::check_date_time(dt);
    if (h > 23 || mi > 59) return std::nullopt;
    return koralib::signals::local_to_epoch(dt);
  } catch (const koralib::KoraError&) {
    return std::nullopt;
  }
}

}  // namespace tracelens
