// The recorder's files: the formats a recording is written in, a file's place in the run,
// the temporary names that become the real ones only when a whole run has succeeded, the
// local time stamps of the legacy format, a finished file written in every format at once,
// and the live file that grows in place while it is being written.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "koralib/core/value.h"
#include "koralib/signals/legacy.h"
#include "koralib/utils/streams.h"
#include "plant_io.h"

namespace demo {

enum Format { JSONS, JSONS_XZ, MSGPACK, MSGPACK_XZ, DAT, FORMAT_COUNT };
const char* const FORMAT_NAMES[FORMAT_COUNT] = {"jsons", "jsons.xz", "msgpack", "msgpack.xz",
                                                "dat"};
using Formats = std::array<bool, FORMAT_COUNT>;

struct FilePlan {
  Tick from = 0, to = 0;  // the cycles from <= tick < to
  std::string stem;       // the path before the format's suffix
  Formats formats{};
};

// The temporary files of the run: renamed to their names when the whole run has succeeded,
// removed otherwise.
class Temps {
 public:
  ~Temps();
  // `mtime`: the file's modification time once renamed (a recorder's file was last written at
  // its end, which is what the archive rotation goes by); -1: when it was written.
  std::string create(const std::string& fn, Tick mtime = -1);
  void commit();

 private:
  struct Temp {
    std::string tmp, fn;
    Tick mtime;
  };
  std::vector<Temp> files_;
};

// The local date-time of a cycle. The zone is looked up once per quarter of an hour (the
// lookup reads the system's zone setting each time): offsets change only at such a boundary.
class LocalTimes {
 public:
  koralib::signals::LocalDateTime of(double t);

 private:
  int64_t quarter_ = INT64_MIN;
  koralib::signals::LocalDateTime base_;
};

// One file's worth of records in each of its formats. Records are encoded once per encoding
// and written in large pieces.
class FileSet {
 public:
  FileSet(const FilePlan& plan, uint32_t xz_preset, Temps& temps, const koralib::Map& ids,
          LocalTimes& times);
  ~FileSet();

  void record(const koralib::Map& rec);
  void finish();
  long records() const { return records_; }

 private:
  // Value and range records only: the legacy format has no header or footer.
  void dat(const koralib::Map& rec);
  void put(int f, const std::string& buf);
  void flush();

  Formats formats_;
  const koralib::Map& ids_;
  LocalTimes& times_;
  std::array<FILE*, FORMAT_COUNT> plain_{};
  std::array<std::string, FORMAT_COUNT> names_;
  std::array<std::unique_ptr<koralib::utils::XzFileWriter>, FORMAT_COUNT> xz_;
  bool json_ = false, msgpack_ = false;
  std::string json_buf_, msgpack_buf_, dat_buf_;
  std::optional<koralib::signals::LocalDateTime> prev_dt_;
  long records_ = 0;
};

// The file of a live run in each of its plain formats, growing in place as the recorder's does.
// Records collect until flush, which hands each format's complete records to the system in one
// write: a reader following the file finds whole records and at most one incomplete one at its
// end.
class LiveFile {
 public:
  LiveFile(const std::string& stem, const Formats& formats);
  ~LiveFile();
  LiveFile(const LiveFile&) = delete;
  LiveFile& operator=(const LiveFile&) = delete;

  void record(const koralib::Map& rec);
  size_t pending() const { return bufs_[JSONS].size() + bufs_[MSGPACK].size(); }
  void flush();
  void close();
  long records() const { return records_; }
  // The names of the files, for messages.
  std::string names() const;

 private:
  std::array<int, FORMAT_COUNT> fds_{-1, -1, -1, -1, -1};
  std::array<std::string, FORMAT_COUNT> names_, bufs_;
  long records_ = 0;
};

}  // namespace demo
