// Every failure of the library derives from KoraError, so a caller can catch the library's
// failures as one kind. Messages are the system's own texts where it defines them.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace koralib {

class KoraError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A missing map member, section or key (the message names it).
class KeyError : public KoraError {
 public:
  using KoraError::KoraError;
};

// A value of the wrong kind.
class TypeError : public KoraError {
 public:
  using KoraError::KoraError;
};

// Text that cannot be converted to the number asked for.
class ValueError : public KoraError {
 public:
  using KoraError::KoraError;
};

// A file that cannot be opened, read or written.
class IoError : public KoraError {
 public:
  using KoraError::KoraError;
};

// Data in a file that does not follow its format; the message names the file and where.
class FormatError : public KoraError {
 public:
  using KoraError::KoraError;
};

// Bytes of a file that cannot be decoded: compressed data that is corrupt or cut off, a ZIP
// member that does not check out. Whatever was decoded before has been handed on.
class CorruptDataError : public FormatError {
 public:
  // `cause`: the message without the file's name, as damage reports show it. `offset`: where
  // in the compressed bytes the decoding failed, when the decoder tells.
  CorruptDataError(const std::string& what, std::string cause,
                   std::optional<uint64_t> offset = std::nullopt)
      : FormatError(what), cause_(std::move(cause)), offset_(offset) {}
  const std::string& cause() const { return cause_; }
  std::optional<uint64_t> offset() const { return offset_; }

 private:
  std::string cause_;
  std::optional<uint64_t> offset_;
};

// Data that ends in a run of zero bytes: space that a file system reserved for writes a power
// cut kept from reaching the disk. Only the data before the run has been handed on; `offset`
// is where the run begins there, `count` its length. `own`: the zeros are the reader's own
// bytes, so a record may end in them; under a decoder (XZ) they are no part of any record.
class ZeroTailError : public CorruptDataError {
 public:
  ZeroTailError(const std::string& what, std::string cause, uint64_t offset, uint64_t count,
                bool own)
      : CorruptDataError(what, std::move(cause)), offset_(offset), count_(count), own_(own) {}
  uint64_t offset() const { return offset_; }
  uint64_t count() const { return count_; }
  bool own() const { return own_; }

 private:
  uint64_t offset_, count_;
  bool own_;
};

// A recording whose data is damaged from some point on (cut off, corrupt, or not of its
// format), met after every item before that point was read whole. `offset` is where the
// damage begins in the file's data (decompressed, for a compressed file), which is where the
// last item read whole ends; `line` is the line of the damage for formats of lines; `cause` is
// the reader's own message, without the file and the position that what() puts before it.
class DamageError : public FormatError {
 public:
  DamageError(const std::string& what, uint64_t offset, std::optional<uint64_t> line,
              std::string cause, std::optional<uint64_t> compressed_offset = std::nullopt)
      : FormatError(what),
        offset_(offset),
        line_(line),
        cause_(std::move(cause)),
        compressed_offset_(compressed_offset) {}
  uint64_t offset() const { return offset_; }
  // Where the decoding of a compressed file failed, in its compressed bytes: the offset that
  // what() names when the compressed data is the damage.
  std::optional<uint64_t> compressed_offset() const { return compressed_offset_; }
  std::optional<uint64_t> line() const { return line_; }
  const std::string& cause() const { return cause_; }

 private:
  uint64_t offset_;
  std::optional<uint64_t> line_;
  std::string cause_;
  std::optional<uint64_t> compressed_offset_;
};

}  // namespace koralib
