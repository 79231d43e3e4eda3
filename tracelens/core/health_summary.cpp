#include "core/health_summary.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <functional>
#include <filesystem>
#include <unordered_map>

#include "koralib/core/error.h"
#include "koralib/core/replace.h"
#include "koralib/signals/read.h"
#include "koralib/utils/streams.h"

namespace tracelens::health {

namespace {

constexpr char MAGIC[4] = {'T', 'L', 'H', 'S'};
// Raised whenever what a summary holds, or how, changes: older entries are then read again.
// 3: zero tails and values that are no number are damage.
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

std::string hex_key(const std::string& key) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the key, and the version
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  h = (h ^ VERSION) * 1099511628211ull;
  return fmt::format("{:016x}", h);
}

// A cache entry whole; empty when there is none. Thousands are read per run: one read each,
// into a buffer each thread keeps.
std::string_view read_whole(const std::string& fn) {
  thread_local std::vector<char> buf;
  int fd = ::open(fn.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  size_t got = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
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
  auto id = koralib::utils::stored_identity(fn);
  if (!id) {
    // Named but neither a file nor a member: the reading says why.
    koralib::Reading r = koralib::signals::read(fn);
    koralib::Value item;
    r->next(item);
    throw koralib::IoError(fmt::format("cannot read {}", fn));
  }
  return fmt::format("v{}\n{}", VERSION, *id);
}

std::string cache_file(const std::string& dir, const std::string& key) {
  return dir + "/" + hex_key(key) + ".sum";
}

Summary summarise(const std::string& fn, std::atomic<uint64_t>& bytes) {
  Summary s;
  std::atomic<uint64_t> read{0};
  auto scan = koralib::signals::scan_one(fn, &read);
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> index;
  koralib::utils::RecordFields f;
  try {
    while (scan->next(f)) {
      ++s.records;
      if (!f.t || !std::isfinite(*f.t)) continue;
      if (std::isnan(s.first_t)) s.first_t = *f.t;
      s.last_t = *f.t;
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
  return std::move(w.out());
}

std::optional<Summary> decode(std::string_view bytes, const std::string& key,
                              const std::function<bool(std::string_view)>& wanted) {
  if (bytes.size() < 4 || std::memcmp(bytes.data(), MAGIC, 4) != 0) return std::nullopt;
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
  }
}

SummaryStore::SummaryStore(std::string cache_dir, bool use_cache)
    : dir_(std::move(cache_dir)), reuse_(use_cache) {
  if (!use_cache) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tracelens-health-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
      throw koralib::IoError(fmt::format("cannot make a folder in {}: {}", tmpl, std::strerror(errno)));
    dir_ = tmpl;
    own_dir_ = true;
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) throw koralib::IoError(fmt::format("cannot make the cache folder {}: {}", dir_, ec.message()));
}

SummaryStore::~SummaryStore() {
  if (!own_dir_) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Summarised SummaryStore::summarise(const std::string& fn, std::atomic<uint64_t>& bytes) const {
  Summarised out;
  out.fn = fn;
  std::string key = cache_key(fn);
  out.key = key;
  out.cache_file = cache_file(dir_, key);
  if (reuse_) {
    // The time of its first record is all that is needed now: its signals are passed over.
    if (auto s = decode(read_whole(out.cache_file), key, [](std::string_view) { return false; })) {
      out.first_t = s->first_t;
      return out;
    }
  }
  Summary s = health::summarise(fn, bytes);
  out.first_t = s.first_t;
  out.read = true;
  // The cache is only a help: an entry that cannot be written is read again next time.
  std::string data = encode(s, key);
  try {
    koralib::replace_file(out.cache_file, data);
  } catch (const koralib::KoraError&) {
    if (!reuse_) throw;
  }
  return out;
}

Summary SummaryStore::load(const Summarised& s,
                           const std::function<bool(std::string_view)>& wanted) const {
  if (auto got = decode(read_whole(s.cache_file), s.key, wanted)) {
    got->damage.fn = s.fn;
    return *got;
  }
  // Gone or changed since it was summarised (another run, a rotation): read it again.
  std::atomic<uint64_t> bytes{0};
  return health::summarise(s.fn, bytes);
}

}  // namespace tracelens::health
