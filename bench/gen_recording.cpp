// Writes one synthetic recording in every format: rec.jsons, rec.jsons.xz, rec.msgpack,
// rec.msgpack.xz and rec.dat, of a plant with a few hundred signals: digital inputs and
// outputs as change records, analog inputs as aggregated range records, analog outputs as
// float value records, all in time order.
//
//   gen_recording <out_dir> <records> [<seed>]
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "koralib/signals/legacy.h"
#include "koralib/core/text.h"
#include "koralib/utils/streams.h"

using namespace koralib;

namespace {

// A signal's state between records. The main loop reads v and t_prev to fill the next record's
// v_prev and t_prev, then overwrites them; AnalogIn leaves v alone, as a range record has no
// v_prev.
struct Signal {
  std::string k;
  enum Kind { Digital, AnalogIn, AnalogOut } kind;
  // Read for AnalogIn alone, where it chooses range_integer or range_float.
  bool integer = true;
  Value v;  // last value
  // Negative until the signal's first record, which then carries an empty t_prev.
  double t_prev = -1;
};

// Encoded records gather in one buffer per format; each flush sends the same JSON and msgpack
// bytes to the plain file and its xz twin. No destructor flushes or closes the plain files, so
// finish() has to be the last call.
class Out {
 public:
  explicit Out(const std::string& dir)
      : jsons_(dir + "/rec.jsons"), msgpack_(dir + "/rec.msgpack"), dat_(dir + "/rec.dat"),
        jsons_xz_(dir + "/rec.jsons.xz"), msgpack_xz_(dir + "/rec.msgpack.xz") {}
  void record(const Value& rec) {
    utils::append_jsons_line(jb_, rec);
    utils::append_msgpack(mb_, rec);
    flush(false);
  }
  // Only queues: the size check runs in record(), so the caller adds a record's dat bytes first to
  // have both leave in the same flush.
  void dat(const std::string& bytes) { db_ += bytes; }
  void finish() {
    // The remainder must reach the xz writers before they are finished.
    flush(true);
    jsons_xz_.finish();
    msgpack_xz_.finish();
    for (FILE* f : {jsons_.f, msgpack_.f, dat_.f}) std::fclose(f);
  }

 private:
  struct File {
    explicit File(const std::string& fn) : f(std::fopen(fn.c_str(), "wb")) {
      if (!f) throw std::runtime_error("cannot open " + fn);
    }
    FILE* f;
  };
  void flush(bool all) {
    // The JSON buffer alone decides, at 4 MiB; the other two are written out with it, whatever
    // their size.
    if (!all && jb_.size() < (4 << 20)) return;
    std::fwrite(jb_.data(), 1, jb_.size(), jsons_.f);
    std::fwrite(mb_.data(), 1, mb_.size(), msgpack_.f);
    std::fwrite(db_.data(), 1, db_.size(), dat_.f);
    jsons_xz_.write(jb_);
    msgpack_xz_.write(mb_);
    jb_.clear();
    mb_.clear();
    db_.clear();
  }
  File jsons_, msgpack_, dat_;
  utils::XzFileWriter jsons_xz_, msgpack_xz_;
  std::string jb_, mb_, db_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gen_recording <out_dir> <records> [<seed>]\n");
    return 2;
  }
  std::string dir = argv[1];
  long n = std::stol(argv[2]);
  std::mt19937_64 rng(argc > 3 ? std::stoull(argv[3]) : 7);
  std::filesystem::create_directories(dir);

  std::vector<Signal> sigs;
  char buf[32];
  for (int i = 1; i <= 192; ++i) {
    std::snprintf(buf, sizeof buf, "IORSH_DI_%03d", i);
    // Starting from integer 0, a digital signal's first record goes to 1 with v_prev 0.
    sigs.push_back({buf, Signal::Digital, true, 0});
  }
  for (int i = 1; i <= 64; ++i) {
    std::snprintf(buf, sizeof buf, "IORSH_DO_%03d", i);
    sigs.push_back({buf, Signal::Digital, true, 0});
  }
  List aggregated;
  for (int i = 0; i < 32; ++i) {
    std::snprintf(buf, sizeof buf, "IORSH_AI_%02d", i);
    sigs.push_back({buf, Signal::AnalogIn, i % 2 == 0, 0});
    aggregated.push_back(std::string(buf));
  }
  for (int i = 0; i < 16; ++i) {
    std::snprintf(buf, sizeof buf, "IORSH_AO_%02d", i);
    sigs.push_back({buf, Signal::AnalogOut, false, 0.0});
  }

  Out out(dir);
  double t = 1717230000.0;  // a June morning
  out.record(Map{{"type", "header"}, {"t", t}, {"aggregated_keys", aggregated}, {"version", 3}});
  Map ids;
  // Ids are position plus one, 1 to 304 here; the loop derives them again as si + 1, so sigs must
  // keep its order from here on.
  for (size_t i = 0; i < sigs.size(); ++i) ids.push_back(sigs[i].k, static_cast<int64_t>(i + 1));
  out.dat(signals::encode_variables(ids));
  std::optional<signals::LocalDateTime> prev_dt;

  std::uniform_int_distribution<size_t> pick(0, sigs.size() - 1);
  std::exponential_distribution<double> gap(50.0);  // about 50 records a second
  std::normal_distribution<double> noise(0, 40);
  for (long i = 0; i < n; ++i) {
    t += gap(rng);
    // The rounded time is carried on, so rounding never accumulates apart from what was written. A
    // gap under half a microsecond can round away, so neighbouring records may share a time, but
    // time never runs backwards.
    t = std::round(t * 1e6) / 1e6;
    size_t si = pick(rng);
    Signal& s = sigs[si];
    Value t_prev = s.t_prev < 0 ? Value() : Value(s.t_prev);
    Map rec;
    auto dt = signals::epoch_to_local(t);
    std::string time_bytes = signals::encode_time(dt, prev_dt);
    prev_dt = dt;
    out.dat(time_bytes);
    int64_t id = static_cast<int64_t>(si + 1);
    switch (s.kind) {
      case Signal::Digital: {
        int64_t v = s.v.as_int() ? 0 : 1;
        rec = Map{{"type", "value_integer"}, {"k", s.k}, {"v", v}, {"v_prev", s.v}, {"t", t}, {"t_prev", t_prev},
                  {"reason", "change"}};
        out.dat(signals::encode_value(id, v));
        s.v = v;
        break;
      }
      case Signal::AnalogIn: {
        // Swings between 4000 and 12000 about once in 63 minutes (2π × 600 s), each signal one
        // radian ahead of the one before.
        double base = 8000 + 4000 * std::sin(t / 600 + static_cast<double>(si));
        double a = base + noise(rng), b = base + noise(rng);
        double lo = std::min(a, b), hi = std::max(a, b), avg = (a + b) / 2;
        if (s.integer) {
          // Truncation keeps min <= avg <= max: draws of 7990.2 and 8012.7 give 7990, 8001 and
          // 8012.
          auto l = static_cast<int64_t>(lo), h = static_cast<int64_t>(hi), m = static_cast<int64_t>(avg);
          rec = Map{{"type", "range_integer"}, {"k", s.k}, {"min", l}, {"max", h}, {"avg", m}, {"t", t},
                    {"t_prev", t_prev}, {"reason", "timeout"}};
          // The average goes in the middle here, unlike in the record above.
          out.dat(signals::encode_range(id, l, m, h));
        } else {
          lo = std::round(lo * 1000) / 1000, hi = std::round(hi * 1000) / 1000, avg = std::round(avg * 1000) / 1000;
          rec = Map{{"type", "range_float"}, {"k", s.k}, {"min", lo}, {"max", hi}, {"avg", avg}, {"t", t},
                    {"t_prev", t_prev}, {"reason", "timeout"}};
          out.dat(signals::encode_range_float(id, lo, avg, hi));
        }
        break;
      }
      case Signal::AnalogOut: {
        double v = std::round((50 + 50 * std::sin(t / 90 + static_cast<double>(si))) * 100) / 100;
        rec = Map{{"type", "value_float"}, {"k", s.k}, {"v", v}, {"v_prev", s.v}, {"t", t}, {"t_prev", t_prev},
                  {"reason", "change"}};
        out.dat(signals::encode_value_float(id, v));
        s.v = v;
        break;
      }
    }
    // Only now, since rec above needed the earlier time.
    s.t_prev = t;
    out.record(rec);
  }
  // Repeats the last record's time, or the start time when n is 0; rec.dat gets no counterpart.
  out.record(Map{{"type", "footer"}, {"t", t}});
  out.finish();
  std::printf("wrote %ld records (plus header and footer) to %s\n", n, dir.c_str());
  return 0;
}
