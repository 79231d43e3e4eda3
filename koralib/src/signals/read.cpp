// Record-level reading: the reader chosen by file-name suffix, the time window, lists of files.
#include <fmt/format.h>

#include <memory>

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

// How XZ bytes reach a reader: straight from the decoder; in chunks through the read-ahead
// stage on the reader's thread; or through that stage on a thread of its own. The last two
// count the same bytes at the same reads, so a reading through either makes the same progress.
enum class XzStage { none, chunked, threaded };

// How far the next XZ file of a list decompresses ahead (in chunks of 256 KiB, so 16 MiB, more
// than an hour of a plant's recording as text) while the one before it is read: decompression
// is most of an XZ load, and the lead lets the second core work on the next file instead of
// waiting. The memory is held only for the next file; once read, a file keeps 4 chunks.
constexpr size_t XZ_LEAD_CHUNKS = 64;

// The reader of one file by its suffix, its bytes counted into *counter when given. A threaded
// XZ stage starts opening and decompressing at once, before the reading's first pull.
Reading read_one_counted(const std::string& fn, Time since, Time till,
                         std::atomic<uint64_t>* counter, XzStage stage = XzStage::none) {
  utils::Opener plain = [fn, counter] {
    utils::ByteSourcePtr src = utils::open_file(fn);
    return counter ? utils::count_bytes(std::move(src), counter) : std::move(src);
  };
  utils::Opener xz = [plain] { return utils::open_xz(plain()); };
  bool is_xz = ends_with(fn, ".msgpack.xz") || ends_with(fn, ".jsons.xz");
  if (is_xz && stage != XzStage::none) {
    utils::ByteAheadOptions opt;
    opt.own_thread = stage == XzStage::threaded;
    opt.lead = XZ_LEAD_CHUNKS;
    auto opened = std::make_shared<utils::ByteSourcePtr>(utils::read_ahead(
        fn,
        [fn](std::atomic<uint64_t>* c) {
          utils::ByteSourcePtr src = utils::open_file(fn);
          if (c) src = utils::count_bytes(std::move(src), c);
          return utils::open_xz(std::move(src));
        },
        counter, opt));
    xz = [opened] { return std::move(*opened); };
  }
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
         std::atomic<uint64_t>* counter = nullptr, XzStage stage = XzStage::none,
         ReadReport* report = nullptr)
      : fns_(std::move(fns)), since_(since), till_(till), counter_(counter), stage_(stage),
        report_(report) {}
  bool next(Value& out) override {
    while (i_ < fns_.size()) {
      try {
        if (!cur_) {
          cur_ = next_ ? std::move(next_) : open(i_);
          // With threaded stages the next file is opened and its decompression begun while
          // this one is read; it is still read only after this one, and its failures surface
          // only then.
          if (stage_ == XzStage::threaded && i_ + 1 < fns_.size()) next_ = open(i_ + 1);
          records_ = 0;
          last_t_.reset();
        }
        if (cur_->next(out)) {
          if (report_ && out.is_map()) {
            // A load cannot use a value that is no number: the file is damaged there.
            if (auto why = utils::value_not_a_number(out)) {
              damaged(cur_->item_offset().value_or(0), cur_->item_line(), std::move(*why));
              continue;
            }
            report_->file = i_;
            ++records_;
            if (const Value* t = out.get("t"); t && utils::is_numeric(*t)) last_t_ = t->as_number();
          }
          return true;
        }
      } catch (const DamageError& e) {
        if (!report_) fail();
        damaged(e.offset(), e.line(), e.cause());
        continue;
      } catch (...) {
        fail();
      }
      cur_.reset();
      ++i_;
    }
    return false;
  }
  std::string where() const override { return cur_ ? cur_->where() : where_; }

 private:
  Reading open(size_t i) { return read_one_counted(fns_[i], since_, till_, counter_, stage_); }

  // Called while a failure is handled: it ends the whole list. The file is closed, but where
  // its failure arose is kept for the caller to ask.
  [[noreturn]] void fail() {
    where_ = cur_ ? cur_->where() : std::string();
    cur_.reset();
    next_.reset();
    i_ = fns_.size();
    throw;
  }

  // The file ends at its damage; the next one is read.
  void damaged(uint64_t offset, std::optional<uint64_t> line, std::string message) {
    report_->damages.push_back(
        Damage{fns_[i_], i_, offset, line, std::move(message), records_, last_t_});
    cur_.reset();
    ++i_;
  }

  std::vector<std::string> fns_;
  Time since_, till_;
  std::atomic<uint64_t>* counter_;
  XzStage stage_;
  ReadReport* report_;
  size_t i_ = 0;
  Reading cur_, next_;
  std::string where_;
  uint64_t records_ = 0;  // of the file being read, for its damage report
  std::optional<double> last_t_;
};

}  // namespace

Reading read(const std::vector<std::string>& fns, Time since, Time till) {
  return std::make_unique<Concat>(fns, since, till);
}

Reading read(const std::vector<std::string>& fns, Time since, Time till, ByteProgress* bytes,
             bool ahead) {
  bytes->total = 0;
  for (const auto& fn : fns) bytes->total += utils::stored_size(fn).value_or(0);
  return std::make_unique<Concat>(fns, since, till, &bytes->consumed,
                                  ahead ? XzStage::threaded : XzStage::chunked);
}

Reading read(const std::vector<std::string>& fns, Time since, Time till, ByteProgress* bytes,
             bool ahead, ReadReport* report) {
  bytes->total = 0;
  for (const auto& fn : fns) bytes->total += utils::stored_size(fn).value_or(0);
  return std::make_unique<Concat>(fns, since, till, &bytes->consumed,
                                  ahead ? XzStage::threaded : XzStage::chunked, report);
}

Reading read(const std::string& fn, Time since, Time till) {
  return read(std::vector<std::string>{fn}, since, till);
}


Reading read_one(const std::string& fn, Time since, Time till) {
  return read_one_counted(fn, since, till, nullptr);
}

namespace {

// The fields of records built by a reader: for the kinds without a scan of their own.
class FieldsOf : public Stream<utils::RecordFields> {
 public:
  FieldsOf(std::string fn, Reading ds) : fn_(std::move(fn)), ds_(std::move(ds)) {}
  bool next(utils::RecordFields& out) override {
    while (!done_ && ds_->next(item_)) {
      if (!item_.is_map()) continue;
      // As a load judges a record: a value that is no number is damage.
      if (auto why = utils::value_not_a_number(item_)) {
        uint64_t at = ds_->item_offset().value_or(0);
        done_ = true;
        throw DamageError(fmt::format("{}: byte offset {}: {}", fn_, at, *why), at, std::nullopt,
                          *why);
      }
      out = utils::RecordFields{};
      auto number = [](const Value* v) -> std::optional<double> {
        if (!v || !utils::is_numeric(*v)) return std::nullopt;
        return v->as_number();
      };
      if (const Value* v = item_.get("type"); v && v->is_text()) out.type = v->as_text();
      if (const Value* v = item_.get("k"); v && v->is_text()) out.k = v->as_text();
      out.t = number(item_.get("t"));
      out.v = number(item_.get("v"));
      out.avg = number(item_.get("avg"));
      return true;
    }
    return false;
  }
  std::string where() const override { return ds_->where(); }
  std::optional<uint64_t> item_offset() const override { return ds_->item_offset(); }
  std::optional<uint64_t> item_line() const override { return ds_->item_line(); }

 private:
  std::string fn_;
  Reading ds_;
  Value item_;
  bool done_ = false;
};

}  // namespace

StreamPtr<utils::RecordFields> scan_one(const std::string& fn, std::atomic<uint64_t>* counter) {
  utils::Opener plain = [fn, counter] {
    utils::ByteSourcePtr src = utils::open_file(fn);
    return counter ? utils::count_bytes(std::move(src), counter) : std::move(src);
  };
  if (ends_with(fn, ".jsons")) return utils::scan_jsons_opened(fn, plain);
  if (ends_with(fn, ".jsons.xz"))
    return utils::scan_jsons_opened(fn, [plain] { return utils::open_xz(plain()); });
  return std::make_unique<FieldsOf>(fn, read_one_counted(fn, std::nullopt, std::nullopt, counter));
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
