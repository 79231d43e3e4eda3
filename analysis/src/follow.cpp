#include "analysis/follow.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <msgpack.hpp>
#include <utility>

#include "koralib/utils/streams.h"

namespace tracelens {

namespace {

// The length of the complete MessagePack objects at the start of `bytes`.
size_t complete_objects(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    size_t at = off;
    try {
      msgpack::object_handle h = msgpack::unpack(bytes.data(), bytes.size(), at);
    } catch (const msgpack::insufficient_bytes&) {
      break;
    }
    off = at;
  }
  return off;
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
  struct Taken {
    std::string k;
    double t, v;
  };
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

Follower::Follower(std::string fn, uint64_t offset, std::optional<double> since)
    : fn_(std::move(fn)), offset_(offset), since_(since), msgpack_(fn_.ends_with(".msgpack")) {
  Fd f(fn_);
  struct stat st {};
  if (f.fd >= 0 && ::fstat(f.fd, &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    head_ = read_at(f.fd, 0, std::min<uint64_t>(HEAD, offset_));
  }
}

size_t Follower::poll(LoadResult& res, std::optional<double> till, const CoeffMap* coeffs,
                      const OffsMap* offs) {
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
  size_t complete = 0;
  if (msgpack_) {
    try {
      complete = complete_objects(bytes);
    } catch (const std::exception& e) {
      throw FollowEnded(fmt::format("{}: byte offset {}: invalid MessagePack data: {}", fn_, offset_, e.what()));
    }
  } else {
    size_t nl = bytes.rfind('\n');
    complete = nl == std::string::npos ? 0 : nl + 1;
  }
  if (complete == 0) return 0;
  bytes.resize(complete);
  if (head_.size() < HEAD && offset_ < HEAD) head_ = read_at(f.fd, 0, std::min<uint64_t>(HEAD, offset_ + complete));
  const uint64_t lines =
      msgpack_ ? 0 : static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  auto src = koralib::utils::memory_source(std::move(bytes), fn_);
  koralib::Reading raw = msgpack_ ? koralib::utils::read_msgpacks_raw(std::move(src))
                                  : koralib::utils::read_jsons_raw(std::move(src));
  // Count what the reader hands over, before the window drops any; failures name the place in
  // the file, as a load of it would.
  struct Counting : koralib::Stream<koralib::Value> {
    koralib::Reading in;
    const Follower* f = nullptr;
    size_t* n = nullptr;  // outlives the stream, which the extension drops
    bool next(koralib::Value& out) override {
      if (!in->next(out)) return false;
      ++*n;
      return true;
    }
    std::string where() const override { return f->in_file(in->where()); }
  };
  size_t n = 0;
  auto counting = std::make_unique<Counting>();
  counting->in = std::move(raw);
  counting->f = this;
  counting->n = &n;
  try {
    extend_result(res, koralib::utils::filter_since_till(std::move(counting), since_, till), coeffs,
                  offs);
  } catch (const koralib::DamageError& e) {
    throw FollowEnded(
        msgpack_ ? fmt::format("{}: byte offset {}: {}", fn_, offset_ + e.offset(), e.cause())
                 : fmt::format("{}: line {}: {}", fn_, lines_ + e.line().value_or(0), e.cause()));
  }
  offset_ += complete;
  lines_ += lines;
  return n;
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
  out.follower = std::make_unique<Follower>(fns.back(), 0, since);
  // Up to what is complete now; a large file is read a part at a time.
  // What grows meanwhile is left to the polls that follow: a busy recorder would never let
  // this loop end.
  while (out.follower->offset() < newest_bytes &&
         out.follower->poll(out.result, std::nullopt, coeffs, offs) > 0) {
    if (cancel && cancel->load()) break;
    if (progress_callback && newest_bytes)
      progress_callback(std::min(1.0, share + (1 - share) * double(out.follower->offset()) / double(newest_bytes)));
  }
  if (progress_callback) progress_callback(1.0);
  return out;
}

}  // namespace tracelens
