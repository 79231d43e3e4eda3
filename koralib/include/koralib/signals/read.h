// Record-level reading entries: the reader is chosen by the file-name suffix and every reading
// is limited to an optional time window [since, till] (bounds inclusive, seconds since epoch).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "koralib/core/damage.h"
#include "koralib/core/stream.h"
#include "koralib/utils/streams.h"

namespace koralib::signals {

using Time = std::optional<double>;

// The files one after another in the order given; a failure in one ends the whole reading.
Reading read(const std::vector<std::string>& fns, Time since = std::nullopt, Time till = std::nullopt);

// How far a reading has come through its files, in bytes as stored: what the readers have taken
// from the files (compressed bytes for XZ, a member's own bytes for ZIP members) against the
// sizes of all files added up. `consumed` may be watched from another thread.
struct ByteProgress {
  std::atomic<uint64_t> consumed{0};
  uint64_t total = 0;
};
// As above, counting into *bytes, whose total it sets from the files' sizes (a file whose size
// cannot be told counts 0). XZ data reaches the readers in chunks through the read-ahead stage
// (utils::read_ahead). With `ahead`, that stage decompresses each XZ file on a thread of its
// own beside the parsing, and the next file is opened and its decompression begun while the
// current one is read; the files are still read strictly in order, a failure surfaces where it
// would without `ahead`, and the same items come with the same counts in *bytes. Without it
// everything runs on the caller's thread.
Reading read(const std::vector<std::string>& fns, Time since, Time till, ByteProgress* bytes,
             bool ahead = false);

// What a reading that goes on past damage tells beside its items.
struct ReadReport {
  std::vector<Damage> damages;  // in the order met
  size_t file = 0;              // the file (its index in the list) of the item handed out last
};
// As above, but a damaged file does not end the reading: every record before its damage is
// handed on, the damage is added to report->damages, and the reading goes on with the next
// file. A file that cannot be opened, or of unknown kind, still fails the reading. This is the
// reading of a load, so a data record whose value is no number (utils::value_not_a_number) is
// damage of its file too.
Reading read(const std::vector<std::string>& fns, Time since, Time till, ByteProgress* bytes,
             bool ahead, ReadReport* report);
Reading read(const std::string& fn, Time since = std::nullopt, Time till = std::nullopt);
// ".msgpack", ".msgpack.xz", ".jsons.xz", ".jsons", ".dat"; anything else fails with
// "unkown file type %s" at the first pull.
Reading read_one(const std::string& fn, Time since = std::nullopt, Time till = std::nullopt);
// The records of one recording as their fields (type, k, t, v): the same records, failures and
// damage as read_one without a window, gap markers left out; and, as a load judges them, a data
// record whose value is no number is damage (DamageError). JSON lines are taken straight from
// the parser without building records, which makes a scan of an archive cheaper than a load.
// The bytes read (as stored) are added to *counter when given.
StreamPtr<utils::RecordFields> scan_one(const std::string& fn,
                                        std::atomic<uint64_t>* counter = nullptr);
// The first item if it is a header record; none otherwise.
std::optional<Value> read_header(const std::string& fn);

Reading read_jsons(const std::string& fn, Time since = std::nullopt, Time till = std::nullopt);
Reading read_jsons_xz(const std::string& fn, Time since = std::nullopt, Time till = std::nullopt);
Reading read_msgpack(const std::string& fn, Time since = std::nullopt, Time till = std::nullopt);
Reading read_msgpack_xz(const std::string& fn, Time since = std::nullopt, Time till = std::nullopt);
Reading read_legacy(const std::string& fn, Time since = std::nullopt, Time till = std::nullopt);

}  // namespace koralib::signals
