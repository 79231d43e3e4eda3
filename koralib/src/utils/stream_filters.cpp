/*
 * Wraps a record stream in filters that work as the consumer pulls: one cuts it to a time range,
 * the other reports how far reading has come. Both take the time from the record's "t" field, let
 * gap markers through without looking for a time, and pass on the source's position so that errors
 * can name it. The helpers that word those errors, and a check for non-numeric values, are here
 * too.
 */
#include <fmt/format.h>

#include <cmath>

#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "koralib/utils/general.h"
#include "koralib/utils/streams.h"

namespace koralib::utils {

namespace {

// The time of a record handed on by ds; a failure names where the record came from.
double record_t(const Stream<Value>& ds, const Value& rec) {
  const Value* t = rec.get("t");
  // A NaN must not get past this check: it compares false with both bounds in SinceTill and would
  // count as in range.
  if (!t || !is_numeric(*t) || !std::isfinite(t->as_number()))
    throw bad_field(ds, rec, "t", Value::Kind::Float);
  return t->as_number();
}

// Long records are cut in messages: the start tells which one it is.
constexpr size_t SHOWN = 200;

std::string shown(const Value& v) {
  std::string s = to_json(v);
  if (s.size() > SHOWN) {
    s.resize(SHOWN);
    s += "...";
  }
  return s;
}

class SinceTill : public Stream<Value> {
 public:
  SinceTill(Reading ds, std::optional<double> since, std::optional<double> till)
      : ds_(std::move(ds)), since_(since), till_(till) {}
  bool next(Value& out) override {
    if (done_) return false;
    while (ds_->next(out)) {
      // Gaps are passed on even before since, as they are not compared with the bounds.
      if (out.is_gap()) return true;
      double t = record_t(*ds_, out);
      // Both bounds are inclusive: with since 10 and till 20, records at 10 and at 20 are handed
      // on.
      if (since_ && t < *since_) continue;
      // The first record past till ends the stream for good, so the source must be in time order;
      // a later record back inside the range would be lost.
      if (till_ && t > *till_) {
        done_ = true;
        ds_.reset();  // closes the file: the rest is not read
        return false;
      }
      return true;
    }
    done_ = true;
    return false;
  }
  // ds_ is null once till has been passed, so the position methods must check it.
  std::string where() const override { return ds_ ? ds_->where() : std::string(); }
  std::optional<uint64_t> item_offset() const override {
    return ds_ ? ds_->item_offset() : std::nullopt;
  }
  std::optional<uint64_t> item_line() const override {
    return ds_ ? ds_->item_line() : std::nullopt;
  }

 private:
  Reading ds_;
  std::optional<double> since_, till_;
  bool done_ = false;
};

class Progress : public Stream<Value> {
 public:
  Progress(Reading ds, double since, double till, std::function<void(double)> cb, double gran)
      : ds_(std::move(ds)), since_(since), till_(till), cb_(std::move(cb)), gran_(gran) {}
  bool next(Value& out) override {
    if (done_) return false;
    // The end of the source reports 1 whatever the last record's time was, and done_ keeps that
    // from repeating on further calls.
    if (!ds_->next(out)) {
      done_ = true;
      cb_(1);
      return false;
    }
    if (out.is_gap()) return true;
    double p = limit((record_t(*ds_, out) - since_) / (till_ - since_), 0.0, 1.0);
    // Progress is rounded down to a multiple of gran_: since 100, till 200, gran_ 0.25 and a
    // record at 160 give p = 0.6, then trunc(2.4) * 0.25 = 0.5.
    double q = std::trunc(p / gran_) * gran_;
    // The callback runs only when the step changes; has_last_ lets the first record report even a
    // step of 0, which equals the initial last_.
    if (!has_last_ || q != last_) {
      has_last_ = true;
      last_ = q;
      cb_(q);
    }
    return true;
  }
  std::string where() const override { return ds_->where(); }
  std::optional<uint64_t> item_offset() const override { return ds_->item_offset(); }
  std::optional<uint64_t> item_line() const override { return ds_->item_line(); }

 private:
  Reading ds_;
  double since_, till_;
  std::function<void(double)> cb_;
  double gran_;
  bool has_last_ = false;
  double last_ = 0;
  bool done_ = false;
};

}  // namespace

// The error is returned, not thrown, so the caller writes the throw. It must be called while ds
// still stands at rec, since the position comes from ds.where().
FormatError bad_field(const Stream<Value>& ds, const Value& rec, std::string_view field,
                      Value::Kind wanted) {
  std::string at = ds.where();
  if (!at.empty()) at += ": ";
  const Value* v = rec.get(field);
  if (!v) return FormatError(fmt::format("{}field '{}' missing: {}", at, field, shown(rec)));
  // A NaN or infinity gets its own wording, because naming the expected and actual kinds would not
  // explain the refusal.
  if (wanted == Value::Kind::Float && is_numeric(*v) && !std::isfinite(v->as_number()))
    return FormatError(
        fmt::format("{}field '{}': expected a finite number, got {}", at, field, shown(*v)));
  return FormatError(fmt::format("{}field '{}': expected {}, got {}: {}", at, field,
                                 kind_name(wanted), kind_name(v->kind()), shown(*v)));
}

// Returns a description only when the value field is present and not numeric; a missing field, a
// header, a footer or a non-map gives nullopt.
std::optional<std::string> value_not_a_number(const Value& rec) {
  const Map* m = rec.map_if();
  if (!m) return std::nullopt;
  const Value* type = m->find("type");
  const std::string* ts = type ? type->text_if() : nullptr;
  if (ts && (*ts == "header" || *ts == "footer")) return std::nullopt;
  // Range records are judged by "avg", others by "v", including those whose type is missing or not
  // text.
  const char* field = ts && (*ts == "range_integer" || *ts == "range_float") ? "avg" : "v";
  const Value* v = m->find(field);
  if (!v || is_numeric(*v)) return std::nullopt;
  return fmt::format("field '{}' is not a number: {}", field, shown(*v));
}

Reading filter_since_till(Reading ds, std::optional<double> since, std::optional<double> till) {
  // Without bounds the source is handed back unwrapped.
  if (!since && !till) return ds;
  return std::make_unique<SinceTill>(std::move(ds), since, till);
}

Reading progress(Reading ds, double since, double till,
                 std::function<void(double)> progress_callback, double granularity) {
  // Written as a negation so that a NaN bound is refused too; Progress divides by till - since,
  // which must not be zero.
  if (!(till > since))
    throw ValueError(fmt::format("progress needs till > since (since {}, till {})", since, till));
  return std::make_unique<Progress>(std::move(ds), since, till, std::move(progress_callback),
                                    granularity);
}

}  // namespace koralib::utils
