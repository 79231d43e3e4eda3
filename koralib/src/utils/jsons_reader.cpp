// JSON-lines reader: one record per line, garbage around the braces dropped and marked by
// gap markers. Lines are cut out of a reused chunk buffer and parsed in place by simdjson.
#include <fmt/format.h>
#include <simdjson.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <functional>
#include <vector>

#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "koralib/core/unicode.h"
#include "koralib/utils/streams.h"

namespace koralib::utils {

namespace {

constexpr size_t CHUNK = 256 << 10;
// A line longer than this is no recording line (records are a few hundred bytes, a header
// a few kilobytes). Refusing it keeps memory bounded on a file without line ends, and on a
// few kilobytes of XZ that unpack to one line of millions of values: each costs a value and
// a parser slot, so 1 MiB of line stays below about 50 MiB of memory.
constexpr size_t MAX_LINE = 1 << 20;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\n' || c == '\r' ||
         (c >= 0x1c && c <= 0x1f);
}

// White space around a line: ASCII blanks inline (nearly every line starts with "{" and
// ends with "}", so this is one test each); a byte outside ASCII asks Unicode, for the
// no-break and ideographic spaces that editors leave.
const char* skip_leading_space(const char* a, const char* b) {
  while (a < b) {
    if (is_blank(*a)) {
      ++a;
      continue;
    }
    if (static_cast<unsigned char>(*a) < 0x80) break;
    size_t n = leading_space(std::string_view(a, static_cast<size_t>(b - a)));
    if (n == 0) break;
    a += n;
  }
  return a;
}

const char* skip_trailing_space(const char* a, const char* b) {
  while (b > a) {
    if (is_blank(b[-1])) {
      --b;
      continue;
    }
    if (static_cast<unsigned char>(b[-1]) < 0x80) break;
    size_t n = trailing_space(std::string_view(a, static_cast<size_t>(b - a)));
    if (n == 0) break;
    b -= n;
  }
  return b;
}

void convert(simdjson::dom::element el, Value& dst);

void fill_map(simdjson::dom::object obj, Map& m) {
  MapFiller filler(m);
  for (auto field : obj) convert(field.value, filler.slot(field.key));
}

bool key_before(const Map& m, size_t n, std::string_view key) {
  for (size_t j = 0; j < n; ++j)
    if ((m.begin() + static_cast<ptrdiff_t>(j))->first == key) return true;
  return false;
}

// Fills the consumer's map of the previous record. Records of a recording repeat their keys in
// the same order, so matching entries are overwritten in place and no key is rebuilt; where
// records of another type interleave, a short map's entries take the new keys in place too.
void refill_map(simdjson::dom::object obj, Map& m) {
  constexpr size_t IN_PLACE = 16;  // beyond it, MapFiller's index keeps repeated keys linear
  size_t i = 0;
  bool rekeyed = false;  // once a key is rewritten, a later one may repeat it
  auto it = obj.begin();
  const auto end = obj.end();
  for (; it != end; ++it) {
    auto field = *it;
    if (i >= m.size() || i >= IN_PLACE) break;
    auto& e = *(m.begin() + static_cast<ptrdiff_t>(i));
    if (rekeyed || e.first != field.key) {
      if (key_before(m, i, field.key)) break;  // a repeated key: its first place holds
      if (e.first != field.key) e.first.assign(field.key);
      rekeyed = true;
    }
    convert(field.value, e.second);
    ++i;
  }
  m.truncate(i);
  if (it == end) return;
  MapFiller filler(m);
  for (; it != end; ++it) {
    auto field = *it;
    convert(field.value, filler.slot(field.key));
  }
}

void convert(simdjson::dom::element el, Value& dst) {
  using simdjson::dom::element_type;
  auto& var = dst.variant();
  switch (el.type()) {
    case element_type::OBJECT: {
      simdjson::dom::object obj = el.get_object().value_unsafe();  // no range-for over a temporary
      fill_map(obj, var.emplace<Map>());
      break;
    }
    case element_type::ARRAY: {
      auto& l = var.emplace<List>();
      simdjson::dom::array arr = el.get_array().value_unsafe();
      for (auto e : arr) convert(e, l.emplace_back());
      break;
    }
    // Assigned, not emplaced: a value of the same kind is overwritten in place.
    case element_type::STRING: dst.set_text(el.get_string().value_unsafe()); break;
    case element_type::INT64: var = el.get_int64().value_unsafe(); break;
    // Beyond the 64-bit integers: kept as the nearest float rather than wrapped.
    case element_type::UINT64: var = static_cast<double>(el.get_uint64().value_unsafe()); break;
    case element_type::DOUBLE: var = el.get_double().value_unsafe(); break;
    case element_type::BOOL: var.emplace<bool>(el.get_bool().value_unsafe()); break;
    case element_type::NULL_VALUE: var.emplace<None>(); break;
  }
}


class JsonLines : public Stream<Value> {
 public:
  JsonLines(std::string name, Opener open) : name_(std::move(name)), open_(std::move(open)) {}
  explicit JsonLines(ByteSourcePtr src)
      : name_(src->name()), src_(guard_zero_tail(std::move(src))) {}

  bool next(Value& out) override {
    if (done_) return false;
    try {
      if (!started_) {
        started_ = true;
        if (!src_) src_ = guard_zero_tail(open_());
        buf_.resize(CHUNK + simdjson::SIMDJSON_PADDING);
      }
      return step(out);
    } catch (...) {
      finish();
      throw;
    }
  }
  // A record and the gap markers around it come from the line read last.
  std::string where() const override { return fmt::format("{}: line {}", name_, lineno_); }
  std::optional<uint64_t> item_offset() const override { return line_start_; }
  std::optional<uint64_t> item_line() const override { return lineno_; }

 private:
  bool step(Value& out) {
    if (pending_parse_) {
      pending_parse_ = false;
      parse(out);
      return true;
    }
    if (pending_gap_after_) {
      pending_gap_after_ = false;
      out = Gap{};
      return true;
    }
    const char *a, *b;
    for (;;) {
      if (!next_line(a, b)) {
        // The data ended early: every line up to there was read whole.
        if (src_failure_) {
          ++lineno_;
          line_start_ = base_ + end_;
          fail(src_failure_->cause());
        }
        finish();
        return false;
      }
      a = skip_leading_space(a, b);
      b = skip_trailing_space(a, b);
      if (a == b) continue;
      break;
    }
    const char* open = static_cast<const char*>(std::memchr(a, '{', static_cast<size_t>(b - a)));
    bool before = *a != '{';
    const char* j0 = open ? open : b;
    const char* j1 = j0;
    bool after = false;
    if (j0 < b) {
      j1 = b;
      if (b[-1] != '}') {
        after = true;
        while (j1 > j0 && j1[-1] != '}') --j1;
        if (j1 == j0) j1 = j0 = b;  // no "}" left: nothing to parse
      }
    } else {
      after = false;
    }
    // Dropped text is still part of the file, which has to be UTF-8 as a whole.
    if ((before && !simdjson::validate_utf8(a, static_cast<size_t>(j0 - a))) ||
        (b > j1 && !simdjson::validate_utf8(j1, static_cast<size_t>(b - j1))))
      fail("invalid UTF-8");
    json_begin_ = j0;
    json_end_ = j1;
    gap_after_ = after;
    if (before) {
      pending_parse_ = true;
      out = Gap{};
      return true;
    }
    parse(out);
    return true;
  }

  void parse(Value& out) {
    if (json_begin_ == json_end_) fail("invalid JSON: no object on the line");
    simdjson::dom::element el;
    auto err = parser_.parse(json_begin_, static_cast<size_t>(json_end_ - json_begin_), false).get(el);
    if (err) {
      if (!parse_json_words(json_begin_, json_end_, out))
        fail(std::string("invalid JSON: ") + simdjson::error_message(err));
      pending_gap_after_ = gap_after_;
      if (fields_) fields_of(out);
      return;
    }
    pending_gap_after_ = gap_after_;
    if (fields_) {
      take_fields(el.get_object().value_unsafe());
      if (out.is_gap()) out = Value();  // a record, not a marker, as far as the caller can tell
      return;
    }
    // The text runs from "{" to "}", so a successful parse is an object. The caller's map is
    // recycled: its entry array keeps its capacity from record to record.
    Map* m = out.map_if();
    if (!m) m = &out.variant().emplace<Map>();
    refill_map(el.get_object().value_unsafe(), *m);
    pending_gap_after_ = gap_after_;
  }

  // The damage begins with the line being read: every line before it was read whole. Where the
  // data itself failed (XZ, a ZIP member), that failure is the cause: the line is only cut.
  // The scan's fields of a parsed object; a repeated key counts with its last value, as in a
  // record built from the line.
  void take_fields(simdjson::dom::object obj) {
    *fields_ = RecordFields{};
    bool odd_value = false;  // a value that is no number: judged on the record built
    for (auto field : obj) {
      std::string_view key = field.key;
      if (key.size() > 4) continue;
      if (key == "v" || key == "avg") {
        auto type = field.value.type();
        odd_value = odd_value || !(type == simdjson::dom::element_type::INT64 ||
                                   type == simdjson::dom::element_type::UINT64 ||
                                   type == simdjson::dom::element_type::DOUBLE ||
                                   type == simdjson::dom::element_type::BOOL);
      }
      auto number = [&]() -> std::optional<double> {
        switch (field.value.type()) {
          case simdjson::dom::element_type::INT64: return static_cast<double>(field.value.get_int64().value_unsafe());
          case simdjson::dom::element_type::UINT64: return static_cast<double>(field.value.get_uint64().value_unsafe());
          case simdjson::dom::element_type::DOUBLE: return field.value.get_double().value_unsafe();
          case simdjson::dom::element_type::BOOL: return field.value.get_bool().value_unsafe() ? 1.0 : 0.0;
          default: return std::nullopt;
        }
      };
      auto text = [&]() -> std::string_view {
        return field.value.is_string() ? field.value.get_string().value_unsafe() : std::string_view();
      };
      if (key == "type") fields_->type = text();
      else if (key == "k") fields_->k = text();
      else if (key == "t") fields_->t = number();
      else if (key == "v") fields_->v = number();
      else if (key == "avg") fields_->avg = number();
    }
    value_problem_.reset();
    if (odd_value) {
      fill_map(obj, slow_.variant().emplace<Map>());
      value_problem_ = value_not_a_number(slow_);
    }
  }
  // The same of a record built the slow way (a line of NaN or Infinity words).
  void fields_of(const Value& rec) {
    slow_ = rec;
    *fields_ = RecordFields{};
    auto number = [](const Value* v) -> std::optional<double> {
      if (!v || !(v->is_number() || v->is_bool())) return std::nullopt;
      return v->as_number();
    };
    if (const Value* v = slow_.get("type"); v && v->is_text()) fields_->type = v->as_text();
    if (const Value* v = slow_.get("k"); v && v->is_text()) fields_->k = v->as_text();
    fields_->t = number(slow_.get("t"));
    fields_->v = number(slow_.get("v"));
    fields_->avg = number(slow_.get("avg"));
    value_problem_ = value_not_a_number(slow_);
  }

 public:
  // Hands each record's fields to *f instead of building the record.
  void scan_into(RecordFields* f) { fields_ = f; }
  // Of the record scanned last: why its value cannot be loaded, if it cannot.
  const std::optional<std::string>& value_problem() const { return value_problem_; }
  // The record scanned last is damage: the file ends before it.
  [[noreturn]] void record_damaged(const std::string& what) {
    finish();
    throw DamageError(fmt::format("{}: line {}: {}", name_, lineno_, what), line_start_, lineno_,
                      what);
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    if (zero_tail_) {
      const std::string& cause = src_failure_->cause();
      throw DamageError(fmt::format("{}: line {}: {}", name_, lineno_, cause), line_start_, lineno_,
                        cause);
    }
    if (src_failure_)
      throw DamageError(src_failure_->what(), line_start_, lineno_, src_failure_->cause(),
                        src_failure_->offset());
    throw DamageError(fmt::format("{}: line {}: {}", name_, lineno_, what), line_start_, lineno_,
                      what);
  }

  // The next line without its end (LF, CR LF or a lone CR) as [a, b) inside buf_.
  bool next_line(const char*& a, const char*& b) {
    for (;;) {
      char* p = buf_.data() + pos_;
      char* e = buf_.data() + end_;
      if (skip_lf_ && p < e) {
        skip_lf_ = false;
        if (*p == '\n') {
          ++p;
          ++pos_;
        }
      }
      auto* nl = static_cast<char*>(std::memchr(p, '\n', static_cast<size_t>(e - p)));
      char* lim = nl ? nl : e;
      auto* cr = static_cast<char*>(std::memchr(p, '\r', static_cast<size_t>(lim - p)));
      char* term = cr ? cr : nl;
      if (term) {
        line_start_ = base_ + static_cast<uint64_t>(p - buf_.data());
        a = p;
        b = term;
        pos_ = static_cast<size_t>(term + 1 - buf_.data());
        skip_lf_ = term == cr;
        ++lineno_;
        return true;
      }
      if (eof_) {
        if (p == e) return false;
        line_start_ = base_ + static_cast<uint64_t>(p - buf_.data());
        a = p;
        b = e;
        pos_ = end_;
        ++lineno_;
        // A zero tail begins in this line: whatever it holds, its end was never written.
        if (zero_tail_) fail(src_failure_->cause());
        return true;
      }
      fill();
    }
  }

  void fill() {
    size_t keep = end_ - pos_;
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, keep);
      base_ += pos_;
      pos_ = 0;
      end_ = keep;
    }
    size_t cap = buf_.size() - simdjson::SIMDJSON_PADDING;
    if (end_ == cap) {
      if (cap >= MAX_LINE) {
        ++lineno_;
        line_start_ = base_;
        fail(fmt::format("line longer than {} bytes", MAX_LINE));
      }
      cap *= 2;
      buf_.resize(cap + simdjson::SIMDJSON_PADDING);
    }
    size_t k = 0;
    try {
      k = src_->read(buf_.data() + end_, cap - end_);
    } catch (const ZeroTailError& e) {
      src_failure_ = e;
      zero_tail_ = true;
    } catch (const CorruptDataError& e) {
      // What was decoded before stands; the lines in it are still read, each parsed whole.
      src_failure_ = e;
    }
    if (k == 0) eof_ = true;
    end_ += k;
  }

  void finish() {
    done_ = true;
    src_.reset();
    buf_.clear();
    buf_.shrink_to_fit();
  }

  std::string name_;
  Opener open_;
  ByteSourcePtr src_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  uint64_t base_ = 0;        // where buf_ begins in the data
  uint64_t line_start_ = 0;  // where the line read last begins
  std::optional<CorruptDataError> src_failure_;
  bool zero_tail_ = false;  // the failure is the data's zero tail
  size_t lineno_ = 0;
  bool started_ = false, done_ = false, eof_ = false, skip_lf_ = false;
  bool pending_parse_ = false, pending_gap_after_ = false, gap_after_ = false;
  const char* json_begin_ = nullptr;
  const char* json_end_ = nullptr;
  simdjson::dom::parser parser_;
  RecordFields* fields_ = nullptr;
  Value slow_;
  std::optional<std::string> value_problem_;
};

class ScanJsons : public Stream<RecordFields> {
 public:
  ScanJsons(std::string name, Opener open) : lines_(std::move(name), std::move(open)) {
    lines_.scan_into(&fields_);
  }
  bool next(RecordFields& out) override {
    while (lines_.next(item_)) {
      if (item_.is_gap()) continue;
      // As a load judges a record: a value that is no number is damage.
      if (lines_.value_problem()) lines_.record_damaged(*lines_.value_problem());
      out = fields_;
      return true;
    }
    return false;
  }
  std::string where() const override { return lines_.where(); }
  std::optional<uint64_t> item_offset() const override { return lines_.item_offset(); }
  std::optional<uint64_t> item_line() const override { return lines_.item_line(); }

 private:
  JsonLines lines_;
  RecordFields fields_;
  Value item_;
};

}  // namespace

Reading read_jsons_raw(ByteSourcePtr f) { return std::make_unique<JsonLines>(std::move(f)); }

Reading read_jsons_opened(std::string name, Opener open) {
  return std::make_unique<JsonLines>(std::move(name), std::move(open));
}

StreamPtr<RecordFields> scan_jsons_opened(std::string name, Opener open) {
  return std::make_unique<ScanJsons>(std::move(name), std::move(open));
}

Reading read_jsons(const std::string& fn) {
  return std::make_unique<JsonLines>(fn, [fn] { return open_file(fn); });
}

Reading read_jsons_xz(const std::string& fn) {
  return std::make_unique<JsonLines>(fn, [fn] { return open_xz(open_file(fn)); });
}

}  // namespace koralib::utils
