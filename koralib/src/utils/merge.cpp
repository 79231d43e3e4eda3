// Merging record sequences by time, and flattening nested lists.
#include "koralib/utils/merge.h"

#include "koralib/utils/streams.h"

namespace koralib::utils {

namespace {

class MergeByT : public Stream<Value> {
 public:
  explicit MergeByT(std::vector<Reading> inputs)
      : inputs_(std::move(inputs)), heads_(inputs_.size()) {}

  bool next(Value& out) override {
    if (!started_) {
      started_ = true;
      for (size_t i = 0; i < inputs_.size(); ++i) pull(i);
    } else if (taken_ != NONE) {
      // Only now, when the consumer asks again, does that input read its next record.
      pull(taken_);
      taken_ = NONE;
    }
    size_t best = NONE;
    for (size_t i = 0; i < heads_.size(); ++i)
      if (inputs_[i] && (best == NONE || heads_[i].t < heads_[best].t)) best = i;
    if (best == NONE) return false;
    // The consumer's old item goes back to the input, whose reader refills it in place.
    std::swap(out, heads_[best].rec);
    taken_ = best;
    last_ = best;
    return true;
  }

  std::string where() const override {
    return last_ != NONE && inputs_[last_] ? inputs_[last_]->where() : std::string();
  }

 private:
  static constexpr size_t NONE = static_cast<size_t>(-1);
  struct Head {
    Value rec;
    double t = 0;
  };

  void pull(size_t i) {
    Reading& in = inputs_[i];
    if (!in) return;
    if (!in->next(heads_[i].rec)) {
      in.reset();  // exhausted: the input drops out and its file is closed
      return;
    }
    const Value* t = heads_[i].rec.get("t");
    if (t && !is_numeric(*t)) throw bad_field(*in, heads_[i].rec, "t", Value::Kind::Float);
    heads_[i].t = t ? t->as_number() : 0;
  }

  std::vector<Reading> inputs_;
  std::vector<Head> heads_;
  bool started_ = false;
  size_t taken_ = NONE, last_ = NONE;
};

class Flatten : public Stream<Value> {
 public:
  explicit Flatten(Reading ds) : ds_(std::move(ds)) {}

  bool next(Value& out) override {
    for (;;) {
      if (!stack_.empty()) {
        auto& top = stack_.back();
        if (top.second == top.first.size()) {
          stack_.pop_back();
          continue;
        }
        Value item = std::move(top.first[top.second++]);
        if (item.is_list()) {
          stack_.emplace_back(std::move(item.as_list()), 0);
          continue;
        }
        out = std::move(item);
        return true;
      }
      if (!ds_->next(out)) return false;
      if (!out.is_list()) return true;
      stack_.emplace_back(std::move(out.as_list()), 0);
    }
  }

  std::string where() const override { return ds_->where(); }

 private:
  Reading ds_;
  // The lists being walked, outermost first, with the position in each.
  std::vector<std::pair<List, size_t>> stack_;
};

}  // namespace

Reading merge_iterables_by_t(std::vector<Reading> inputs) {
  return std::make_unique<MergeByT>(std::move(inputs));
}

Reading flatten(Reading l) { return std::make_unique<Flatten>(std::move(l)); }

Reading flatten(List l) { return flatten(std::make_unique<VectorStream<Value>>(std::move(l))); }

}  // namespace koralib::utils
