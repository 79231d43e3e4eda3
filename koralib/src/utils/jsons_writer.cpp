// The JSON-lines writers: a pass-through writer that renames a complete file into place, and
// the one-record append.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "koralib/core/error.h"
#include "koralib/core/text.h"
#include "koralib/utils/streams.h"

namespace koralib::utils {

void append_jsons_line(std::string& out, const Value& d) {
  append_json(out, d);
  // Written in text mode, so this becomes the platform's line end.
  out += '\n';
}

namespace {

class SaveToJsons : public Stream<Value> {
 public:
  SaveToJsons(std::string fn, Reading ds) : fn_(std::move(fn)), tmp_(fn_ + "_"), ds_(std::move(ds)) {}
  ~SaveToJsons() override {
    if (f_) std::fclose(f_);  // dropped early: the temporary file stays, the target is untouched
  }

  bool next(Value& out) override {
    if (done_) return false;
    try {
      if (!started_) {
        started_ = true;
        if (std::remove(tmp_.c_str()) != 0 && errno != ENOENT)
          throw IoError(fmt::format("cannot delete {}: {}", tmp_, std::strerror(errno)));
        f_ = std::fopen(tmp_.c_str(), "w");
        if (!f_) throw IoError(fmt::format("cannot open {}: {}", tmp_, std::strerror(errno)));
      }
      if (!ds_->next(out)) {
        done_ = true;
        ds_.reset();
        FILE* f = f_;
        f_ = nullptr;
        if (std::fclose(f) != 0) throw IoError(fmt::format("cannot write {}: {}", tmp_, std::strerror(errno)));
        // rename() replaces an existing target atomically: readers see the old file or the new
        // one, never a mix; the old one is gone only once the new one is complete.
        if (std::rename(tmp_.c_str(), fn_.c_str()) != 0)
          throw IoError(fmt::format("cannot rename {} to {}: {}", tmp_, fn_, std::strerror(errno)));
        return false;
      }
      line_.clear();
      append_jsons_line(line_, out);
      if (std::fwrite(line_.data(), 1, line_.size(), f_) != line_.size())
        throw IoError(fmt::format("cannot write {}: {}", tmp_, std::strerror(errno)));
      return true;
    } catch (...) {
      done_ = true;
      ds_.reset();
      if (f_) std::fclose(f_);
      f_ = nullptr;
      throw;
    }
  }

 private:
  std::string fn_, tmp_;
  Reading ds_;
  FILE* f_ = nullptr;
  std::string line_;
  bool started_ = false, done_ = false;
};

}  // namespace

Reading save_to_jsons(const std::string& fn, Reading ds) {
  return std::make_unique<SaveToJsons>(fn, std::move(ds));
}

void append_to_jsons(const std::string& fn, const Value& d) {
  std::string line;
  append_jsons_line(line, d);
  FILE* f = std::fopen(fn.c_str(), "a");
  if (!f) throw IoError(fmt::format("cannot open {}: {}", fn, std::strerror(errno)));
  bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) throw IoError(fmt::format("cannot write {}: {}", fn, std::strerror(errno)));
}

}  // namespace koralib::utils
