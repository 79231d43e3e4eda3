// Record-level reading: the reader chosen by file-name suffix, the time window, lists of files.
#include <fmt/format.h>

#include "koralib/core/error.h"
#include "koralib/signals/legacy.h"
#include "koralib/signals/read.h"
#include "koralib/utils/streams.h"

namespace koralib::signals {

namespace {

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Fails at the first pull, so the files before it in a list are read completely first.
class Failing : public Stream<Value> {
 public:
  explicit Failing(std::string msg) : msg_(std::move(msg)) {}
  bool next(Value&) override {
    if (done_) return false;
    done_ = true;
    throw FormatError(msg_);
  }

 private:
  std::string msg_;
  bool done_ = false;
};

// The reader of one file by its suffix, its bytes counted into *counter when given.
Reading read_one_counted(const std::string& fn, Time since, Time till,
                         std::atomic<uint64_t>* counter) {
  utils::Opener plain = [fn, counter] {
    utils::ByteSourcePtr src = utils::open_file(fn);
    return counter ? utils::count_bytes(std::move(src), counter) : std::move(src);
  };
  utils::Opener xz = [plain] { return utils::open_xz(plain()); };
  auto window = [&](Reading r) { return utils::filter_since_till(std::move(r), since, till); };
  if (ends_with(fn, ".msgpack")) return window(utils::read_msgpacks_opened(fn, plain));
  if (ends_with(fn, ".msgpack.xz")) return window(utils::read_msgpacks_opened(fn, xz));
  if (ends_with(fn, ".jsons.xz")) return window(utils::read_jsons_opened(fn, xz));
  if (ends_with(fn, ".jsons")) return window(utils::read_jsons_opened(fn, plain));
  if (ends_with(fn, ".dat")) return read_legacy_opened(fn, plain, since, till);
  return std::make_unique<Failing>(fmt::format("unkown file type {}", fn));
}

class Concat : public Stream<Value> {
 public:
  Concat(std::vector<std::string> fns, Time since, Time till,
         std::atomic<uint64_t>* counter = nullptr)
      : fns_(std::move(fns)), since_(since), till_(till), counter_(counter) {}
  bool next(Value& out) override {
    while (i_ < fns_.size()) {
      try {
        if (!cur_) cur_ = read_one_counted(fns_[i_], since_, till_, counter_);
        if (cur_->next(out)) return true;
      } catch (...) {
        // The file is closed, but where its failure arose is kept for the caller to ask.
        where_ = cur_ ? cur_->where() : std::string();
        cur_.reset();
        i_ = fns_.size();  // a failure ends the whole list
        throw;
      }
      cur_.reset();
      ++i_;
    }
    return false;
  }
  std::string where() const override { return cur_ ? cur_->where() : where_; }

 private:
  std::vector<std::string> fns_;
  Time since_, till_;
  std::atomic<uint64_t>* counter_;
  size_t i_ = 0;
  Reading cur_;
  std::string where_;
};

}  // namespace

Reading read(const std::vector<std::string>& fns, Time since, Time till) {
  return std::make_unique<Concat>(fns, since, till);
}

Reading read(const std::vector<std::string>& fns, Time since, Time till, ByteProgress* bytes) {
  bytes->total = 0;
  for (const auto& fn : fns) bytes->total += utils::stored_size(fn).value_or(0);
  return std::make_unique<Concat>(fns, since, till, &bytes->consumed);
}

Reading read(const std::string& fn, Time since, Time till) {
  return read(std::vector<std::string>{fn}, since, till);
}

Reading read_one(const std::string& fn, Time since, Time till) {
  return read_one_counted(fn, since, till, nullptr);
}

std::optional<Value> read_header(const std::string& fn) {
  Reading ds = read(fn);
  Value item;
  if (!ds->next(item)) return std::nullopt;
  const Value* type = item.get("type");
  if (type && type->is_text() && type->as_text() == "header") return item;
  return std::nullopt;
}

Reading read_jsons(const std::string& fn, Time since, Time till) {
  return utils::filter_since_till(utils::read_jsons(fn), since, till);
}

Reading read_jsons_xz(const std::string& fn, Time since, Time till) {
  return utils::filter_since_till(utils::read_jsons_xz(fn), since, till);
}

Reading read_msgpack(const std::string& fn, Time since, Time till) {
  return utils::filter_since_till(utils::read_msgpacks(fn), since, till);
}

Reading read_msgpack_xz(const std::string& fn, Time since, Time till) {
  return utils::filter_since_till(utils::read_msgpacks_xz(fn), since, till);
}

}  // namespace koralib::signals
