#include "analysis/export_csv.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <queue>
#include <random>

#include "analysis/time_text.h"
#include "koralib/core/error.h"
#include "koralib/core/text.h"

namespace tracelens {

namespace {

// Rows are handed to the sink in chunks of about this size.
constexpr size_t CHUNK = 64 * 1024;

// The local time of t in the readout form "YYYY-MM-DD HH:MM:SS.mmm"; consecutive rows mostly
// share their second, so the date and clock part is looked up once per second.
class TimeCell {
 public:
  void append(std::string& out, double t) {
    if (!std::isfinite(t)) {
      out += '?';
      return;
    }
    long long ms_total = std::llround(t * 1000.0);
    long long secs = ms_total / 1000;
    long long ms = ms_total % 1000;
    if (ms < 0) {
      ms += 1000;
      secs -= 1;
    }
    if (!have_ || secs != secs_) {
      prefix_ = local_time_text(static_cast<double>(secs));
      prefix_.resize(prefix_.size() - 3);  // the readout's form up to the milliseconds
      secs_ = secs;
      have_ = true;
    }
    out += prefix_;
    fmt::format_to(std::back_inserter(out), "{:03d}", ms);
  }

 private:
  bool have_ = false;
  long long secs_ = 0;
  std::string prefix_;
};

// Index of the first point whose time is after t.
size_t first_after(const StepSeries& s, double t) {
  return static_cast<size_t>(std::upper_bound(s.x.begin(), s.x.end(), t) - s.x.begin());
}

std::string os_error(int err) { return std::strerror(err); }

// A file created beside the target under a name of its own; removed when it goes unless it
// was renamed into place.
class TempFile {
 public:
  explicit TempFile(const std::string& target) : target_(target) {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = fmt::format("{}.{:08x}.part", target, rd());
      fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) {
        name_ = name;
        return;
      }
      if (errno != EEXIST) break;
    }
    throw fail(os_error(errno));
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlink(name_.c_str());
  }

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw fail(os_error(errno));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // On disk and renamed over the target: a crash cannot leave a truncated file under its name.
  void commit() {
    if (::fsync(fd_) != 0) throw fail(os_error(errno));
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw fail(os_error(errno));
    if (::rename(name_.c_str(), target_.c_str()) != 0) throw fail(os_error(errno));
    name_.clear();
  }

 private:
  koralib::IoError fail(const std::string& why) const {
    return koralib::IoError(fmt::format("cannot write {}: {}", target_, why));
  }

  std::string target_;
  std::string name_;
  int fd_ = -1;
};

}  // namespace

void append_csv_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_csv_number(std::string& out, double d) {
  size_t start = out.size();
  koralib::append_float_repr(out, d);
  std::string_view written(out.data() + start, out.size() - start);
  if (written.size() > 2 && written.substr(written.size() - 2) == ".0") out.resize(out.size() - 2);
}

HeldRows::HeldRows(std::vector<StepSeries> series, double a, double b)
    : series_(std::move(series)), a_(a), b_(b) {
  const size_t n = series_.size();
  cur_.resize(n);
  next_.resize(n);
  for (size_t k = 0; k < n; ++k) {
    const auto& s = series_[k];
    cur_[k] = value_at(s, a).value_or(std::nan(""));
    next_[k] = first_after(s, a);
    if (b > a) total_ += first_after(s, b) - next_[k];
    if (next_[k] < s.x.size() && s.x[next_[k]] <= b) queue_.emplace(s.x[next_[k]], k);
  }
}

bool HeldRows::next() {
  if (!started_) {
    started_ = true;
    t_ = a_;
    return true;
  }
  if (queue_.empty()) return false;
  t_ = queue_.top().first;
  // Every series with a point at t takes all of its points there; the last one holds.
  while (!queue_.empty() && queue_.top().first == t_) {
    size_t k = queue_.top().second;
    queue_.pop();
    const auto& s = series_[k];
    size_t i = next_[k];
    while (i < s.x.size() && s.x[i] == t_) ++i;
    done_ += i - next_[k];
    cur_[k] = s.y[i - 1];  // NaN at a break: no value until the next point
    next_[k] = i;
    if (i < s.x.size() && s.x[i] <= b_) queue_.emplace(s.x[i], k);
  }
  return true;
}

bool write_csv(const std::vector<ExportColumn>& columns, double a, double b,
               const std::function<void(std::string_view)>& sink, const ExportProgress& progress,
               const std::atomic<bool>* cancel) {
  std::string buf;
  buf.reserve(CHUNK + 4096);
  buf += "t,time";
  std::vector<StepSeries> series;
  series.reserve(columns.size());
  for (const auto& c : columns) {
    buf += ',';
    append_csv_field(buf, c.name);
    series.push_back(c.series);
  }
  buf += '\n';

  HeldRows rows(std::move(series), a, b);
  TimeCell time_cell;
  auto append_row = [&] {
    append_csv_number(buf, rows.t());
    buf += ',';
    time_cell.append(buf, rows.t());
    for (double v : rows.values()) {
      buf += ',';
      if (!std::isnan(v)) append_csv_number(buf, v);
    }
    buf += '\n';
  };

  int reported = -1;
  auto report = [&](double share) {
    if (!progress) return;
    int step = static_cast<int>(share * 100);
    if (step != reported) {
      reported = step;
      progress(step / 100.0);
    }
  };
  rows.next();
  append_row();
  report(0);

  for (;;) {
    if (cancel && cancel->load(std::memory_order_relaxed)) return false;
    if (!rows.next()) break;
    append_row();
    if (buf.size() >= CHUNK) {
      sink(buf);
      buf.clear();
      if (rows.total())
        report(static_cast<double>(rows.done()) / static_cast<double>(rows.total()));
    }
  }
  sink(buf);
  report(1);
  return true;
}

bool export_csv_file(const std::string& fn, const std::vector<ExportColumn>& columns, double a,
                     double b, const ExportProgress& progress, const std::atomic<bool>* cancel) {
  if (fn.empty()) throw koralib::ValueError("export: the file name is empty");
  TempFile tmp(fn);
  bool complete = write_csv(
      columns, a, b, [&](std::string_view bytes) { tmp.write(bytes); }, progress, cancel);
  if (!complete) return false;
  tmp.commit();
  return true;
}

}  // namespace tracelens
