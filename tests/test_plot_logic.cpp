// What the plot decides without a widget: the cursor readout and the time axis' ticks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/plot_logic.h"

namespace {

// Sets TZ while it lives.
class Zone {
 public:
  explicit Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    unsetenv("TZ");
    tzset();
  }
};

}  // namespace

TEST(CursorText, IntervalIsTheDifferenceOfTheShownTimes) {
  Zone utc("UTC");
  // Both times round up to the shown millisecond; the exact interval (4358.6249 s) would be cut
  // to .624 while the shown times differ by .625.
  double t1 = 1700000000.3164;
  tracelens::CursorReadout r{t1, t1 + 4358.6249, 0, 0};
  std::string text = tracelens::cursor_text(r);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "2023-11-14 22:13:20.316 - 2023-11-14 23:25:58.941 (+1:12:38.625) f=0.000Hz");
  // Rounding across a whole second and a whole hour.
  tracelens::CursorReadout r2{1699999999.9996, 1700003599.9994, 0, 0};
  text = tracelens::cursor_text(r2);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "2023-11-14 22:13:20.000 - 2023-11-14 23:13:19.999 (+0:59:59.999) f=0.000Hz");
}
