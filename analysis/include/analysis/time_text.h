// Times and intervals as the readout, the exports and the damage notice write them.
#pragma once

#include <string>

namespace tracelens {

// Whole milliseconds since the epoch: the unit every displayed time and interval is made of,
// so that a shown interval is exactly the difference of the two shown times.
long long whole_ms(double t);

// Local time "YYYY-MM-DD HH:mm:ss.SSS" of seconds since the Unix epoch.
std::string local_time_text(double t);

// A duration as "H:MM:SS.mmm", rounded to the millisecond.
std::string interval_text(double seconds);

// The same of whole milliseconds (never negative).
std::string interval_text_ms(long long ms);

}  // namespace tracelens
