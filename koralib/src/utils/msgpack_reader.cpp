// MessagePack-stream reader: msgpack-cxx's streaming parser, fed in chunks, with a visitor that
// builds the library's values directly. Nothing is allocated from a length in the data before
// the data itself has arrived (the stock object visitor reserves whole arrays from their
// headers), so a lying header cannot blow up memory.
#include <fmt/format.h>
#include <simdjson.h>

#include <msgpack.hpp>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "koralib/utils/streams.h"

namespace koralib::utils {

namespace {

constexpr size_t CHUNK = 64 << 10;
// The bytes of one object: more is no record (records are a few hundred bytes, a header a
// few kilobytes). A str or bin header announcing more is refused instead of buffering the
// rest of the file, and so is an array or map that goes on and on: every element becomes a
// value of its own, so a few kilobytes of XZ unpacking to an array of millions of nils would
// otherwise take gigabytes.
constexpr size_t MAX_OBJECT = 1 << 20;
// Deeper nesting is no record; the limit also keeps destruction of a value off the deep end.
constexpr size_t MAX_DEPTH = 64;

struct NoHook {
  void operator()(char*) const {}
};

class Decoder : public msgpack::v2::parser<Decoder, NoHook> {
  using Parser = msgpack::v2::parser<Decoder, NoHook>;

 public:
  Decoder() : Parser(hook_, CHUNK) {}
  Decoder& visitor() { return *this; }
  bool referenced() const { return false; }
  void set_referenced(bool) {}

  // Where the next complete object goes; the map found there is recycled.
  void target(Value* root) {
    root_ = root;
    stack_.clear();
    started_ = false;
  }
  bool started() const { return started_; }

  // Visitor callbacks: failures are thrown as Problem and dressed with file and offset by
  // the reader.
  struct Problem {
    std::string what;
  };

  bool visit_nil() { return put(None{}); }
  bool visit_boolean(bool v) { return put(v); }
  bool visit_positive_integer(uint64_t v) {
    // Beyond the 64-bit signed integers: the nearest float rather than a wrapped integer.
    if (v > static_cast<uint64_t>(INT64_MAX)) return put(static_cast<double>(v));
    return put(static_cast<int64_t>(v));
  }
  bool visit_negative_integer(int64_t v) { return put(v); }
  bool visit_float32(float v) { return put(static_cast<double>(v)); }
  bool visit_float64(double v) { return put(v); }
  bool visit_str(const char* v, uint32_t size) {
    if (!ascii(v, size) && !simdjson::validate_utf8(v, size)) throw Problem{"text is not valid UTF-8"};
    if (in_key()) {
      Frame& f = stack_.back();
      if (f.reuse) {
        Map& m = *f.v->map_if();
        if (f.i < m.size() && (m.begin() + static_cast<ptrdiff_t>(f.i))->first == std::string_view(v, size))
          return true;
        m.truncate(f.i);
        f.reuse = false;
      }
      f.key.assign(v, size);
      return true;
    }
    slot().set_text(std::string_view(v, size));
    return true;
  }
  // Raw bytes have no kind of their own among the record values; they are kept as text.
  bool visit_bin(const char* v, uint32_t size) {
    if (in_key()) throw Problem{"map key is not text"};
    slot().variant().emplace<std::string>(v, size);
    return true;
  }
  bool visit_ext(const char*, uint32_t) { throw Problem{"extension types are not record values"}; }

  bool start_array(uint32_t n) {
    Value& v = open_slot();
    auto& l = v.variant().emplace<List>();
    l.reserve(std::min<uint32_t>(n, 64));
    stack_.push_back({&v, false, false, {}, false, 0, {}});
    return true;
  }
  bool start_array_item() { return true; }
  bool end_array_item() { return true; }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool start_map(uint32_t n) {
    Value& v = open_slot();
    Map* m = v.map_if();
    // The consumer's map of the previous record is refilled in place (keys repeat in order).
    bool reuse = m && stack_.empty();
    if (!reuse) m = &v.variant().emplace<Map>();
    m->reserve(std::min<uint32_t>(n, 64));
    stack_.push_back({&v, true, false, {}, reuse, 0, MapFiller(*m)});
    return true;
  }
  bool start_map_key() {
    stack_.back().in_key = true;
    return true;
  }
  bool end_map_key() {
    stack_.back().in_key = false;
    return true;
  }
  bool start_map_value() { return true; }
  bool end_map_value() { return true; }
  bool end_map() {
    Frame& f = stack_.back();
    if (f.reuse) f.v->map_if()->truncate(f.i);
    stack_.pop_back();
    return true;
  }
  void parse_error(size_t, size_t) { throw Problem{"invalid MessagePack data"}; }
  void insufficient_bytes(size_t, size_t) { throw Problem{"MessagePack data ends inside an object"}; }

 private:
  struct Frame {
    Value* v;
    bool is_map;
    bool in_key;
    std::string key;
    bool reuse;  // entries [0, i) rewritten in place so far
    size_t i;
    std::optional<MapFiller> filler;  // maps only
  };

  bool in_key() const { return !stack_.empty() && stack_.back().in_key; }

  // Record texts are short and plain: a byte loop beats dispatching into the SIMD validator.
  static bool ascii(const char* v, uint32_t size) {
    unsigned char acc = 0;
    for (uint32_t i = 0; i < size; ++i) acc |= static_cast<unsigned char>(v[i]);
    return acc < 0x80;
  }

  Value& slot() {
    started_ = true;
    if (stack_.empty()) return *root_;
    Frame& f = stack_.back();
    if (f.is_map) {
      if (f.reuse) return (f.v->map_if()->begin() + static_cast<ptrdiff_t>(f.i++))->second;
      return f.filler->slot(f.key);
    }
    return std::get<List>(f.v->variant()).emplace_back();
  }
  Value& open_slot() {
    if (in_key()) throw Problem{"map key is not text"};
    if (stack_.size() >= MAX_DEPTH) throw Problem{fmt::format("nested deeper than {}", MAX_DEPTH)};
    return slot();
  }
  template <class T>
  bool put(T v) {
    if (in_key()) throw Problem{"map key is not text"};
    slot().variant() = v;  // assigned in place over a value of the same kind
    return true;
  }

  NoHook hook_;
  Value* root_ = nullptr;
  std::vector<Frame> stack_;
  bool started_ = false;
};

class MsgpackStream : public Stream<Value> {
 public:
  MsgpackStream(std::string name, Opener open) : name_(std::move(name)), open_(std::move(open)) {}
  explicit MsgpackStream(ByteSourcePtr src)
      : name_(src->name()), src_(guard_zero_tail(std::move(src))) {}

  bool next(Value& out) override {
    if (done_) return false;
    try {
      if (!dec_) {
        if (!src_) src_ = guard_zero_tail(open_());
        dec_ = std::make_unique<Decoder>();
      }
      return step(out);
    } catch (const Decoder::Problem& p) {
      finish();
      damaged(p.what);
    } catch (const msgpack::unpack_error& e) {
      finish();
      damaged(std::string("invalid MessagePack data: ") + e.what());
    } catch (...) {
      finish();
      throw;
    }
  }
  std::string where() const override { return fmt::format("{}: byte offset {}", name_, last_start_); }
  std::optional<uint64_t> item_offset() const override { return last_start_; }

 private:
  // The damage begins with the object being decoded: every object before it was read whole.
  // Where the data itself failed (XZ, a ZIP member), that failure is the cause.
  [[noreturn]] void damaged(const std::string& what) {
    if (zero_tail_) {
      const std::string& cause = src_failure_->cause();
      throw DamageError(fmt::format("{}: byte offset {}: {}", name_, obj_start_, cause), obj_start_,
                        std::nullopt, cause);
    }
    if (src_failure_)
      throw DamageError(src_failure_->what(), obj_start_, std::nullopt, src_failure_->cause(),
                        src_failure_->offset());
    throw DamageError(fmt::format("{}: byte offset {}: {}", name_, obj_start_, what), obj_start_,
                      std::nullopt, what);
  }

  bool step(Value& out) {
    dec_->target(&out);
    for (;;) {
      if (dec_->next()) {
        // A recording holds records: anything else (the zeros that a power cut leaves decode as
        // numbers) is damage where it starts.
        if (!out.is_map())
          throw Decoder::Problem{
              fmt::format("an object that is no record: {}", to_json(out).substr(0, 100))};
        last_start_ = obj_start_;
        obj_start_ = dec_->parsed_size();
        return true;
      }
      if (eof_) {
        if (completed_by_zeros(out)) return true;
        // A recording cut off while it was written ends inside an object: that is reported,
        // not hidden, since the last record the consumer saw may not be the last one stored.
        if (dec_->started() || dec_->nonparsed_size() > 0 || src_failure_)
          throw Decoder::Problem{fmt::format("MessagePack data ends inside an object ({} bytes follow)",
                                             dec_->parsed_size() + dec_->nonparsed_size() - obj_start_)};
        finish();
        return false;
      }
      // Parsing goes as far as the bytes allow, so what the object has taken so far is all
      // that was parsed since it started plus what waits in the buffer.
      if (dec_->parsed_size() + dec_->nonparsed_size() - obj_start_ > MAX_OBJECT)
        throw Decoder::Problem{fmt::format("object larger than {} bytes", MAX_OBJECT)};
      dec_->reserve_buffer(CHUNK);
      size_t k = 0;
      try {
        k = src_->read(dec_->buffer(), dec_->buffer_capacity());
      } catch (const ZeroTailError& e) {
        src_failure_ = e;
        zero_tail_ = true;
        if (e.own()) own_zeros_ = e.count();
      } catch (const CorruptDataError& e) {
        src_failure_ = e;  // the objects decoded before stand
      }
      if (k == 0) eof_ = true;
      dec_->buffer_consumed(k);
    }
  }

  // A record may end in zero bytes (a float of few digits, an integer 0), so an object that
  // the data's zero tail completes to the byte, ending there, is the record as written; zeros
  // that reach past it are damage from where they begin, this object included.
  bool completed_by_zeros(Value& out) {
    if (!own_zeros_ || !(dec_->started() || dec_->nonparsed_size() > 0)) return false;
    uint64_t n = std::exchange(own_zeros_, 0);
    if (dec_->parsed_size() + dec_->nonparsed_size() - obj_start_ + n > MAX_OBJECT) return false;
    dec_->reserve_buffer(static_cast<size_t>(n));
    std::memset(dec_->buffer(), 0, static_cast<size_t>(n));
    dec_->buffer_consumed(static_cast<size_t>(n));
    if (!dec_->next() || dec_->nonparsed_size() > 0 || !out.is_map()) return false;
    src_failure_.reset();
    zero_tail_ = false;
    last_start_ = obj_start_;
    obj_start_ = dec_->parsed_size();
    return true;
  }

  void finish() {
    done_ = true;
    src_.reset();
    dec_.reset();
  }

  std::string name_;
  Opener open_;
  ByteSourcePtr src_;
  std::unique_ptr<Decoder> dec_;
  size_t obj_start_ = 0;   // where the object being decoded starts
  size_t last_start_ = 0;  // where the object handed out last started
  std::optional<CorruptDataError> src_failure_;
  bool zero_tail_ = false;  // the failure is the data's zero tail
  uint64_t own_zeros_ = 0;  // its zeros, when they are the data's own, held back from the decoder
  bool eof_ = false, done_ = false;
};

}  // namespace

Reading read_msgpacks_raw(ByteSourcePtr f) { return std::make_unique<MsgpackStream>(std::move(f)); }

Reading read_msgpacks_opened(std::string name, Opener open) {
  return std::make_unique<MsgpackStream>(std::move(name), std::move(open));
}

Reading read_msgpacks(const std::string& fn) {
  return std::make_unique<MsgpackStream>(fn, [fn] { return open_file(fn); });
}

Reading read_msgpacks_xz(const std::string& fn) {
  return std::make_unique<MsgpackStream>(fn, [fn] { return open_xz(open_file(fn)); });
}

void append_msgpack(std::string& out, const Value& v) {
  struct Buf {
    std::string& s;
    void write(const char* p, size_t n) { s.append(p, n); }
  } buf{out};
  msgpack::packer<Buf> pk(buf);
  std::function<void(const Value&)> pack = [&](const Value& x) {
    switch (x.kind()) {
      case Value::Kind::None: pk.pack_nil(); break;
      case Value::Kind::Bool: x.as_bool() ? pk.pack_true() : pk.pack_false(); break;
      case Value::Kind::Int: pk.pack_int64(x.as_int()); break;
      case Value::Kind::Float: {
        // Always float64: the packer would turn integral doubles into integers, and 1.0 must
        // stay a float.
        double d = x.as_float();
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        char b[9] = {static_cast<char>(0xcb)};
        for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
        out.append(b, 9);
        break;
      }
      case Value::Kind::Text: pk.pack_str(static_cast<uint32_t>(x.as_text().size()));
        pk.pack_str_body(x.as_text().data(), static_cast<uint32_t>(x.as_text().size()));
        break;
      case Value::Kind::List:
        pk.pack_array(static_cast<uint32_t>(x.as_list().size()));
        for (const auto& e : x.as_list()) pack(e);
        break;
      case Value::Kind::Map:
        pk.pack_map(static_cast<uint32_t>(x.as_map().size()));
        for (const auto& [k, e] : x.as_map()) {
          pk.pack_str(static_cast<uint32_t>(k.size()));
          pk.pack_str_body(k.data(), static_cast<uint32_t>(k.size()));
          pack(e);
        }
        break;
      // A gap marker has no fields: an empty map, as in the JSON line form.
      case Value::Kind::Gap: pk.pack_map(0); break;
    }
  };
  pack(v);
}

}  // namespace koralib::utils
