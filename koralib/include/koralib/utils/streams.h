// Format-level stream readers, the time-window filter, the progress wrapper and the
// JSON-lines writers. All lazy: they wrap or produce a Reading.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "koralib/core/error.h"
#include "koralib/core/stream.h"

namespace koralib::utils {

// The failure for a record whose field is missing or not of the kind wanted: it names where
// the reading is (ds.where()), the field, and the offending value or, for a missing field,
// the record.
FormatError bad_field(const Stream<Value>& ds, const Value& rec, std::string_view field,
                      Value::Kind wanted);
// A value that serves as a number where a record's time or value is read (as_number).
inline bool is_numeric(const Value& v) { return v.is_number() || v.is_bool(); }
// Why a data record's value (`v`, or `avg` of a range record) cannot be loaded: it is there
// but is no number. None when it can be, or when the record carries no data (a header, a
// footer, anything that is no map).
std::optional<std::string> value_not_a_number(const Value& rec);

// Skips records before since; stops at the first record after till (the rest is not read).
// Without either bound every item passes, gap markers included; with a bound, gap markers
// pass through untouched (they carry no time).
Reading filter_since_till(Reading ds, std::optional<double> since, std::optional<double> till);

// Hands records on unchanged and reports (t - since) / (till - since), clamped to [0, 1] and
// truncated to steps of granularity, whenever that value changes; 1 once more at the end.
// Gap markers are handed on without a report. Requires till > since.
Reading progress(Reading ds, double since, double till,
                 std::function<void(double)> progress_callback, double granularity = 0.01);

}  // namespace koralib::utils

namespace koralib::utils {

// An open byte stream: a file, a ZIP member, or decompressed XZ data. Readers pull from it in
// chunks; name() is what failures name.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes into dst; 0 only at the end. Failures throw IoError or FormatError.
  virtual size_t read(char* dst, size_t n) = 0;
  virtual const std::string& name() const = 0;
};
using ByteSourcePtr = std::unique_ptr<ByteSource>;

// Opens fn for reading. A name "<dir>/<archive>.zip/<member>" that is no file itself but whose
// prefix up to ".zip" is a regular file opens that archive member. Throws IoError.
ByteSourcePtr open_file(const std::string& fn);
// The size of fn as open_file reads it (a ZIP member's own size); none when it cannot be told.
std::optional<uint64_t> stored_size(const std::string& fn);
// What tells one stored version of fn from another, as text: for a file its path, size and
// modification time; for an archive member the archive's path, the member's name, size and
// CRC. None when fn is neither.
std::optional<std::string> stored_identity(const std::string& fn);
// Adds the bytes read from src to *counter as they are read; the counter may be watched from
// another thread. Under an XZ decoder it counts the compressed bytes.
ByteSourcePtr count_bytes(ByteSourcePtr src, std::atomic<uint64_t>* counter);
// Opens a reader's bytes when its first item is pulled.
using Opener = std::function<ByteSourcePtr()>;
// Decompresses `compressed` (one or more concatenated XZ streams) while it is read. Where the
// compressed data ends in zero bytes, the output is what the bytes before them give, and then
// a ZeroTailError (not `own`) comes, whether the stream was complete there or not.
ByteSourcePtr open_xz(ByteSourcePtr compressed);
// Hands on src's bytes but holds back a run of zero bytes until data follows it: where the
// data ends in such a run, the read that reaches it throws ZeroTailError (`own`) instead of
// ending. Every reader of recordings reads through it.
ByteSourcePtr guard_zero_tail(ByteSourcePtr src);
// Bytes already in memory (tests, standard input).
ByteSourcePtr memory_source(std::string data, std::string name = "<memory>");

// A byte source opened and read on a thread of its own, ahead of its reader, through at most
// `chunks` buffers of `chunk` bytes: the stage that lets XZ decompression run beside parsing.
// `open` runs on that thread at once; its failure and the source's reach the reader at the
// read where they would have arisen. When `counter` is given, `open` gets a counter of the
// stage's own to count into, and what it had counted when a chunk was read is added to
// *counter when the reader reaches that chunk: the count follows the data read, not the data
// read ahead. With `own_thread` false the same chunks are read on the reader's thread when it
// needs them, so both ways hand out the same bytes and counts at the same reads. Dropping the
// source stops the thread and waits for it.
struct ByteAheadOptions {
  size_t chunk = 256 << 10;
  size_t chunks = 4;  // chunks that may wait once the reader reads
  bool own_thread = true;
  // Chunks that may wait before the reader's first read: a file opened ahead of its turn
  // decompresses this far on a free core while the files before it are read.
  size_t lead = 4;
};
using CountingOpener = std::function<ByteSourcePtr(std::atomic<uint64_t>* counter)>;
ByteSourcePtr read_ahead(std::string name, CountingOpener open, std::atomic<uint64_t>* counter,
                         ByteAheadOptions opt = {});

// The items of an open text stream in JSON-lines form: one record per line, a gap marker
// before and after a record where garbage was dropped. Failures name the source and line; a
// line longer than 1 MiB fails (no recording line is near that). Data that ends in zero bytes
// is damaged from the line in which they begin.
Reading read_jsons_raw(ByteSourcePtr f);
// The same over bytes opened at the first pull; failures name `name`.
Reading read_jsons_opened(std::string name, Opener open);
Reading read_jsons(const std::string& fn);
Reading read_jsons_xz(const std::string& fn);

// The few fields of a record that a scan of many recordings needs, taken straight from the
// parsed text without building the record. The texts stay valid until the next pull. A field
// that is missing, or not of the kind asked for, is empty or none.
struct RecordFields {
  std::string_view type, k;
  std::optional<double> t, v;  // numbers only
  std::optional<double> avg;   // of a range record
};
// The records of a JSON-lines recording as read_jsons_opened reads them (the same lines, the
// same gap rules, the same failures and damage), each as its fields; gap markers are left out.
StreamPtr<RecordFields> scan_jsons_opened(std::string name, Opener open);

// The objects of an open MessagePack stream (plain concatenation, no framing). Failures name
// the source and the byte offset of the object; data that ends inside an object fails too,
// and so does an object larger than 1 MiB. Data that ends in zero bytes is damaged from the
// object in which they begin, unless they end that object to the byte.
Reading read_msgpacks_raw(ByteSourcePtr f);
Reading read_msgpacks_opened(std::string name, Opener open);
Reading read_msgpacks(const std::string& fn);
Reading read_msgpacks_xz(const std::string& fn);

// Hands the records of ds on unchanged while writing each as one line to fn + "_" (a stale
// file of that name is deleted first); when ds is exhausted the complete file is renamed to
// fn, atomically replacing an existing fn. When ds fails or the consumer drops the reading,
// fn + "_" stays with the lines written so far and fn is not touched.
Reading save_to_jsons(const std::string& fn, Reading ds);
// Appends one line for d to fn, creating it when missing.
void append_to_jsons(const std::string& fn, const Value& d);
// The line of one record as both writers write it, line end included.
void append_jsons_line(std::string& out, const Value& d);

// One value in MessagePack form (maps keep their order, text as str, floats as float64).
void append_msgpack(std::string& out, const Value& v);

// Writes a file compressed as one XZ stream. finish() flushes and closes; dropping the writer
// without finish() leaves an incomplete file (callers write under a temporary name).
class XzFileWriter {
 public:
  explicit XzFileWriter(const std::string& fn, uint32_t preset = 6);
  // Into an open file (its descriptor stays the caller's); `name` names it in messages.
  XzFileWriter(int fd, const std::string& name, uint32_t preset = 6);
  ~XzFileWriter();
  XzFileWriter(const XzFileWriter&) = delete;
  XzFileWriter& operator=(const XzFileWriter&) = delete;
  void write(std::string_view data);
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace koralib::utils
