// Deaggregated readings: range records moved back to the opening of their windows, the stream
// put back into time order batch by batch, failed files turned into error records; and the
// grouping of records of equal time into frames.
#pragma once

#include <string>
#include <vector>

#include "koralib/core/stream.h"
#include "koralib/signals/keys.h"
#include "koralib/signals/read.h"

namespace koralib::signals {

// A copy of d; for a range record "t_end" (appended last) holds the stored "t", "t" the stored
// "t_prev" unless that is null or zero, and "t_prev" is gone. Other records come back as they
// are. Fails on a range record without "t" or without a "t_prev" field.
Value transform_times(const Value& d);

// The records in time order per batch: records wait in a backlog, by time and in arrival
// order, until every key of `keys` has been met since the last flush (with no keys: after
// every record); then the backlog goes out sorted, and at the end of the input whatever is
// left. A record without "t" counts as time 0 (gap markers too).
Reading reordered_by_t(Reading recs, KeySet keys);
// reordered_by_t over the records after transform_times.
Reading deaggregated(Reading recs, KeySet keys);

// The deaggregated records of one recording within [since, till]. At the first pull the
// aggregated keys are taken from the header's "aggregated_keys" or, without them, from a scan
// of the whole file; failures pass to the caller.
Reading read_one_deaggregated(const std::string& fn, Time since = std::nullopt,
                              Time till = std::nullopt);
// The files one after another; a file whose reading fails in any way is logged at error
// level ("exception when reading from %s") and becomes one error record ("type", "fn",
// "traceback"); the reading goes on with the next file.
Reading read_deaggregated(const std::vector<std::string>& fns, Time since = std::nullopt,
                          Time till = std::nullopt);
Reading read_deaggregated(const std::string& fn, Time since = std::nullopt,
                          Time till = std::nullopt);

// The "k" of every range record. Fails on a record without "type"; gap markers are no records
// and are passed over.
KeySet find_aggregated_keys(Reading recs);
// The "k" of every record; fails on a record without "k". Gap markers are passed over.
KeySet find_keys(Reading recs);

// The values of d in ascending (byte) order of their keys.
Reading dict_values_by_sorted_keys(Map d);

// Consecutive records of equal "t" as one frame ("type" "frame", "t", "recs"). Header, footer
// and error records, and gap markers, are handed on as they arrive, so one that arrives while
// records are collected comes out before their frame.
Reading to_time_frames(Reading recs);

}  // namespace koralib::signals
