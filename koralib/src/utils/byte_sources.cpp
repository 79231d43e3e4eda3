// Byte sources under the readers: plain files, ZIP archive members, in-memory data.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "koralib/core/error.h"
#include "koralib/utils/streams.h"

namespace koralib::utils {

namespace {

class FileSource : public ByteSource {
 public:
  FileSource(std::string fn, int fd) : fn_(std::move(fn)), fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  size_t read(char* dst, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, dst, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      throw IoError(fmt::format("cannot read {}: {}", fn_, std::strerror(errno)));
    }
  }
  const std::string& name() const override { return fn_; }

 private:
  std::string fn_;
  int fd_;
};

class ZipMemberSource : public ByteSource {
 public:
  ZipMemberSource(std::string fn, zip_t* z, zip_file_t* f) : fn_(std::move(fn)), z_(z), f_(f) {}
  ~ZipMemberSource() override {
    zip_fclose(f_);
    zip_discard(z_);
  }
  size_t read(char* dst, size_t n) override {
    zip_int64_t r = zip_fread(f_, dst, n);
    if (r < 0) {
      // The member's data does not check out (its CRC, its compression): what it gave
      // before stands.
      std::string why = zip_error_strerror(zip_file_get_error(f_));
      throw CorruptDataError(fmt::format("cannot read {}: {}", fn_, why), why);
    }
    return static_cast<size_t>(r);
  }
  const std::string& name() const override { return fn_; }

 private:
  std::string fn_;
  zip_t* z_;
  zip_file_t* f_;
};

class CountingSource : public ByteSource {
 public:
  CountingSource(ByteSourcePtr src, std::atomic<uint64_t>* counter)
      : src_(std::move(src)), counter_(counter) {}
  size_t read(char* dst, size_t n) override {
    size_t k = src_->read(dst, n);
    counter_->fetch_add(k, std::memory_order_relaxed);
    return k;
  }
  const std::string& name() const override { return src_->name(); }

 private:
  ByteSourcePtr src_;
  std::atomic<uint64_t>* counter_;
};

class MemorySource : public ByteSource {
 public:
  MemorySource(std::string data, std::string name) : data_(std::move(data)), name_(std::move(name)) {}
  size_t read(char* dst, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(dst, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  const std::string& name() const override { return name_; }

 private:
  std::string data_, name_;
  size_t pos_ = 0;
};

// Holds a run of zero bytes back until data follows it, so a run that ends the data is never
// handed on. The zeros are counted, not kept: a reserved tail may be large.
class ZeroTailGuard : public ByteSource {
 public:
  explicit ZeroTailGuard(ByteSourcePtr src) : src_(std::move(src)) {}
  size_t read(char* dst, size_t n) override {
    if (n == 0) return 0;
    for (;;) {
      // Zeros that data followed go out first, then that data.
      if (zeros_out_ > 0) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(n, zeros_out_));
        std::memset(dst, 0, k);
        zeros_out_ -= k;
        pos_ += k;
        return k;
      }
      if (bpos_ < buf_.size()) {
        size_t k = std::min(n, buf_.size() - bpos_);
        std::memcpy(dst, buf_.data() + bpos_, k);
        bpos_ += k;
        pos_ += k;
        if (bpos_ == buf_.size()) {
          buf_.clear();
          bpos_ = 0;
        }
        return k;
      }
      if (eof_) {
        if (held_ == 0) return 0;
        std::string cause = fmt::format("the data ends in {} zero byte{} (from byte {})", held_,
                                        held_ == 1 ? "" : "s", pos_);
        throw ZeroTailError(fmt::format("{}: byte offset {}: {}", name(), pos_, cause), cause, pos_,
                            held_, true);
      }
      // A failure of the source after zeros: they stay held, as at the end of the data, and
      // the damage is the source's.
      size_t k = src_->read(dst, n);
      if (k == 0) {
        eof_ = true;
        continue;
      }
      size_t z = k;
      while (z > 0 && dst[z - 1] == 0) --z;
      if (z == 0) {
        held_ += k;
        continue;
      }
      if (held_ == 0) {
        held_ = k - z;
        pos_ += z;
        return z;
      }
      zeros_out_ = held_;
      held_ = k - z;
      buf_.assign(dst, dst + z);
    }
  }
  const std::string& name() const override { return src_->name(); }

 private:
  ByteSourcePtr src_;
  uint64_t pos_ = 0;        // bytes handed on
  uint64_t held_ = 0;       // zeros read after them and held back
  uint64_t zeros_out_ = 0;  // held zeros that data followed, still to go out
  std::string buf_;         // that data
  size_t bpos_ = 0;
  bool eof_ = false;
};

bool is_regular_file(const std::string& fn) {
  struct stat st;
  return ::stat(fn.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The archive and member of "<...>.zip/<member>" when some ".zip" prefix is a regular file.
bool split_zip_name(const std::string& fn, std::string& archive, std::string& member) {
  for (size_t pos = fn.find(".zip/"); pos != std::string::npos; pos = fn.find(".zip/", pos + 1)) {
    std::string a = fn.substr(0, pos + 4);
    if (is_regular_file(a)) {
      archive = std::move(a);
      member = fn.substr(pos + 5);
      return true;
    }
  }
  return false;
}

// The member's index by the names' bytes as stored, as the listing gives them: libzip's own
// look-up compares names it has converted, under which a name that is no UTF-8 (cp1250
// "\xf8.jsons") can stand for another member's ("\u00b0.jsons"). Only a name that no member
// has as its bytes is looked up as libzip converts it.
zip_int64_t member_index(zip_t* z, const std::string& member) {
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name && member == name) return i;
  }
  return zip_name_locate(z, member.c_str(), 0);
}

ByteSourcePtr open_zip_member(const std::string& fn, const std::string& archive,
                              const std::string& member) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = fmt::format("cannot open {}: archive {}: {}", fn, archive, zip_error_strerror(&ze));
    zip_error_fini(&ze);
    throw IoError(msg);
  }
  zip_int64_t idx = member_index(z, member);
  zip_file_t* f = idx < 0 ? nullptr : zip_fopen_index(z, static_cast<zip_uint64_t>(idx), 0);
  if (!f) {
    std::string msg = fmt::format("cannot open {}: member {} of {}: {}", fn, member, archive, zip_strerror(z));
    zip_discard(z);
    throw IoError(msg);
  }
  return std::make_unique<ZipMemberSource>(fn, z, f);
}

}  // namespace

ByteSourcePtr open_file(const std::string& fn) {
  int fd = ::open(fn.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    std::string archive, member;
    if (e == ENOENT || e == ENOTDIR) {
      if (split_zip_name(fn, archive, member)) return open_zip_member(fn, archive, member);
    }
    throw IoError(fmt::format("cannot open {}: {}", fn, std::strerror(e)));
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw IoError(fmt::format("cannot open {}: {}", fn, std::strerror(EISDIR)));
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::make_unique<FileSource>(fn, fd);
}

std::optional<uint64_t> stored_size(const std::string& fn) {
  struct stat st;
  if (::stat(fn.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
    return std::nullopt;
  }
  std::string archive, member;
  if (!split_zip_name(fn, archive, member)) return std::nullopt;
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!z) return std::nullopt;
  zip_stat_t zs;
  zip_stat_init(&zs);
  std::optional<uint64_t> size;
  zip_int64_t idx = member_index(z, member);
  if (idx >= 0 && zip_stat_index(z, static_cast<zip_uint64_t>(idx), 0, &zs) == 0 &&
      (zs.valid & ZIP_STAT_SIZE))
    size = zs.size;
  zip_discard(z);
  return size;
}

std::optional<std::string> stored_identity(const std::string& fn) {
  struct stat st;
  if (::stat(fn.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return fmt::format("file\n{}\n{}\n{}.{:09d}", fn, st.st_size, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec);
  }
  std::string archive, member;
  if (!split_zip_name(fn, archive, member)) return std::nullopt;
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!z) return std::nullopt;
  zip_stat_t zs;
  zip_stat_init(&zs);
  std::optional<std::string> id;
  zip_int64_t idx = member_index(z, member);
  if (idx >= 0 && zip_stat_index(z, static_cast<zip_uint64_t>(idx), 0, &zs) == 0 &&
      (zs.valid & ZIP_STAT_SIZE) && (zs.valid & ZIP_STAT_CRC))
    id = fmt::format("member\n{}\n{}\n{}\n{:08x}", archive, member, zs.size, zs.crc);
  zip_discard(z);
  return id;
}

ByteSourcePtr count_bytes(ByteSourcePtr src, std::atomic<uint64_t>* counter) {
  return std::make_unique<CountingSource>(std::move(src), counter);
}

ByteSourcePtr guard_zero_tail(ByteSourcePtr src) {
  return std::make_unique<ZeroTailGuard>(std::move(src));
}

ByteSourcePtr memory_source(std::string data, std::string name) {
  return std::make_unique<MemorySource>(std::move(data), std::move(name));
}

}  // namespace koralib::utils
