// The find bar's logic without widgets: a condition evaluated over the loaded series, the
// summary of its events, stepping through them and framing one, and the completion of names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/find.h"
#include "core/loaded_series.h"
#include "koralib/core/value.h"

namespace tracelens {

struct FindOutcome {
  std::vector<find::Event> events;
  // Why there are no events: a condition that does not parse (with its column) or names an
  // unknown signal, or nothing loaded. Empty when the condition was evaluated or is blank.
  std::string error;
  std::optional<size_t> column;
  // The loaded series the condition's names resolved to, in the order of its names.
  std::vector<std::string> series;
};

// The events of `text` over the load, with its latest time as the end of the data; symbolic
// names resolve through `structure`. A blank text finds nothing and is no error.
FindOutcome find_in_load(const std::string& text, const LoadedSeries& series,
                         const koralib::Map& structure, const find::Options& options);

// "3 events, 12.5 s in all" for the information line.
std::string events_summary(const std::vector<find::Event>& events);

// The time range that shows an event with a margin on both sides.
std::pair<double, double> event_frame(const find::Event& e);

// The event to step to: the one after (before) `current`, or, when none is current, the
// first starting after (the last starting before) `middle`, the view's middle. None past the
// ends.
std::optional<size_t> step_event(const std::vector<find::Event>& events,
                                 std::optional<size_t> current, double middle, bool forward);

// The name being typed at `cursor` (a byte offset): [begin, end) of the name around it; an
// empty range at the cursor where there is none. Inside double quotes the name runs to them.
std::pair<size_t, size_t> name_at(const std::string& text, size_t cursor);

// The names to complete: every loaded signal ("_recalc" ones included) and the structure's
// symbolic names of loaded signals, sorted.
std::vector<std::string> completion_names(const LoadedSeries& series,
                                          const koralib::Map& structure);

// A step series rising at each event's start and falling at its end, from 0 before the first:
// the events' starts as a trigger's rising edges.
std::pair<std::vector<double>, std::vector<double>> starts_as_trigger(
    const std::vector<find::Event>& events);

// The events of an archive grouped by the local day they start on, days in time order: an
// event across midnight is under the day it started.
struct EventDay {
  std::string day;             // "YYYY-MM-DD"
  std::vector<size_t> events;  // indices into the events, in time order
  double total = 0;            // their time, seconds
};
std::vector<EventDay> events_by_day(const std::vector<find::Event>& events);

// What a click on an event of the archive loads: the local day it starts on, stretched over the
// whole event, with a minute's margin on both sides.
std::pair<double, double> event_day_load(const find::Event& e);

}  // namespace tracelens
