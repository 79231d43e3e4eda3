/*
 * Evaluates a typed condition over loaded series and prepares the resulting events for display,
 * stepping and loading. Text is parsed, its names are resolved to series keys, and the matching
 * series go to the evaluation in the order of the names. The functions that work on the events
 * rely on their time order. Day grouping and day loading use the process's local time zone.
 */
#include "core/find_events.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <set>

#include "analysis/time_text.h"
#include "koralib/core/error.h"

namespace tracelens {

namespace {

std::set<std::string> loaded_names(const LoadedSeries& series) {
  std::set<std::string> out;
  // A series without points counts as not loaded, so its name is neither resolved nor offered for
  // completion.
  for (const auto& [k, x] : series.xdata)
    if (!x.empty()) out.insert(k);
  return out;
}

bool is_name_char(char c) {
  // isalnum needs a value in the range of unsigned char; a plain char may be negative.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}

}  // namespace

FindOutcome find_in_load(const std::string& text, const LoadedSeries& series,
                         const koralib::Map& structure, const find::Options& options) {
  FindOutcome out;
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return out;
  std::optional<find::Condition> c;
  try {
    // Parsing comes before the check for loaded data, so a syntax error is reported with its
    // column even when nothing is loaded.
    c = find::parse(text);
  } catch (const find::SyntaxError& e) {
    out.error = e.what();
    out.column = e.column();
    return out;
  }
  if (!series.bounds || !series.bounds->second) {
    out.error = "nothing is loaded";
    return out;
  }
  const std::set<std::string> raw = loaded_names(series);
  std::vector<StepSeries> named;
  try {
    for (const auto& name : c->names()) {
      std::string k = find::resolve(name, structure, raw);
      // Keeps named in step with the condition's names; the evaluation receives the series without
      // their names.
      named.push_back({series.xdata.at(k), series.data.at(k)});
      out.series.push_back(k);
    }
  } catch (const koralib::KoraError& e) {
    // An unresolved name ends the search with no events, though out.series may already hold the
    // names resolved before it.
    out.error = e.what();
    return out;
  }
  out.events = find::events(*c, named, *series.bounds->second, options);
  return out;
}

std::string events_summary(const std::vector<find::Event>& events) {
  if (events.empty()) return "no event";
  double total = 0;
  for (const auto& e : events) total += e.end - e.start;
  std::string n = events.size() == 1 ? "1 event" : fmt::format("{} events", events.size());
  std::string t = fmt::format("{:.1f} s", total);
  if (total >= 60) t += " (" + interval_text(total) + ")";
  // Only the last event is looked at for the open note.
  bool open = !events.empty() && events.back().open;
  return n + ", " + t + " in all" + (open ? "; the last still holds at the end" : "");
}

std::pair<double, double> event_frame(const find::Event& e) {
  // Enough around it to see what led to it and what followed.
  double margin = std::max(0.25 * (e.end - e.start), 2.0);
  return {e.start - margin, e.end + margin};
}

std::optional<size_t> step_event(const std::vector<find::Event>& events,
                                 std::optional<size_t> current, double middle, bool forward) {
  if (events.empty()) return std::nullopt;
  // An index past the end, as after a new search with fewer events, is treated as no current
  // event.
  if (current && *current < events.size()) {
    if (forward) return *current + 1 < events.size() ? std::optional(*current + 1) : std::nullopt;
    return *current > 0 ? std::optional(*current - 1) : std::nullopt;
  }
  // An event starting exactly at the middle is skipped both ways: with starts 10, 20, 30 and
  // middle 20, forward gives index 2 and backward index 0.
  auto after = std::upper_bound(events.begin(), events.end(), middle,
                                [](double t, const find::Event& e) { return t < e.start; });
  if (forward) {
    if (after == events.end()) return std::nullopt;
    return static_cast<size_t>(after - events.begin());
  }
  // The last starting before the middle.
  auto before = std::lower_bound(events.begin(), events.end(), middle,
                                 [](const find::Event& e, double t) { return e.start < t; });
  if (before == events.begin()) return std::nullopt;
  return static_cast<size_t>(before - events.begin()) - 1;
}

std::pair<size_t, size_t> name_at(const std::string& text, size_t cursor) {
  cursor = std::min(cursor, text.size());
  // Inside quotes: an odd number of quotes before the cursor.
  size_t quotes =
      static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(cursor), '"'));
  if (quotes % 2 == 1) {
    // An odd count means there is a quote before the cursor, so cursor is at least 1 and rfind
    // finds one. An unclosed quote lets the name run to the end of the text.
    size_t open = text.rfind('"', cursor - 1);
    size_t close = text.find('"', cursor);
    return {open + 1, close == std::string::npos ? text.size() : close};
  }
  size_t b = cursor, e = cursor;
  while (b > 0 && is_name_char(text[b - 1])) --b;
  while (e < text.size() && is_name_char(text[e])) ++e;
  return {b, e};
}

std::vector<std::string> completion_names(const LoadedSeries& series,
                                          const koralib::Map& structure) {
  const std::set<std::string> raw = loaded_names(series);
  std::vector<std::string> out(raw.begin(), raw.end());
  for (auto& [sym, k] : find::symbolic_names(structure, raw)) out.push_back(sym);
  std::sort(out.begin(), out.end());
  // A symbolic name may equal a loaded one; unique drops only neighbours, hence the sort first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::pair<std::vector<double>, std::vector<double>> starts_as_trigger(
    const std::vector<find::Event>& events) {
  std::vector<double> x, y;
  if (events.empty()) return {x, y};
  // The 0 one second earlier makes the first start a rise as well: an event from 10 to 12 gives
  // times 9, 10, 12 with values 0, 1, 0.
  x.push_back(events.front().start - 1);
  y.push_back(0);
  for (const auto& e : events) {
    x.insert(x.end(), {e.start, e.end});
    y.insert(y.end(), {1, 0});
  }
  return {x, y};
}

namespace {

std::tm local_tm(double t) {
  // floor rather than a plain cast, which would round times before 1970 up towards zero.
  auto s = static_cast<std::time_t>(std::floor(t));
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

// [start, end) of the local day holding t; mktime finds the day's length, DST days included.
std::pair<double, double> local_day_of(double t) {
  std::tm tm = local_tm(t);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // -1 lets mktime work out whether daylight saving time applies at midnight, which may differ
  // from the time of t.
  tm.tm_isdst = -1;
  std::tm next = tm;
  // A day past the month's end is fine, since mktime carries it into the next month.
  next.tm_mday += 1;
  return {static_cast<double>(std::mktime(&tm)), static_cast<double>(std::mktime(&next))};
}

}  // namespace

std::vector<EventDay> events_by_day(const std::vector<find::Event>& events) {
  std::vector<EventDay> out;
  for (size_t i = 0; i < events.size(); ++i) {
    std::tm tm = local_tm(events[i].start);
    std::string day =
        fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    // Compares with the last group only, so events must come in order of start or a day would
    // appear twice.
    if (out.empty() || out.back().day != day) out.push_back({day, {}, 0});
    out.back().events.push_back(i);
    out.back().total += events[i].end - events[i].start;
  }
  return out;
}

std::pair<double, double> event_day_load(const find::Event& e) {
  constexpr double MARGIN = 60;
  auto [lo, hi] = local_day_of(e.start);
  // An event from 23:50 to 00:10 loads from 23:59 on the evening before its starting day to 00:11
  // after it.
  return {std::min(lo, e.start) - MARGIN, std::max(hi, e.end) + MARGIN};
}

}  // namespace tracelens
