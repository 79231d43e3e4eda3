// The summary of one recording that the health measurements need (every change of its
// integer-valued signals, which is what the digital channels record) and the cache that keeps
// it: what does not depend on the plant structure, so one cache serves every choice of pairs.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "koralib/core/damage.h"
#include "koralib/utils/streams.h"

namespace tracelens::health {

struct SignalEvents {
  std::string name;
  std::vector<double> t, v;  // the signal's first record in the file, then its changes
};

struct Summary {
  double first_t = NAN, last_t = NAN;  // of the file's first and last record
  uint64_t records = 0;
  std::vector<SignalEvents> signals;
  bool damaged = false;
  double last_good_t = NAN;  // the time of the last record before the damage
  koralib::Damage damage;
};

// Reads a recording to its end or its damage; adds the bytes read to `bytes`. Fails with
// "cancelled" soon after `cancel` is set, also within a long file. `also` sees every record
// with a finite time, so that another summary can be made in the same reading.
Summary summarise(const std::string& fn, std::atomic<uint64_t>& bytes,
                  const std::atomic<bool>* cancel = nullptr,
                  const std::function<void(const koralib::utils::RecordFields&)>& also = {});

// The cache entry's bytes: the key (the file's identity and the format's version) first, so
// that an entry is only ever taken for the file it was made of.
std::string encode(const Summary& s, const std::string& key);
// None when the bytes are not an entry for `key`. With `wanted`, only the signals it wants.
std::optional<Summary> decode(std::string_view bytes, const std::string& key,
                              const std::function<bool(std::string_view)>& wanted = {});

// The key of a file's cache entry (its identity and the format's version), and the entry's
// file in a cache folder.
std::string cache_key(const std::string& fn);
std::string cache_file(const std::string& dir, const std::string& key);

// The cache of recording summaries: $XDG_CACHE_HOME/tracelens/health, else
// ~/.cache/tracelens/health of $HOME or of the account; empty when there is no home.
std::string default_cache_dir();

// Where a file's summary is, once summarised.
struct Summarised {
  std::string fn;
  std::string key;  // the file's identity when it was summarised
  std::string cache_file;
  double first_t = NAN;
  bool read = false;  // read from the recording, not found in the cache
};

// What a store keeps of each recording: health's summary unless said otherwise.
struct Kind {
  // Added to the file's identity in the key: what else the summary depends on.
  std::string key_suffix;
  // Makes the summary; `identity` is cache_key(fn), taken before the reading.
  std::function<Summary(const std::string& fn, const std::string& identity,
                        std::atomic<uint64_t>& bytes, const std::atomic<bool>* cancel)>
      summarise;
  std::string what = "the health of actuators";  // what runs without the cache, for a warning
};

// Summaries on disk: in the cache folder, reused when the file is unchanged; or, without the
// cache, in a folder of the run's own that goes with the store. The cache folder must be the
// account's own (mode 0700): where it cannot be made so, the store warns once and runs as
// without the cache. Entries are checked by a checksum and never read or written through a
// link; a bad entry is read again from its recording and written anew.
class SummaryStore {
 public:
  SummaryStore(std::string cache_dir, bool use_cache, Kind kind = {});
  ~SummaryStore();
  SummaryStore(const SummaryStore&) = delete;
  SummaryStore& operator=(const SummaryStore&) = delete;

  // Thread-safe: each worker summarises files of its own. A cancelled file leaves no entry.
  Summarised summarise(const std::string& fn, std::atomic<uint64_t>& bytes,
                       const std::atomic<bool>* cancel = nullptr) const;
  Summary load(const Summarised& s, const std::function<bool(std::string_view)>& wanted = {}) const;
  // Keeps a summary made elsewhere for the file whose identity was `identity`; only into a
  // cache, where a later run will look.
  void put(const std::string& fn, const std::string& identity, const Summary& s) const;

 private:
  void write(const std::string& fn, const std::string& data) const;
  void keep(const Summarised& where, const Summary& s) const;

  Summary make(const std::string& fn, const std::string& identity, std::atomic<uint64_t>& bytes,
               const std::atomic<bool>* cancel) const;

  std::string dir_;
  bool reuse_;
  Kind kind_;
  bool own_dir_ = false;
};

}  // namespace tracelens::health
