// Following a recording while the recorder appends to it: what was appended since the last read
// extends a load's series exactly as a load of the whole file would have made them, damage
// included: the data up to it, the damage in the result and a break in the file's series.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "analysis/load_data.h"
#include "koralib/core/damage.h"
#include "koralib/core/error.h"
#include "koralib/core/stream.h"

namespace tracelens {

// Plain ".jsons" and ".msgpack" grow while they are written; a compressed recording is complete
// when it appears, and ".dat" is not followed.
bool can_follow(const std::string& fn);

// Records appended after the end of a load, taken by the load's rules: each step series gains
// its steps, recalculated series theirs, the bounds widen, and every series again ends at the
// newest time. The series of `res` must be those of a load (each closed at res.hi).
void extend_result(LoadResult& res, koralib::Reading records, const CoeffMap* coeffs,
                   const OffsMap* offs);

// Following ended: the file was replaced or truncated, or what was appended is no recording.
class FollowEnded : public koralib::KoraError {
 public:
  using KoraError::KoraError;
};

class Follower {
 public:
  // `offset`: the bytes of the file that the load read; `file`: its index among the load's
  // files, for its damage.
  Follower(std::string fn, uint64_t offset, std::optional<double> since, size_t file = 0);

  // Reads the complete records appended since the last poll (a last line or object still being
  // written waits for the next poll) and extends `res` with those up to `till`. Returns the
  // number of records read. A record that is damaged (does not parse, a value that is no
  // number) ends the file as it ends a load: the records before it are taken, the damage is
  // added to res.damages and the file's series break at its last good time; nothing after it
  // is read. With `tail_is_damage`, an incomplete last line or object is judged as a load
  // judges it now: when it is damage, so it is reported until the recorder completes it, and
  // the poll that reads it completed takes the damage and the breaks back. Throws FollowEnded
  // naming the file when it was replaced or cut shorter (a rotation) or holds a record a load
  // cannot use; `res` is then unchanged.
  size_t poll(LoadResult& res, std::optional<double> till, const CoeffMap* coeffs,
              const OffsMap* offs, bool tail_is_damage = false);

  // The damage the file shows now, if any; `for_good`: a complete record is damaged, so
  // nothing the recorder appends will be read.
  const std::optional<koralib::Damage>& damage() const { return damage_; }
  bool damaged_for_good() const { return damage_ && for_good_; }

  const std::string& fn() const { return fn_; }
  uint64_t offset() const { return offset_; }
  // A place that a reader of the bytes after `offset` names ("FN: line N", "FN: byte offset
  // N") as the same place in the whole file.
  std::string in_file(const std::string& where) const;

 private:
  // The damage found in `res`: recorded, and each series this file gave points breaks.
  void add_damage(LoadResult& res, koralib::Damage d, bool for_good);
  void take_back_damage(LoadResult& res);

  std::string fn_;
  uint64_t offset_;
  uint64_t lines_ = 0;  // the complete lines read so far (JSON lines)
  std::optional<double> since_;
  size_t file_;
  uint64_t records_ = 0;           // the file's records taken, as a load counts them for damage
  std::optional<double> last_t_;   // the time of the last of them
  std::set<std::string> touched_;  // the series this file gave points
  std::optional<koralib::Damage> damage_;
  bool for_good_ = false;
  std::map<std::string, int> break_points_;  // per series, the points its break added
  bool msgpack_;
  uint64_t dev_ = 0, ino_ = 0;
  static constexpr size_t HEAD = 256;
  std::string head_;  // the file's first bytes as read
};

// A load that goes on following its newest recording: the recordings before it are loaded as
// usual, the newest one is read by the returned follower up to its last complete record. The
// result is that of load_data over all of them (without an end time), damage included (a
// newest one that ends inside a record, as a live one may, shows that as damage until the
// recorder completes it); progress covers the older recordings and then the newest one.
struct FollowingLoad {
  LoadResult result;
  std::unique_ptr<Follower> follower;
};
FollowingLoad load_following(const std::vector<std::string>& fns, std::optional<double> since,
                             const CoeffMap* coeffs, const OffsMap* offs,
                             const ProgressCallback& progress_callback = {},
                             const std::atomic<bool>* cancel = nullptr);

}  // namespace tracelens
