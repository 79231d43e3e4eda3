/*
 * Puts encoded records into files in two ways. For a finished span, FileSet encodes each record
 * once per encoding into buffers and writes them to temporary names handed out by Temps; finish()
 * must come before Temps::commit(), which renames them all. For a file that is followed while it
 * grows, LiveFile writes straight to the final name, and its caller decides with flush() when
 * records become visible. LocalTimes gives the stamps of the dat format, and its cache is shared
 * by the FileSets that get the same object.
 */
#include "recorder_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "koralib/core/error.h"

namespace demo {

// After a successful commit files_ is empty and nothing is removed. After one that failed halfway,
// the temporary names already renamed are gone and std::remove merely fails on them.
Temps::~Temps() {
  for (const auto& f : files_) std::remove(f.tmp.c_str());
}

std::string Temps::create(const std::string& fn, Tick mtime) {
  std::string tmpl = fn + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0)
    throw koralib::IoError(
        fmt::format("cannot create a file beside {}: {}", fn, std::strerror(errno)));
  // mkstemp creates the file for its owner alone. The umask can only be read by setting it, hence
  // the two calls; with 022 the file gets 0644, as an ordinary open would give.
  mode_t um = ::umask(0);
  ::umask(um);
  ::fchmod(fd, 0666 & ~um);
  ::close(fd);
  files_.push_back({tmpl, fn, mtime});
  return tmpl;
}

void Temps::commit() {
  // A directory in the place of a file would stop the renaming halfway.
  for (const auto& f : files_)
    if (std::filesystem::is_directory(f.fn))
      throw koralib::IoError(
          fmt::format("cannot write {}: a directory of that name is in the way", f.fn));
  for (const auto& f : files_) {
    if (std::rename(f.tmp.c_str(), f.fn.c_str()) != 0)
      throw koralib::IoError(
          fmt::format("cannot rename {} to {}: {}", f.tmp, f.fn, std::strerror(errno)));
    if (f.mtime >= 0) {
      timespec ts[2];
      ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(f.mtime / TICKS_PER_S);
      // The ticks left over below a second become nanoseconds, exactly so as long as TICKS_PER_S
      // divides 1'000'000'000.
      ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(f.mtime % TICKS_PER_S) * (1'000'000'000 / TICKS_PER_S);
      ::utimensat(AT_FDCWD, f.fn.c_str(), ts, 0);
    }
  }
  files_.clear();
}

koralib::signals::LocalDateTime LocalTimes::of(double t) {
  double whole = std::floor(t);
  auto s = static_cast<int64_t>(whole);
  // The double remainder rounds down for negative times too: s = -1 gives 899 and q = -900. For t
  // = 1000.3, q is 900 and 100 s remain, so 1 minute and 40 seconds go onto the base.
  int64_t q = s - ((s % 900) + 900) % 900;
  if (q != quarter_) {
    quarter_ = q;
    base_ = koralib::signals::epoch_to_local(static_cast<double>(q));
  }
  koralib::signals::LocalDateTime out = base_;
  int64_t in = s - q;  // under 900 s from a quarter whose seconds are 0
  out.minute += static_cast<int>(in / 60);
  out.second = static_cast<int>(in % 60);
  // Rounded, because a present-day epoch time ending in .3 is held as about .29999995, which
  // truncation would turn into 299999.
  out.microsecond = static_cast<int>(std::llround((t - whole) * 1e6));
  return out;
}

FileSet::FileSet(const FilePlan& plan, uint32_t xz_preset, Temps& temps, const koralib::Map& ids,
                 LocalTimes& times)
    : formats_(plan.formats), ids_(ids), times_(times) {
  for (int f = 0; f < FORMAT_COUNT; ++f) {
    if (!plan.formats[f]) continue;
    std::string fn = plan.stem + "." + FORMAT_NAMES[f];
    std::string tmp = temps.create(fn, plan.to);
    if (f == JSONS_XZ || f == MSGPACK_XZ) {
      xz_[f] = std::make_unique<koralib::utils::XzFileWriter>(tmp, xz_preset);
    } else {
      plain_[f] = std::fopen(tmp.c_str(), "wb");
      if (!plain_[f])
        throw koralib::IoError(fmt::format("cannot open {}: {}", tmp, std::strerror(errno)));
      names_[f] = tmp;
    }
  }
  json_ = formats_[JSONS] || formats_[JSONS_XZ];
  msgpack_ = formats_[MSGPACK] || formats_[MSGPACK_XZ];
  // The table of ids goes into the buffer first, so it stands in the file before the records that
  // use them.
  if (formats_[DAT]) dat_buf_ = koralib::signals::encode_variables(ids_);
}

FileSet::~FileSet() {
  for (FILE* f : plain_)
    if (f) std::fclose(f);
}

void FileSet::record(const koralib::Map& rec) {
  if (json_) koralib::utils::append_jsons_line(json_buf_, rec);
  if (msgpack_) koralib::utils::append_msgpack(msgpack_buf_, rec);
  if (formats_[DAT]) dat(rec);
  ++records_;
  if (json_buf_.size() + msgpack_buf_.size() + dat_buf_.size() >= (4u << 20)) flush();
}

void FileSet::finish() {
  flush();
  for (auto& x : xz_)
    if (x) x->finish();
  for (int f = 0; f < FORMAT_COUNT; ++f) {
    if (!plain_[f]) continue;
    int rc = std::fclose(plain_[f]);
    // Cleared before the check, so that the destructor does not close it a second time after a
    // throw. A full disk may show only at fclose, when the last buffered bytes are written.
    plain_[f] = nullptr;
    if (rc != 0)
      throw koralib::IoError(fmt::format("cannot write {}: {}", names_[f], std::strerror(errno)));
  }
}

void FileSet::dat(const koralib::Map& rec) {
  using namespace koralib::signals;
  const std::string& type = rec.at("type").as_text();
  bool value = type == "value_integer" || type == "value_float";
  bool range = type == "range_integer" || type == "range_float";
  // Other record types leave here, before their k is looked up.
  if (!value && !range) return;
  int64_t id = ids_.at(rec.at("k").as_text()).as_int();
  LocalDateTime dt = times_.of(rec.at("t").as_number());
  dat_buf_ += encode_time(dt, prev_dt_);
  // encode_time is given the stamp of the record before, so the bytes depend on the order in which
  // records arrive.
  prev_dt_ = dt;
  if (type == "value_integer") {
    dat_buf_ += encode_value(id, rec.at("v").as_int());
  } else if (type == "value_float") {
    dat_buf_ += encode_value_float(id, rec.at("v").as_number());
  } else if (type == "range_integer") {
    // The format keeps a whole-number average.
    dat_buf_ += encode_range(id, rec.at("min").as_int(), std::llround(rec.at("avg").as_number()),
                             rec.at("max").as_int());
  } else {
    dat_buf_ += encode_range_float(id, rec.at("min").as_number(), rec.at("avg").as_number(),
                                   rec.at("max").as_number());
  }
}

void FileSet::put(int f, const std::string& buf) {
  if (buf.empty()) return;
  if (xz_[f]) xz_[f]->write(buf);
  if (plain_[f] && std::fwrite(buf.data(), 1, buf.size(), plain_[f]) != buf.size())
    throw koralib::IoError(fmt::format("cannot write {}: {}", names_[f], std::strerror(errno)));
}

void FileSet::flush() {
  // A plain file and its xz twin take the same buffer, which is therefore cleared only after both
  // have it.
  if (formats_[JSONS]) put(JSONS, json_buf_);
  if (formats_[JSONS_XZ]) put(JSONS_XZ, json_buf_);
  if (formats_[MSGPACK]) put(MSGPACK, msgpack_buf_);
  if (formats_[MSGPACK_XZ]) put(MSGPACK_XZ, msgpack_buf_);
  if (formats_[DAT]) put(DAT, dat_buf_);
  json_buf_.clear();
  msgpack_buf_.clear();
  dat_buf_.clear();
}

LiveFile::LiveFile(const std::string& stem, const Formats& formats) {
  for (int f : {JSONS, MSGPACK}) {
    if (!formats[f]) continue;
    names_[f] = stem + "." + FORMAT_NAMES[f];
    fds_[f] = ::open(names_[f].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fds_[f] < 0)
      throw koralib::IoError(fmt::format("cannot open {}: {}", names_[f], std::strerror(errno)));
  }
}

// Does not flush: a caller that wants the pending records in the file has to call close().
LiveFile::~LiveFile() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

void LiveFile::record(const koralib::Map& rec) {
  if (fds_[JSONS] >= 0) koralib::utils::append_jsons_line(bufs_[JSONS], rec);
  if (fds_[MSGPACK] >= 0) koralib::utils::append_msgpack(bufs_[MSGPACK], rec);
  ++records_;
}

void LiveFile::flush() {
  for (int f : {JSONS, MSGPACK}) {
    std::string& buf = bufs_[f];
    size_t done = 0;
    // write may take only part of the buffer or be interrupted by a signal, so the loop goes on
    // from done. A format that is off has an empty buffer, so its descriptor of -1 is not used.
    while (done < buf.size()) {
      ssize_t n = ::write(fds_[f], buf.data() + done, buf.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        throw koralib::IoError(
            fmt::format("cannot write {}: {}", names_[f], std::strerror(errno)));
      done += static_cast<size_t>(n);
    }
    buf.clear();
  }
}

void LiveFile::close() {
  flush();
  for (int f : {JSONS, MSGPACK}) {
    if (fds_[f] < 0) continue;
    int rc = ::close(fds_[f]);
    fds_[f] = -1;
    if (rc != 0)
      throw koralib::IoError(fmt::format("cannot write {}: {}", names_[f], std::strerror(errno)));
  }
}

std::string LiveFile::names() const {
  std::string out;
  for (int f : {JSONS, MSGPACK})
    if (!names_[f].empty()) out += (out.empty() ? "" : " and ") + names_[f];
  return out;
}

}  // namespace demo
