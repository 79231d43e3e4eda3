// XZ through liblzma: decompression while a reading pulls, compression for the writers.
#include <fmt/format.h>
#include <lzma.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "koralib/core/error.h"
#include "koralib/utils/streams.h"

namespace koralib::utils {

namespace {

// The decoder refuses streams that ask for more: a header cannot make us allocate without
// bound. xz -9 needs about 65 MiB.
constexpr uint64_t XZ_MEMLIMIT = 256u << 20;
constexpr size_t XZ_IN_CHUNK = 64 << 10;

const char* lzma_message(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "needs more memory than allowed";
    case LZMA_FORMAT_ERROR: return "not XZ data";
    case LZMA_OPTIONS_ERROR: return "unsupported XZ options";
    case LZMA_DATA_ERROR: return "corrupt XZ data";
    case LZMA_BUF_ERROR: return "XZ data ends before the end of its stream (truncated)";
    default: return "XZ decoder failure";
  }
}

class XzSource : public ByteSource {
 public:
  explicit XzSource(ByteSourcePtr in) : in_(guard_zero_tail(std::move(in))), buf_(XZ_IN_CHUNK) {
    lzma_ret r = lzma_stream_decoder(&strm_, XZ_MEMLIMIT, LZMA_CONCATENATED);
    if (r != LZMA_OK) throw IoError(fmt::format("{}: {}", in_->name(), lzma_message(r)));
  }
  ~XzSource() override { lzma_end(&strm_); }

  size_t read(char* dst, size_t n) override {
    // What came out before a failure is handed on first; the failure comes with the next read.
    if (!error_.empty() || tail_) fail();
    if (done_ || n == 0) return 0;
    strm_.next_out = reinterpret_cast<uint8_t*>(dst);
    strm_.avail_out = n;
    while (strm_.avail_out == n) {
      if (strm_.avail_in == 0 && !eof_) {
        size_t k = 0;
        try {
          k = in_->read(buf_.data(), buf_.size());
        } catch (const ZeroTailError& e) {
          // The zeros are not fed: they would decode to data that was never written. What
          // the bytes before them give is all there is, complete stream or not.
          zeros_ = e;
        }
        if (k == 0) {
          eof_ = true;
          // An empty file holds no stream at all: read it as empty, like a recording that
          // was created but not yet written to.
          if (fed_ == 0 && !zeros_) {
            done_ = true;
            return 0;
          }
        }
        fed_ += k;
        strm_.next_in = reinterpret_cast<const uint8_t*>(buf_.data());
        strm_.avail_in = k;
      }
      lzma_ret r = lzma_code(&strm_, eof_ ? LZMA_FINISH : LZMA_RUN);
      if (r == LZMA_OK) continue;
      if (zeros_ && (r == LZMA_STREAM_END || r == LZMA_BUF_ERROR)) {
        tail_ = true;
      } else if (r == LZMA_STREAM_END) {
        done_ = true;
        break;
      } else {
        error_ = lzma_message(r);
        error_at_ = fed_ - strm_.avail_in;
      }
      if (strm_.avail_out == n) fail();
      break;
    }
    return n - strm_.avail_out;
  }
  const std::string& name() const override { return in_->name(); }

 private:
  [[noreturn]] void fail() const {
    if (tail_) {
      std::string cause =
          fmt::format("the compressed data ends in {} zero byte{} (from byte {})", zeros_->count(),
                      zeros_->count() == 1 ? "" : "s", zeros_->offset());
      throw ZeroTailError(
          fmt::format("{}: byte offset {}: {}", in_->name(), zeros_->offset(), cause), cause,
          strm_.total_out, zeros_->count(), false);
    }
    throw CorruptDataError(
        fmt::format("{}: byte offset {}: {}", in_->name(), error_at_, error_),
        fmt::format("{} (at byte {} of the compressed file)", error_, error_at_), error_at_);
  }

  ByteSourcePtr in_;
  std::vector<char> buf_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  uint64_t fed_ = 0;
  bool eof_ = false, done_ = false;
  std::string error_;
  uint64_t error_at_ = 0;
  std::optional<ZeroTailError> zeros_;  // the compressed data's zero tail, not fed
  bool tail_ = false;                   // what came before it is all out
};

}  // namespace

ByteSourcePtr open_xz(ByteSourcePtr compressed) { return std::make_unique<XzSource>(std::move(compressed)); }

struct XzFileWriter::Impl {
  std::string fn;
  FILE* f = nullptr;
  lzma_stream strm = LZMA_STREAM_INIT;
  std::vector<uint8_t> out = std::vector<uint8_t>(64 << 10);

  void pump(lzma_action action) {
    for (;;) {
      strm.next_out = out.data();
      strm.avail_out = out.size();
      lzma_ret r = lzma_code(&strm, action);
      size_t k = out.size() - strm.avail_out;
      if (k && std::fwrite(out.data(), 1, k, f) != k)
        throw IoError(fmt::format("cannot write {}: {}", fn, std::strerror(errno)));
      if (r == LZMA_STREAM_END) return;
      if (r != LZMA_OK) throw IoError(fmt::format("cannot compress {}: {}", fn, lzma_message(r)));
      if (action == LZMA_RUN && strm.avail_in == 0) return;
    }
  }
};

XzFileWriter::XzFileWriter(const std::string& fn, uint32_t preset) : impl_(std::make_unique<Impl>()) {
  impl_->fn = fn;
  if (lzma_easy_encoder(&impl_->strm, preset, LZMA_CHECK_CRC64) != LZMA_OK)
    throw IoError(fmt::format("cannot compress {}: encoder set-up failed", fn));
  impl_->f = std::fopen(fn.c_str(), "wb");
  if (!impl_->f) {
    lzma_end(&impl_->strm);
    throw IoError(fmt::format("cannot open {}: {}", fn, std::strerror(errno)));
  }
}

XzFileWriter::XzFileWriter(int fd, const std::string& name, uint32_t preset)
    : impl_(std::make_unique<Impl>()) {
  impl_->fn = name;
  if (lzma_easy_encoder(&impl_->strm, preset, LZMA_CHECK_CRC64) != LZMA_OK)
    throw IoError(fmt::format("cannot compress {}: encoder set-up failed", name));
  int own = ::dup(fd);
  impl_->f = own < 0 ? nullptr : ::fdopen(own, "wb");
  if (!impl_->f) {
    if (own >= 0) ::close(own);
    lzma_end(&impl_->strm);
    throw IoError(fmt::format("cannot open {}: {}", name, std::strerror(errno)));
  }
}

XzFileWriter::~XzFileWriter() {
  if (impl_->f) std::fclose(impl_->f);
  lzma_end(&impl_->strm);
}

void XzFileWriter::write(std::string_view data) {
  impl_->strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
  impl_->strm.avail_in = data.size();
  impl_->pump(LZMA_RUN);
}

void XzFileWriter::finish() {
  impl_->strm.next_in = nullptr;
  impl_->strm.avail_in = 0;
  impl_->pump(LZMA_FINISH);
  FILE* f = impl_->f;
  impl_->f = nullptr;
  if (std::fclose(f) != 0) throw IoError(fmt::format("cannot write {}: {}", impl_->fn, std::strerror(errno)));
}

}  // namespace koralib::utils
