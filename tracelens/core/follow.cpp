#include "core/follow.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <limits>
#include <msgpack.hpp>

#include "koralib/utils/streams.h"

namespace tracelens {

namespace {

bool ends_with(const std::string& s, const char* tail) {
  std::string t(tail);
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

void step(std::vector<double>& x, std::vector<double>& y, double t, double v) {
  if (!x.empty()) {
    x.push_back(t);
    y.push_back(y.back());
  }
  x.push_back(t);
  y.push_back(v);
}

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

std::string first_bytes(const std::string& fn, size_t n) {
  std::string out(n, '\0');
  std::FILE* f = std::fopen(fn.c_str(), "rb");
  if (!f) return {};
  out.resize(std::fread(out.data(), 1, n, f));
  std::fclose(f);
  return out;
}

}  // namespace

bool can_follow(const std::string& fn) { return ends_with(fn, ".jsons") || ends_with(fn, ".msgpack"); }

void extend_result(LoadResult& res, koralib::Reading ds, const CoeffMap* coeffs, const OffsMap* offs) {
  const bool calibrated = coeffs && offs && !coeffs->empty() && !offs->empty();
  // Work on copies of the bounds and of the closing points, so that a bad record leaves res as
  // it was.
  std::optional<double> lo = res.lo, hi = res.hi;
  std::vector<std::pair<std::string, std::pair<double, double>>> closing;
  bool reopened = false;
  auto reopen = [&] {
    // A load ends every series with a point at its newest time: that point moves on.
    if (reopened) return;
    reopened = true;
    if (!res.hi) return;
    for (auto& [k, x] : res.xdata) {
      auto& y = res.data.at(k);
      closing.push_back({k, {x.back(), y.back()}});
      x.pop_back();
      y.pop_back();
    }
  };
  auto restore = [&] {
    for (auto& [k, p] : closing) {
      res.xdata[k].push_back(p.first);
      res.data[k].push_back(p.second);
    }
  };
  struct Added {
    std::string k;
    size_t before;
  };
  std::vector<Added> touched;  // series and their lengths before, to undo on failure
  std::set<std::string> created;
  koralib::Value item;
  size_t counted = 0;  // as a load counts: every item, header, footer and gap marker included
  try {
    while (ds->next(item)) {
      ++counted;
      const koralib::Map* rec = item.map_if();
      if (!rec) continue;
      const koralib::Value* type = rec->find("type");
      const std::string* ts = type ? type->text_if() : nullptr;
      if (ts && (*ts == "header" || *ts == "footer")) continue;
      const bool range = ts && (*ts == "range_integer" || *ts == "range_float");
      const std::string& k = rec->at("k").as_text();
      const double t = rec->at("t").as_number();
      const koralib::Value* vv = rec->find(range ? "avg" : "v");
      const double v = vv ? vv->as_number() : 0.0;
      reopen();
      lo = lo ? std::min(*lo, t) : t;
      hi = hi ? std::max(*hi, t) : t;
      auto add = [&](const std::string& key, double value) {
        auto& x = res.xdata[key];
        if (x.empty() && !res.vars.count(key)) created.insert(key);
        touched.push_back({key, x.size()});
        step(x, res.data[key], t, value);
      };
      add(k, v);
      if (calibrated) {
        auto c = coeffs->find(k);
        auto o = offs->find(k);
        if (c != coeffs->end() && o != offs->end()) add(k + "_recalc", v * c->second + static_cast<double>(o->second));
      }
    }
  } catch (const koralib::KoraError& e) {
    // Undo in reverse order: each series back to its length before.
    for (auto it = touched.rbegin(); it != touched.rend(); ++it) {
      res.xdata[it->k].resize(it->before);
      res.data[it->k].resize(it->before);
    }
    for (const auto& k : created) {
      res.xdata.erase(k);
      res.data.erase(k);
    }
    restore();
    throw FollowEnded(fmt::format("{}: {}", ds->where(), e.what()));
  }
  res.records += counted;
  if (!reopened) return;
  for (const auto& k : created) res.vars.insert(k);
  res.lo = lo;
  res.hi = hi;
  for (auto& [k, x] : res.xdata) {
    auto& y = res.data.at(k);
    x.push_back(*hi);
    y.push_back(y.back());
  }
}

Follower::Follower(std::string fn, uint64_t offset, std::optional<double> since)
    : fn_(std::move(fn)), offset_(offset), since_(since), msgpack_(ends_with(fn_, ".msgpack")) {
  head_ = first_bytes(fn_, std::min<uint64_t>(HEAD, offset_));
  struct stat st {};
  if (::stat(fn_.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

size_t Follower::poll(LoadResult& res, std::optional<double> till, const CoeffMap* coeffs,
                      const OffsMap* offs) {
  struct stat st {};
  if (::stat(fn_.c_str(), &st) != 0) throw FollowEnded(fn_ + " is gone (moved away by a rotation?)");
  if (st.st_dev != dev_ || st.st_ino != ino_) throw FollowEnded(fn_ + " was replaced by another file");
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size < offset_) throw FollowEnded(fn_ + " was cut shorter than what was read");
  // A file written anew may get the old one's inode; its first bytes (the header with its
  // time) tell them apart.
  if (std::string now = first_bytes(fn_, head_.size()); now != head_ && !head_.empty())
    throw FollowEnded(fn_ + " was replaced by another file");
  if (size == offset_) return 0;
  // A few MB at most between polls; more waits for the next one, so memory stays bounded.
  const uint64_t want = std::min<uint64_t>(size - offset_, 16u << 20);
  std::string bytes(want, '\0');
  std::FILE* f = std::fopen(fn_.c_str(), "rb");
  if (!f) throw FollowEnded(fn_ + " can no longer be opened");
  size_t got = 0;
  if (::fseeko(f, static_cast<off_t>(offset_), SEEK_SET) == 0) got = std::fread(bytes.data(), 1, want, f);
  std::fclose(f);
  bytes.resize(got);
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
  if (head_.size() < HEAD && offset_ < HEAD) head_ = first_bytes(fn_, std::min<uint64_t>(HEAD, offset_ + complete));
  const std::string name = fmt::format("{} (from byte {})", fn_, offset_);
  auto src = koralib::utils::memory_source(std::move(bytes), name);
  koralib::Reading raw = msgpack_ ? koralib::utils::read_msgpacks_raw(std::move(src))
                                  : koralib::utils::read_jsons_raw(std::move(src));
  // Count what the reader hands over, before the window drops any.
  struct Counting : koralib::Stream<koralib::Value> {
    koralib::Reading in;
    size_t* n = nullptr;  // outlives the stream, which the extension drops
    bool next(koralib::Value& out) override {
      if (!in->next(out)) return false;
      ++*n;
      return true;
    }
    std::string where() const override { return in->where(); }
  };
  size_t n = 0;
  auto counting = std::make_unique<Counting>();
  counting->in = std::move(raw);
  counting->n = &n;
  extend_result(res, koralib::utils::filter_since_till(std::move(counting), since_, till), coeffs, offs);
  offset_ += complete;
  return n;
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
