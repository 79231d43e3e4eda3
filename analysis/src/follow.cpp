#include "analysis/follow.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <msgpack.hpp>
#include <utility>

#include "koralib/utils/streams.h"

namespace tracelens {

namespace {

// The length of the complete MessagePack objects at the start of `bytes`; all of them when an
// object is no MessagePack, so that the reader meets it and names the damage.
size_t complete_objects(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    size_t at = off;
    try {
      msgpack::object_handle h = msgpack::unpack(bytes.data(), bytes.size(), at);
    } catch (const msgpack::insufficient_bytes&) {
      break;
    } catch (const std::exception&) {
      return bytes.size();
    }
    off = at;
  }
  return off;
}

struct Taken {
  std::string k;
  double t, v;
};

// The records taken, as a load takes them: each step series gains its steps, recalculated
// series theirs, the bounds widen, and every series again ends at the newest time. `touched`
// gains the series that got points.
void apply(LoadResult& res, const std::vector<Taken>& taken, size_t counted, const CoeffMap* coeffs,
           const OffsMap* offs, std::set<std::string>* touched = nullptr) {
  res.records += counted;
  if (taken.empty()) return;
  // A load ends every series with a point at its newest time: that point moves on.
  if (res.hi)
    for (auto& [k, x] : res.xdata) {
      x.pop_back();
      res.data.at(k).pop_back();
    }
  const bool calibrated = coeffs && offs && !coeffs->empty() && !offs->empty();
  auto add = [&](const std::string& key, double t, double v) {
    res.vars.insert(key);
    append_step(res.xdata[key], res.data[key], t, v);
    if (touched) touched->insert(key);
  };
  for (const auto& [k, t, v] : taken) {
    res.lo = res.lo ? std::min(*res.lo, t) : t;
    res.hi = res.hi ? std::max(*res.hi, t) : t;
    add(k, t, v);
    if (calibrated) {
      auto c = coeffs->find(k);
      auto o = offs->find(k);
      if (c != coeffs->end() && o != offs->end())
        add(k + "_recalc", t, v * c->second + static_cast<double>(o->second));
    }
  }
  for (auto& [k, x] : res.xdata) {
    x.push_back(*res.hi);
    res.data.at(k).push_back(res.data.at(k).back());
  }
}

// Up to n bytes of an open file from byte `at`; fewer at its end.
std::string read_at(int fd, uint64_t at, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(at + got));
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// The file open for reading, closed when it goes.
struct Fd {
  int fd;
  explicit Fd(const std::string& fn) : fd(::open(fn.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

bool can_follow(const std::string& fn) { return fn.ends_with(".jsons") || fn.ends_with(".msgpack"); }

void extend_result(LoadResult& res, koralib::Reading ds, const CoeffMap* coeffs, const OffsMap* offs) {
  // Every record is taken before any series changes, so that a bad one leaves res as it was.
  std::vector<Taken> taken;
  size_t counted = 0;  // as a load counts: every item, header, footer and gap marker included
  koralib::Value item;
  try {
    while (ds->next(item)) {
      ++counted;
      double t, v;
      const std::string* k = nullptr;
      try {
        k = take_record(item, t, v);
      } catch (const koralib::KeyError&) {
        rethrow_for_record(*ds, item);
      } catch (const koralib::TypeError&) {
        rethrow_for_record(*ds, item);
      }
      if (k) taken.push_back({*k, t, v});
    }
  } catch (const koralib::DamageError&) {
    throw;  // its place is the reader's, which the caller knows how to read
  } catch (const koralib::FormatError& e) {
    throw FollowEnded(e.what());  // names its place already
  } catch (const koralib::KoraError& e) {
    throw FollowEnded(fmt::format("{}: {}", ds->where(), e.what()));
  }
  apply(res, taken, counted, coeffs, offs);
}

Follower::Follower(std::string fn, uint64_t offset, std::optional<double> since, size_t file)
    : fn_(std::move(fn)),
      offset_(offset),
      since_(since),
      file_(file),
      msgpack_(fn_.ends_with(".msgpack")) {
  Fd f(fn_);
  struct stat st {};
  if (f.fd >= 0 && ::fstat(f.fd, &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    head_ = read_at(f.fd, 0, std::min<uint64_t>(HEAD, offset_));
  }
}

size_t Follower::poll(LoadResult& res, std::optional<double> till, const CoeffMap* coeffs,
                      const OffsMap* offs, bool tail_is_damage) {
  // A load reads nothing after a damaged record: neither does following.
  if (damaged_for_good()) return 0;
  Fd f(fn_);
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) throw FollowEnded(fn_ + " is gone (moved away by a rotation?)");
  if (st.st_dev != dev_ || st.st_ino != ino_) throw FollowEnded(fn_ + " was replaced by another file");
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size < offset_) throw FollowEnded(fn_ + " was cut shorter than what was read");
  // A file written anew may get the old one's inode; its first bytes (the header with its
  // time) tell them apart.
  if (!head_.empty() && read_at(f.fd, 0, head_.size()) != head_)
    throw FollowEnded(fn_ + " was replaced by another file");
  if (size == offset_) return 0;
  // A few MB at most between polls; more waits for the next one, so memory stays bounded.
  std::string bytes = read_at(f.fd, offset_, std::min<uint64_t>(size - offset_, 16u << 20));
  const bool to_end = offset_ + bytes.size() == size;
  size_t complete = 0;
  if (msgpack_) {
    complete = complete_objects(bytes);
  } else {
    size_t nl = bytes.rfind('\n');
    complete = nl == std::string::npos ? 0 : nl + 1;
  }
  // The part still being written: a load now would call it damage where the reader does.
  std::string tail = to_end ? bytes.substr(complete) : std::string();
  const bool judge_tail = tail_is_damage && !damage_ && !tail.empty();
  if (complete == 0 && !judge_tail) return 0;
  bytes.resize(complete);
  if (complete && head_.size() < HEAD && offset_ < HEAD)
    head_ = read_at(f.fd, 0, std::min<uint64_t>(HEAD, offset_ + complete));
  const uint64_t lines =
      msgpack_ ? 0 : static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));

  // Count what the reader hands over, before the window drops any; failures name the place in
  // the file, as a load of it would.
  struct Counting : koralib::Stream<koralib::Value> {
    koralib::Reading in;
    const Follower* f = nullptr;
    size_t* n = nullptr;  // outlives the stream
    bool next(koralib::Value& out) override {
      if (!in->next(out)) return false;
      ++*n;
      return true;
    }
    std::string where() const override { return f->in_file(in->where()); }
    std::optional<uint64_t> item_offset() const override { return in->item_offset(); }
    std::optional<uint64_t> item_line() const override { return in->item_line(); }
  };
  auto reading = [&](std::string part, size_t* n) {
    auto src = koralib::utils::memory_source(std::move(part), fn_);
    auto counting = std::make_unique<Counting>();
    counting->in = msgpack_ ? koralib::utils::read_msgpacks_raw(std::move(src))
                            : koralib::utils::read_jsons_raw(std::move(src));
    counting->f = this;
    counting->n = n;
    return koralib::utils::filter_since_till(std::move(counting), since_, till);
  };
  // The damage at a place in what was read from `base` (a line counted from `base_lines`).
  uint64_t file_records = records_;
  std::optional<double> file_last = last_t_;
  auto damage_at = [&](uint64_t base, uint64_t base_lines, uint64_t off,
                       std::optional<uint64_t> line, std::string message) {
    koralib::Damage d;
    d.fn = fn_;
    d.file = file_;
    d.offset = base + off;
    if (!msgpack_) d.line = base_lines + line.value_or(1);
    d.message = std::move(message);
    d.records = file_records;
    d.last_t = file_last;
    return d;
  };

  // Every record is taken before any series changes, so that a record a load cannot use
  // leaves res as it was.
  std::vector<Taken> taken;
  size_t n = 0, counted = 0;
  std::optional<koralib::Damage> found;
  if (complete) {
    koralib::Reading ds = reading(std::move(bytes), &n);
    koralib::Value item;
    try {
      while (ds->next(item)) {
        if (item.is_map()) {
          if (auto why = koralib::utils::value_not_a_number(item)) {
            found = damage_at(offset_, lines_, ds->item_offset().value_or(0), ds->item_line(),
                              std::move(*why));
            break;
          }
          ++file_records;
          if (const koralib::Value* t = item.get("t"); t && koralib::utils::is_numeric(*t))
            file_last = t->as_number();
        }
        ++counted;
        double t, v;
        const std::string* k = nullptr;
        try {
          k = take_record(item, t, v);
        } catch (const koralib::KeyError&) {
          rethrow_for_record(*ds, item);
        } catch (const koralib::TypeError&) {
          rethrow_for_record(*ds, item);
        }
        if (k) taken.push_back({*k, t, v});
      }
    } catch (const koralib::DamageError& e) {
      found = damage_at(offset_, lines_, e.offset(), e.line(), e.cause());
    } catch (const koralib::FormatError& e) {
      throw FollowEnded(e.what());  // names its place already
    } catch (const koralib::KoraError& e) {
      throw FollowEnded(fmt::format("{}: {}", ds->where(), e.what()));
    }
    // The record whose start showed as damage is complete now: it is read as any other.
    take_back_damage(res);
  }
  apply(res, taken, counted, coeffs, offs, &touched_);
  records_ = file_records;
  last_t_ = file_last;
  if (found) {
    add_damage(res, std::move(*found), true);
    return n;
  }
  offset_ += complete;
  lines_ += lines;
  if (judge_tail && !damage_) {
    size_t ignored = 0;
    koralib::Reading ds = reading(tail, &ignored);
    koralib::Value item;
    try {
      while (ds->next(item)) {
        if (!item.is_map()) continue;
        if (auto why = koralib::utils::value_not_a_number(item)) {
          add_damage(res,
                     damage_at(offset_, lines_, ds->item_offset().value_or(0), ds->item_line(),
                               std::move(*why)),
                     false);
          break;
        }
      }
    } catch (const koralib::DamageError& e) {
      add_damage(res, damage_at(offset_, lines_, e.offset(), e.line(), e.cause()), false);
    } catch (const koralib::KoraError&) {
      // What is still being written may yet become a good record: judged when complete.
    }
  }
  return n;
}

void Follower::add_damage(LoadResult& res, koralib::Damage d, bool for_good) {
  damage_ = d;
  for_good_ = for_good;
  break_points_.clear();
  res.damages.push_back(std::move(d));
  if (!damage_->last_t) return;  // nothing of it was read, so nothing of it breaks
  // As a load breaks a damaged file's series: the value held up to its last good time, then
  // none; the closing point at the newest time follows.
  const double last_t = *damage_->last_t;
  for (const auto& key : touched_) {
    auto x = res.xdata.find(key);
    if (x == res.xdata.end() || x->second.empty()) continue;
    auto& xs = x->second;
    auto& ys = res.data.at(key);
    const double end = xs.back();
    xs.pop_back();
    ys.pop_back();
    int added = 0;
    if (!xs.empty() && !std::isnan(ys.back())) {
      const double t = std::max(last_t, xs.back());
      if (xs.back() < t) {
        xs.push_back(t);
        ys.push_back(ys.back());
        ++added;
      }
      xs.push_back(t);
      ys.push_back(std::nan(""));
      ++added;
    }
    xs.push_back(end);
    ys.push_back(ys.back());
    break_points_[key] = added;
  }
}

void Follower::take_back_damage(LoadResult& res) {
  if (!damage_) return;
  for (auto it = res.damages.rbegin(); it != res.damages.rend(); ++it)
    if (it->fn == damage_->fn && it->offset == damage_->offset) {
      res.damages.erase(std::next(it).base());
      break;
    }
  for (const auto& [key, added] : break_points_) {
    auto& xs = res.xdata.at(key);
    auto& ys = res.data.at(key);
    const double end = xs.back();
    xs.resize(xs.size() - 1 - static_cast<size_t>(added));
    ys.resize(ys.size() - 1 - static_cast<size_t>(added));
    xs.push_back(end);
    ys.push_back(ys.back());
  }
  break_points_.clear();
  damage_.reset();
  for_good_ = false;
}

std::string Follower::in_file(const std::string& where) const {
  // The reader counts from the start of what it was given, which begins after what was read.
  const std::string line = fn_ + ": line ", byte = fn_ + ": byte offset ";
  for (const auto& [prefix, base] : {std::pair(line, lines_), std::pair(byte, offset_)}) {
    if (where.rfind(prefix, 0) != 0) continue;
    uint64_t at = 0;
    const char* p = where.data() + prefix.size();
    auto r = std::from_chars(p, where.data() + where.size(), at);
    if (r.ec == std::errc())
      return prefix + std::to_string(base + at) + std::string(r.ptr, where.data() + where.size());
  }
  return where;
}

FollowingLoad load_following(const std::vector<std::string>& fns, std::optional<double> since,
                             const CoeffMap* coeffs, const OffsMap* offs,
                             const ProgressCallback& progress_callback,
                             const std::atomic<bool>* cancel) {
  if (fns.empty()) throw koralib::ValueError("nothing to follow: no recordings selected");
  if (!can_follow(fns.back()))
    throw koralib::ValueError("only a plain \".jsons\" or \".msgpack\" recording grows while it is "
                              "written: " + fns.back() + " cannot be followed");
  FollowingLoad out;
  const std::vector<std::string> older(fns.begin(), fns.end() - 1);
  // The older recordings take the first part of the bar by their share of the bytes.
  uint64_t older_bytes = 0, newest_bytes = 0;
  for (const auto& fn : older) older_bytes += koralib::utils::stored_size(fn).value_or(0);
  newest_bytes = koralib::utils::stored_size(fns.back()).value_or(0);
  const double share = older_bytes + newest_bytes ? double(older_bytes) / double(older_bytes + newest_bytes) : 0;
  if (!older.empty()) {
    ProgressCallback part;
    if (progress_callback) part = [&](double v) { progress_callback(v * share); };
    out.result = load_data(older, since, std::nullopt, coeffs, offs, part, cancel);
  }
  out.follower = std::make_unique<Follower>(fns.back(), 0, since, older.size());
  // Up to what is complete now; a large file is read a part at a time.
  // What grows meanwhile is left to the polls that follow: a busy recorder would never let
  // this loop end.
  while (out.follower->offset() < newest_bytes &&
         out.follower->poll(out.result, std::nullopt, coeffs, offs) > 0) {
    if (cancel && cancel->load()) break;
    if (progress_callback && newest_bytes)
      progress_callback(std::min(1.0, share + (1 - share) * double(out.follower->offset()) / double(newest_bytes)));
  }
  // The last line or object, when incomplete, is judged as a load judges it: the recording is
  // shown up to its damage until the recorder completes it.
  if (!(cancel && cancel->load())) out.follower->poll(out.result, std::nullopt, coeffs, offs, true);
  if (progress_callback) progress_callback(1.0);
  return out;
}

}  // namespace tracelens
