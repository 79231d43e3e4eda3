// koratool series: the viewer's own load, printed.
#include <tuple>

#include "command.h"
#include "core/load_data.h"
#include "koralib/signals/calibration.h"

namespace koratool {
namespace {

koralib::Value series_map(const tracelens::SeriesMap& m) {
  koralib::Map out;
  for (const auto& [k, v] : m) out.push_back(k, koralib::List(v.begin(), v.end()));
  return out;
}

int cmd_series(const Args& a) {
  tracelens::CoeffMap coeffs;
  tracelens::OffsMap offs;
  if (auto fn = opt_arg(a, "--settings-ini"))
    std::tie(coeffs, offs) = koralib::signals::get_coeffs_and_offs(*fn);
  auto r = tracelens::load_data(arg_list(a, "<fn>"), opt_time(a, "--since"),
                                opt_time(a, "--till"), &coeffs, &offs);
  koralib::Value bounds = koralib::List{r.lo ? koralib::Value(*r.lo) : koralib::Value(),
                                        r.hi ? koralib::Value(*r.hi) : koralib::Value()};
  koralib::Map out;
  if (flag(a, "--summary")) {
    // The load's counts alone: a load can be timed without the cost of printing its points.
    size_t points = 0;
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
