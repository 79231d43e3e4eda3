// Recordings: cat (as stored or deaggregated), header, merge, frames, convert.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "command.h"
#include "koralib/core/error.h"
#include "koralib/core/read_ahead.h"
#include "koralib/core/replace.h"
#include "koralib/core/text.h"
#include "koralib/signals/deaggregate.h"
#include "koralib/signals/legacy.h"
#include "koralib/signals/read.h"
#include "koralib/utils/merge.h"
#include "koralib/utils/streams.h"

namespace koratool {
namespace {

using koralib::IoError;
using koralib::Map;
using koralib::Reading;
using koralib::Value;

int cmd_cat(const Args& a) {
  auto fns = arg_list(a, "<fn>");
  auto since = opt_time(a, "--since"), till = opt_time(a, "--till");
  koralib::signals::ByteProgress bytes;  // outlives the reading, which counts into it
  Reading ds;
  if (flag(a, "--deaggregated")) {
    ds = koralib::signals::read_deaggregated(fns, since, till);
  } else {
    // Parsing, and each XZ file's decompression, run ahead on threads of their own while this
    // one writes; the items and a failure come as from a plain reading.
    ds = std::make_unique<koralib::ReadAhead<Value>>(
        koralib::signals::read(fns, since, till, &bytes, true));
  }
  Value item;
  while (ds->next(item)) emit(item);
  return 0;
}

int cmd_merge(const Args& a) {
  std::vector<Reading> inputs;
  for (const auto& fn : arg_list(a, "<fn>")) inputs.push_back(koralib::signals::read(fn));
  Reading ds = koralib::utils::merge_iterables_by_t(std::move(inputs));
  Value item;
  while (ds->next(item)) emit(item);
  return 0;
}

int cmd_frames(const Args& a) {
  Reading ds = koralib::signals::to_time_frames(koralib::signals::read(arg_list(a, "<fn>")));
  Value item;
  while (ds->next(item)) emit(item);
  return 0;
}

int cmd_header(const Args& a) {
  auto h = koralib::signals::read_header(arg(a, "<fn>"));
  emit(h ? *h : Value());
  return 0;
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A converted file holds records only: gap markers mark text dropped from the source.
class RecordsOnly : public koralib::Stream<Value> {
 public:
  explicit RecordsOnly(Reading ds) : ds_(std::move(ds)) {}
  bool next(Value& out) override {
    while (ds_->next(out))
      if (!out.is_gap()) return true;
    return false;
  }
  std::string where() const override { return ds_->where(); }

 private:
  Reading ds_;
};

Reading records_of(const std::string& in) {
  return std::make_unique<RecordsOnly>(koralib::signals::read(in));
}

// Buffered writing into a file the caller opened.
class PlainWriter {
 public:
  PlainWriter(int fd, const std::string& name) : fn_(name) {
    int own = ::dup(fd);
    f_ = own < 0 ? nullptr : ::fdopen(own, "wb");
    if (!f_) {
      if (own >= 0) ::close(own);
      throw IoError(fmt::format("cannot open {}: {}", name, std::strerror(errno)));
    }
  }
  ~PlainWriter() {
    if (f_) std::fclose(f_);
  }
  void write(std::string_view s) {
    if (std::fwrite(s.data(), 1, s.size(), f_) != s.size())
      throw IoError(fmt::format("cannot write {}: {}", fn_, std::strerror(errno)));
  }
  void finish() {
    FILE* f = f_;
    f_ = nullptr;
    if (std::fclose(f) != 0) throw IoError(fmt::format("cannot write {}: {}", fn_, std::strerror(errno)));
  }

 private:
  std::string fn_;
  FILE* f_;
};

// Writes every record through `encode` into the writer W, flushing in large pieces.
template <class W, class Encode>
void write_all(W& w, Reading ds, Encode encode) {
  std::string buf;
  Value item;
  while (ds->next(item)) {
    encode(buf, item);
    if (buf.size() >= (1 << 20)) {
      w.write(buf);
      buf.clear();
    }
  }
  w.write(buf);
  w.finish();
}

int64_t whole(const Value& v, const char* field, bool round) {
  if (v.is_int()) return v.as_int();
  double d = v.as_number();
  if (round) d = std::nearbyint(d);
  if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9e18)
    throw koralib::ValueError(fmt::format("{} {} is not a whole number", field, koralib::float_repr(d)));
  return static_cast<int64_t>(d);
}

bool is_value_or_range(const Value& rec, const std::string*& type) {
  const Value* t = rec.get("type");
  type = t ? t->text_if() : nullptr;
  return type && (*type == "value_integer" || *type == "value_float" || *type == "range_integer" ||
                  *type == "range_float");
}

// A field that the legacy form needs, of the kind it needs; a failure names the file, the
// record's line or byte offset, the field and its text.
const Value& needed(const koralib::Stream<Value>& ds, const Value& rec, const char* field,
                    Value::Kind want) {
  const Value* v = rec.get(field);
  if (!v || !(want == Value::Kind::Text ? v->is_text() : koralib::utils::is_numeric(*v)))
    throw koralib::utils::bad_field(ds, rec, field, want);
  return *v;
}

double number(const koralib::Stream<Value>& ds, const Value& rec, const char* field) {
  return needed(ds, rec, field, Value::Kind::Float).as_number();
}

// The signal name of a value or range record; the legacy format has no place for one without.
const std::string& name_of(const koralib::Stream<Value>& ds, const Value& rec) {
  return needed(ds, rec, "k", Value::Kind::Text).as_text();
}

// Legacy target: the variable table comes first, so a first pass collects the names.
void convert_to_dat(const std::string& in, PlainWriter& w) {
  using namespace koralib::signals;
  Map ids;
  {
    Reading ds = records_of(in);
    Value item;
    const std::string* type;
    while (ds->next(item))
      if (is_value_or_range(item, type) && !ids.contains(name_of(*ds, item)))
        ids.push_back(name_of(*ds, item), static_cast<int64_t>(ids.size() + 1));
  }
  w.write(encode_variables(ids));
  std::optional<LocalDateTime> prev;
  Reading ds = records_of(in);
  const koralib::Stream<Value>& src = *ds;
  write_all(w, std::move(ds), [&](std::string& buf, const Value& rec) {
    const std::string* type;
    if (!is_value_or_range(rec, type)) return;  // header, footer and the rest have no layout here
    try {
      int64_t id = ids.at(name_of(src, rec)).as_int();
      LocalDateTime dt = epoch_to_local(number(src, rec, "t"));
      buf += encode_time(dt, prev);
      prev = dt;
      auto num = [&](const char* f) { return number(src, rec, f); };
      auto int_of = [&](const char* f, bool round) {
        return whole(needed(src, rec, f, Value::Kind::Int), f, round);
      };
      if (*type == "value_integer") {
        buf += encode_value(id, int_of("v", false));
      } else if (*type == "value_float") {
        buf += encode_value_float(id, num("v"));
      } else if (*type == "range_integer") {
        // The format stores a whole-number average; a generated one may carry a fraction.
        buf += encode_range(id, int_of("min", false), int_of("avg", true), int_of("max", false));
      } else {
        buf += encode_range_float(id, num("min"), num("avg"), num("max"));
      }
    } catch (const koralib::ValueError& e) {
      // A number the legacy form cannot hold: say which record it is.
      throw koralib::ValueError(fmt::format("{}: {}", src.where(), e.what()));
    }
  });
}

// The target is replaced whole or not at all (see replace_file_with: links followed, owner and
// mode kept, nothing left behind by a failure or an interrupt).
int cmd_convert(const Args& a) {
  const std::string in = arg(a, "<in>"), out = arg(a, "<out>");
  namespace u = koralib::utils;
  bool xz = ends_with(out, ".xz");
  bool jsons = ends_with(out, ".jsons") || ends_with(out, ".jsons.xz");
  bool msgpack = ends_with(out, ".msgpack") || ends_with(out, ".msgpack.xz");
  bool dat = ends_with(out, ".dat");
  if (!jsons && !msgpack && !dat) throw koralib::FormatError(fmt::format("unkown file type {}", out));
  koralib::replace_file_with(out, [&](int fd, const std::string& name) {
    if (dat) {
      PlainWriter w(fd, name);
      convert_to_dat(in, w);
      return;
    }
    auto encode = [jsons](std::string& buf, const Value& rec) {
      if (jsons) u::append_jsons_line(buf, rec);
      else u::append_msgpack(buf, rec);
    };
    if (xz) {
      u::XzFileWriter w(fd, name);
      write_all(w, records_of(in), encode);
    } else {
      PlainWriter w(fd, name);
      write_all(w, records_of(in), encode);
    }
  });
  return 0;
}

std::string kind_of(const std::string& fn) {
  for (const char* k : {".msgpack.xz", ".msgpack", ".jsons.xz", ".jsons", ".dat"})
    if (ends_with(fn, k)) return k + 1;
  return "unknown";
}

// Each recording read to its end: what it holds, and whether and where it is damaged.
int cmd_check(const Args& a) {
  int rc = 0;
  std::vector<std::string> damaged, unread;
  for (const auto& fn : arg_list(a, "<fn>")) {
    Map m;
    m.push_back("fn", fn);
    m.push_back("kind", kind_of(fn));
    koralib::signals::ByteProgress bytes;
    koralib::signals::ReadReport report;
    int64_t records = 0;
    Value first, last;
    std::string error;
    try {
      Reading ds = koralib::signals::read({fn}, std::nullopt, std::nullopt, &bytes, false, &report);
      Value item;
      while (ds->next(item)) {
        if (!item.is_map()) continue;
        ++records;
        const Value* t = item.get("t");
        if (!t || !koralib::utils::is_numeric(*t)) continue;
        if (first.is_none()) first = t->as_number();
        last = t->as_number();
      }
    } catch (const koralib::KoraError& e) {
      error = e.what();
    }
    m.push_back("records", records);
    m.push_back("first", first);
    m.push_back("last", last);
    if (!error.empty()) {
      m.push_back("ok", false);
      m.push_back("error", error);
      unread.push_back(fn);
      rc = 1;
    } else if (!report.damages.empty()) {
      const auto& d = report.damages.front();
      m.push_back("ok", false);
      m.push_back("damage", Map{{"offset", static_cast<int64_t>(d.offset)},
                                {"line", d.line ? Value(static_cast<int64_t>(*d.line)) : Value()},
                                {"message", d.message}});
      damaged.push_back(fn);
      rc = 1;
    } else {
      m.push_back("ok", true);
    }
    emit(m);
  }
  if (rc) {
    // The failure's one line: which files, the objects above say how.
    auto names = [](const std::vector<std::string>& fns) {
      std::string s;
      for (const auto& fn : fns) s += (s.empty() ? "" : ", ") + fn;
      std::replace(s.begin(), s.end(), '\n', ' ');
      return s;
    };
    std::string line;
    if (!damaged.empty()) line = "damaged: " + names(damaged);
    if (!unread.empty())
      line += (line.empty() ? "" : "; ") + std::string("cannot be read: ") + names(unread);
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  return rc;
}

const Register reg_cat("cat", cmd_cat);
const Register reg_header("header", cmd_header);
const Register reg_merge("merge", cmd_merge);
const Register reg_frames("frames", cmd_frames);
const Register reg_convert("convert", cmd_convert);
const Register reg_check("check", cmd_check);

}  // namespace
}  // namespace koratool
