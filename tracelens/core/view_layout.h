// A saved layout of the window: which signals are drawn and how, the filter, the view, the
// cursors and the open measuring panels, in a small versioned JSON file.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tracelens {

struct ViewLayout {
  static constexpr int VERSION = 1;

  struct Signal {
    std::string name;
    std::string colour;       // "#RRGGBB"
    std::optional<int> lane;  // digital signals only
    bool operator==(const Signal&) const = default;
  };
  using Range = std::pair<double, double>;

  std::vector<Signal> traces;  // the drawn signals
  std::string filter;
  std::optional<Range> time_range, value_range;
  // Each cursor as it stands; none when it is not shown.
  std::optional<double> t1, t2, v1, v2;
  bool measure_open = false;
  std::string measure_tab;  // "statistics" or "responses"
  bool overlay_open = false;
  bool values_open = false;  // the values at the mouse

  bool operator==(const ViewLayout&) const = default;
};

// The file's text: one JSON object with "version".
std::string layout_to_json(const ViewLayout& l);
// Throws a library ValueError naming what is wrong (not JSON, a newer version, a field of the
// wrong kind); fields that are missing keep their defaults.
ViewLayout layout_from_json(const std::string& text);

// Written beside the target and renamed over it, so that a failure leaves the old file whole.
void save_layout(const ViewLayout& l, const std::string& fn);
// Throws a library error naming the file.
ViewLayout load_layout(const std::string& fn);

}  // namespace tracelens
