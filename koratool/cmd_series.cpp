// koratool series: the viewer's own load, printed.
#include "loading.h"

namespace koratool {
namespace {

// Each NaN becomes an empty value instead of being dropped, so a printed list keeps the length of
// its series and a position in data still matches the same position in xdata.
koralib::Value series_map(const tracelens::SeriesMap& m) {
  koralib::Map out;
  for (const auto& [k, v] : m) {
    koralib::List l;
    l.reserve(v.size());
    for (double d : v) l.push_back(point_value(d));
    out.push_back(k, std::move(l));
  }
  return out;
}

int cmd_series(const Args& a) {
  auto r = load_recordings(a, opt_time(a, "--since"), opt_time(a, "--till"));
  // Either end may be missing from the load; it is then printed as an empty value, so bounds has
  // two entries in both output forms.
  koralib::Value bounds = koralib::List{r.lo ? koralib::Value(*r.lo) : koralib::Value(),
                                        r.hi ? koralib::Value(*r.hi) : koralib::Value()};
  koralib::Map out;
  if (flag(a, "--summary")) {
    // The load's counts alone: a load can be timed without the cost of printing its points.
    size_t points = 0;
    // Only xdata is counted, so a point is not counted again for its value: series of 3 and 5
    // times give 8 points.
    for (const auto& [k, x] : r.xdata) points += x.size();
    out.push_back("records", koralib::Value(static_cast<int64_t>(r.records)));
    out.push_back("vars", koralib::Value(static_cast<int64_t>(r.vars.size())));
    out.push_back("points", koralib::Value(static_cast<int64_t>(points)));
    out.push_back("bounds", std::move(bounds));
    emit(out);
    return 0;
  }
  koralib::List vars(r.vars.begin(), r.vars.end());
  out.push_back("vars", std::move(vars));
  out.push_back("bounds", std::move(bounds));
  out.push_back("xdata", series_map(r.xdata));
  out.push_back("data", series_map(r.data));
  emit(out);
  return 0;
}

const Register reg_series("series", cmd_series);

}  // namespace
}  // namespace koratool
