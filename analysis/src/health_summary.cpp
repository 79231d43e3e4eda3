#include "analysis/health_summary.h"

#include <fcntl.h>
#include <pwd.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <mutex>
#include <cstring>
#include <functional>
#include <filesystem>
#include <unordered_map>

#include "koralib/core/error.h"
#include "koralib/core/replace.h"
#include "koralib/signals/read.h"
#include "koralib/utils/logging.h"
#include "koralib/utils/streams.h"

namespace tracelens::health {

namespace {

constexpr char MAGIC[4] = {'T', 'L', 'H', 'S'};
// Raised whenever what a summary holds, or how, changes: older entries are then read again.
// 3: a checksum; zero tails and values that are no number are damage.
constexpr uint32_t VERSION = 3;

uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
int64_t unzigzag(uint64_t u) { return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1); }

class Writer {
 public:
  void u8(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void varint(uint64_t v) {
    while (v >= 0x80) {
      u8(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    u8(static_cast<uint8_t>(v));
  }
  void f64(double d) {
    auto b = std::bit_cast<uint64_t>(d);
    for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(b >> (8 * i)));
  }
  void str(std::string_view s) {
    varint(s.size());
    out_.append(s);
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  uint8_t u8() {
    if (pos_ >= in_.size()) throw koralib::FormatError("a health summary ends early");
    return static_cast<uint8_t>(in_[pos_++]);
  }
  uint64_t varint() {
    // Millions are read per run: with ten bytes at hand none is checked on its own.
    if (in_.size() - pos_ >= 10) {
      const auto* p = reinterpret_cast<const uint8_t*>(in_.data()) + pos_;
      uint64_t v = 0;
      for (int i = 0; i < 10; ++i) {
        v |= static_cast<uint64_t>(p[i] & 0x7f) << (7 * i);
        if (!(p[i] & 0x80)) {
          pos_ += static_cast<size_t>(i) + 1;
          return v;
        }
      }
      throw koralib::FormatError("a health summary holds a bad number");
    }
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b = u8();
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    throw koralib::FormatError("a health summary holds a bad number");
  }
  double f64() {
    uint64_t b = 0;
    for (int i = 0; i < 8; ++i) b |= static_cast<uint64_t>(u8()) << (8 * i);
    return std::bit_cast<double>(b);
  }
  std::string str() { return std::string(view()); }
  std::string_view view() {
    uint64_t n = varint();
    if (n > in_.size() - pos_) throw koralib::FormatError("a health summary ends early");
    std::string_view s = in_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  bool at_end() const { return pos_ == in_.size(); }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

// A value that is a whole number is stored as one: most are 0 and 1.
void put_value(Writer& w, double v) {
  if (v == std::trunc(v) && std::fabs(v) < 1e15 && !(v == 0 && std::signbit(v))) {
    w.varint(zigzag(static_cast<int64_t>(v)) << 1);
  } else {
    w.varint(1);
    w.f64(v);
  }
}

double get_value(Reader& r) {
  uint64_t u = r.varint();
  if (u & 1) return r.f64();
  return static_cast<double>(unzigzag(u >> 1));
}

uint64_t fnv1a(std::string_view bytes, uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string hex_key(const std::string& key) {
  uint64_t h = fnv1a(key);  // over the key, and the version
  h = (h ^ VERSION) * 1099511628211ull;
  return fmt::format("{:016x}", h);
}

// A cache entry whole; empty when there is none, or when its name is a link or no regular file
// (an entry is never read through a link someone planted). Thousands are read per run: one
// read each, into a buffer each thread keeps.
std::string_view read_whole(const std::string& fn) {
  thread_local std::vector<char> buf;
  int fd = ::open(fn.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  size_t got = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (buf.size() < static_cast<size_t>(st.st_size)) buf.resize(static_cast<size_t>(st.st_size));
    while (got < static_cast<size_t>(st.st_size)) {
      ssize_t n = ::read(fd, buf.data() + got, static_cast<size_t>(st.st_size) - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return {buf.data(), got};
}

// Looked up by the scan's views, without a string made for each record.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

std::string cache_key(const std::string& fn) {
  // Absolute, so that one entry serves the file whatever folder a run starts in; the inode and
  // the change time tell a file restored with its old size and modification time (cp -p) from
  // the one that was summarised.
  std::error_code ec;
  std::string abs = std::filesystem::absolute(fn, ec).lexically_normal().string();
  if (ec) abs = fn;
  auto id = koralib::utils::stored_identity(abs);
  if (!id) {
    // Named but neither a file nor a member: the reading says why.
    koralib::Reading r = koralib::signals::read(fn);
    koralib::Value item;
    r->next(item);
    throw koralib::IoError(fmt::format("cannot read {}", fn));
  }
  struct stat st {};
  if (::stat(abs.c_str(), &st) == 0)
    return fmt::format("v{}\n{}\n{}:{}\n{}.{:09d}", VERSION, *id, st.st_dev, st.st_ino,
                       st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  return fmt::format("v{}\n{}", VERSION, *id);
}

std::string cache_file(const std::string& dir, const std::string& key) {
  return dir + "/" + hex_key(key) + ".sum";
}

Summary summarise(const std::string& fn, std::atomic<uint64_t>& bytes,
                  const std::atomic<bool>* cancel,
                  const std::function<void(const koralib::utils::RecordFields&)>& also) {
  Summary s;
  std::atomic<uint64_t> read{0};
  auto scan = koralib::signals::scan_one(fn, &read);
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> index;
  koralib::utils::RecordFields f;
  try {
    while (scan->next(f)) {
      // A day's recording takes a second or more to read: a cancel must not wait for its end.
      if (cancel && (s.records & 0xfff) == 0 && cancel->load())
        throw koralib::KoraError("cancelled");
      ++s.records;
      if (!f.t || !std::isfinite(*f.t)) continue;
      if (std::isnan(s.first_t)) s.first_t = *f.t;
      s.last_t = *f.t;
      if (also) also(f);
      if (f.type != "value_integer" || f.k.empty() || !f.v) continue;
      auto it = index.find(f.k);
      if (it == index.end()) {
        it = index.emplace(std::string(f.k), s.signals.size()).first;
        s.signals.push_back({std::string(f.k), {}, {}});
      }
      SignalEvents& e = s.signals[it->second];
      if (!e.v.empty() && e.v.back() == *f.v) continue;  // no change: nothing to measure
      e.t.push_back(*f.t);
      e.v.push_back(*f.v);
    }
  } catch (const koralib::DamageError& e) {
    s.damaged = true;
    s.last_good_t = s.last_t;
    s.damage = koralib::Damage{fn, 0, e.offset(), e.line(), e.cause(), s.records,
                               std::isnan(s.last_t) ? std::nullopt : std::optional(s.last_t)};
  }
  bytes += read.load();
  return s;
}

std::string encode(const Summary& s, const std::string& key) {
  Writer w;
  w.out().append(MAGIC, 4);
  w.varint(VERSION);
  w.str(key);
  w.f64(s.first_t);
  w.f64(s.last_t);
  w.varint(s.records);
  w.u8(s.damaged);
  if (s.damaged) {
    w.str(s.damage.fn);
    w.varint(s.damage.offset);
    w.u8(s.damage.line.has_value());
    w.varint(s.damage.line.value_or(0));
    w.str(s.damage.message);
    w.varint(s.damage.records);
    w.f64(s.last_good_t);
  }
  w.varint(s.signals.size());
  for (const auto& sig : s.signals) {
    w.str(sig.name);
    w.varint(sig.t.size());
    // Times as the difference of their bits from the one before: close times differ in few
    // bits, and the doubles come back exactly. The block's length first, so that a reader
    // passes over the signals it does not need.
    Writer events;
    uint64_t prev = 0;
    for (size_t i = 0; i < sig.t.size(); ++i) {
      auto bits = std::bit_cast<uint64_t>(sig.t[i]);
      events.varint(zigzag(static_cast<int64_t>(bits - prev)));
      prev = bits;
      put_value(events, sig.v[i]);
    }
    w.str(events.out());
  }
  // A checksum over all before it: an entry that a bit flip or a torn write changed is read
  // as no entry, never as other figures.
  uint64_t sum = fnv1a(w.out());
  for (int i = 0; i < 8; ++i) w.u8(static_cast<uint8_t>(sum >> (8 * i)));
  return std::move(w.out());
}

std::optional<Summary> decode(std::string_view bytes, const std::string& key,
                              const std::function<bool(std::string_view)>& wanted) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), MAGIC, 4) != 0) return std::nullopt;
  uint64_t sum = 0;
  for (int i = 0; i < 8; ++i)
    sum |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[bytes.size() - 8 + i])) << (8 * i);
  bytes.remove_suffix(8);
  if (fnv1a(bytes) != sum) return std::nullopt;
  try {
    Reader r(bytes.substr(4));
    if (r.varint() != VERSION || r.str() != key) return std::nullopt;
    Summary s;
    s.first_t = r.f64();
    s.last_t = r.f64();
    s.records = r.varint();
    s.damaged = r.u8() != 0;
    if (s.damaged) {
      s.damage.fn = r.str();
      s.damage.offset = r.varint();
      bool has_line = r.u8() != 0;
      uint64_t line = r.varint();
      if (has_line) s.damage.line = line;
      s.damage.message = r.str();
      s.damage.records = r.varint();
      s.last_good_t = r.f64();
      if (!std::isnan(s.last_good_t)) s.damage.last_t = s.last_good_t;
    }
    uint64_t n = r.varint();
    for (uint64_t i = 0; i < n; ++i) {
      SignalEvents e;
      e.name = r.str();
      uint64_t m = r.varint();
      std::string_view block = r.view();
      if (wanted && !wanted(e.name)) continue;
      // Every event takes two bytes at least: a count above that is no entry of ours.
      if (m > block.size() / 2) return std::nullopt;
      Reader er(block);
      e.t.reserve(m);
      e.v.reserve(m);
      uint64_t prev = 0;
      for (uint64_t j = 0; j < m; ++j) {
        prev += static_cast<uint64_t>(unzigzag(er.varint()));
        e.t.push_back(std::bit_cast<double>(prev));
        e.v.push_back(get_value(er));
      }
      if (!er.at_end()) return std::nullopt;
      s.signals.push_back(std::move(e));
    }
    if (!r.at_end()) return std::nullopt;
    return s;
  } catch (const koralib::FormatError&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

namespace {

// Temporaries older than this are left over from a run that was killed: theirs is done.
constexpr auto STALE = std::chrono::hours(6);

bool stale(const struct stat& st) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::seconds(st.st_mtim.tv_sec) + STALE <
         std::chrono::duration_cast<std::chrono::seconds>(now);
}

// Removes what killed runs left in `dir` by the names this store gives: entries being written
// (".<hash>.sum.XXXXXX") and, in the temporary folder, the folders of runs without the cache.
void remove_stale(const std::string& dir, bool run_folders) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid() || !stale(st)) continue;
    std::error_code ignored;
    if (!run_folders && S_ISREG(st.st_mode) && name.size() == 28 && name[0] == '.' &&
        name.compare(17, 5, ".sum.") == 0)
      std::filesystem::remove(it->path(), ignored);
    else if (run_folders && S_ISDIR(st.st_mode) && name.starts_with("tracelens-health-") &&
             name.size() == 23)
      std::filesystem::remove_all(it->path(), ignored);
  }
}

// The cache folder made private to this account (mode 0700), or the reason it cannot be: a
// folder others may write lets them plant entries and links.
std::optional<std::string> make_private(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  if (ec) return fmt::format("cannot make {}: {}", p.parent_path().string(), ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fmt::format("cannot make {}: {}", dir, std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fmt::format("cannot read {}: {}", dir, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return dir + " is no folder";
  if (st.st_uid != ::geteuid()) return dir + " belongs to another account";
  // An older cache was made with the usual permissions: ours, so it may be closed.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return fmt::format("cannot make {} private: {}", dir, std::strerror(errno));
  return std::nullopt;
}

void warn_once(const std::string& why, const std::string& what) {
  static std::once_flag once;
  std::call_once(once, [&] {
    koralib::log::warning("%s: %s runs without its cache", why.c_str(), what.c_str());
  });
}

}  // namespace

std::string default_cache_dir() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/tracelens/health";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::string(home) + "/.cache/tracelens/health";
  // Never a shared folder such as /tmp: the account's own home, or no cache.
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir == '/')
    return std::string(pw->pw_dir) + "/.cache/tracelens/health";
  return {};
}

SummaryStore::SummaryStore(std::string cache_dir, bool use_cache, Kind kind)
    : dir_(std::move(cache_dir)), reuse_(use_cache), kind_(std::move(kind)) {
  if (reuse_) {
    std::optional<std::string> why =
        dir_.empty() ? std::optional<std::string>("no home folder for a cache") : make_private(dir_);
    if (!why) {
      remove_stale(dir_, false);
      return;
    }
    warn_once(*why, kind_.what);
    reuse_ = false;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpdir = tmp && *tmp ? tmp : "/tmp";
  remove_stale(tmpdir, true);
  std::string tmpl = tmpdir + "/tracelens-health-XXXXXX";
  if (!::mkdtemp(tmpl.data()))
    throw koralib::IoError(fmt::format("cannot make a folder in {}: {}", tmpl, std::strerror(errno)));
  dir_ = tmpl;
  own_dir_ = true;
}

SummaryStore::~SummaryStore() {
  if (!own_dir_) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void SummaryStore::write(const std::string& fn, const std::string& data) const {
  // Written beside the entry under a fresh name (never through a link there) and renamed over
  // it, which replaces a link by the entry instead of writing where it points.
  std::string tmp = fn.substr(0, fn.rfind('/') + 1) + "." + fn.substr(fn.rfind('/') + 1) + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) throw koralib::IoError(fmt::format("cannot write {}: {}", tmp, std::strerror(errno)));
  koralib::TemporaryFileGuard guard(tmp);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == data.size() && ::close(fd) == 0;
  if (!ok || ::rename(tmp.c_str(), fn.c_str()) != 0) {
    int err = errno;
    if (done != data.size()) ::close(fd);
    ::unlink(tmp.c_str());
    throw koralib::IoError(fmt::format("cannot write {}: {}", fn, std::strerror(err)));
  }
}

Summarised SummaryStore::summarise(const std::string& fn, std::atomic<uint64_t>& bytes,
                                   const std::atomic<bool>* cancel) const {
  Summarised out;
  out.fn = fn;
  std::string identity = cache_key(fn);
  std::string key = identity + kind_.key_suffix;
  out.key = key;
  out.cache_file = cache_file(dir_, key);
  if (reuse_) {
    // The time of its first record is all that is needed now: its signals are passed over.
    if (auto s = decode(read_whole(out.cache_file), key, [](std::string_view) { return false; })) {
      out.first_t = s->first_t;
      return out;
    }
  }
  Summary s = make(fn, identity, bytes, cancel);
  out.first_t = s.first_t;
  out.read = true;
  keep(out, s);
  return out;
}

Summary SummaryStore::make(const std::string& fn, const std::string& identity,
                           std::atomic<uint64_t>& bytes, const std::atomic<bool>* cancel) const {
  if (kind_.summarise) return kind_.summarise(fn, identity, bytes, cancel);
  return health::summarise(fn, bytes, cancel);
}

void SummaryStore::put(const std::string& fn, const std::string& identity, const Summary& s) const {
  if (!reuse_) return;
  Summarised where;
  where.fn = fn;
  where.key = identity + kind_.key_suffix;
  where.cache_file = cache_file(dir_, where.key);
  keep(where, s);
}

void SummaryStore::keep(const Summarised& where, const Summary& s) const {
  // The cache is only a help: an entry that cannot be written is read again next time.
  try {
    write(where.cache_file, encode(s, where.key));
  } catch (const koralib::KoraError&) {
    if (!reuse_) throw;
  }
}

Summary SummaryStore::load(const Summarised& s,
                           const std::function<bool(std::string_view)>& wanted) const {
  if (auto got = decode(read_whole(s.cache_file), s.key, wanted)) {
    got->damage.fn = s.fn;
    return *got;
  }
  // Gone, damaged or changed since it was summarised (another run, a rotation): read it
  // again, and mend the entry while the file is the one it was.
  std::atomic<uint64_t> bytes{0};
  std::string identity = cache_key(s.fn);
  Summary again = make(s.fn, identity, bytes, nullptr);
  if (reuse_ && identity + kind_.key_suffix == s.key) keep(s, again);
  if (wanted)
    std::erase_if(again.signals, [&](const SignalEvents& e) { return !wanted(e.name); });
  return again;
}

}  // namespace tracelens::health
