/*
 * Walks a directory lazily and yields one entry per regular file, with a file ending in ".zip"
 * replaced by entries for its members. The factory at the end only builds the stream; the root is
 * opened by the first next() call, so a missing directory throws there. The walk is depth-first
 * over a stack of open directories, and archive members wait in a queue that is emptied before
 * reading goes on.
 */
#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "koralib/core/error.h"
#include "koralib/koradir/list.h"
#include "koralib/utils/logging.h"

namespace koralib::koradir {

Map ListingEntry::to_map() const {
  Map m{{"fn", fn}, {"ffn", ffn}};
  if (is_in_zip) {
    m.set("is_in_zip", 1);
    m.set("ffn_zip", ffn_zip);
  }
  return m;
}

std::vector<std::string> zip_members(const std::string& zfn) {
  int err = 0;
  zip_t* z = zip_open(zfn.c_str(), ZIP_RDONLY, &err);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = fmt::format("cannot read ZIP archive {}: {}", zfn, zip_error_strerror(&ze));
    zip_error_fini(&ze);
    throw IoError(msg);
  }
  std::vector<std::string> names;
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) {
      std::string msg = fmt::format("cannot read ZIP archive {}: {}", zfn, zip_strerror(z));
      // The message is built first because the text from zip_strerror belongs to the archive
      // handle, which zip_discard frees.
      zip_discard(z);
      throw IoError(msg);
    }
    names.emplace_back(name);
  }
  zip_discard(z);
  return names;
}

namespace {

class Lister : public Stream<ListingEntry> {
 public:
  Lister(std::string path, bool recursive) : root_(std::move(path)), recursive_(recursive) {}
  ~Lister() override {
    for (auto& f : stack_) closedir(f.dir);
  }

  bool next(ListingEntry& out) override {
    if (!started_) {
      started_ = true;
      open_dir(root_);
    }
    for (;;) {
      if (!queued_.empty()) {
        out = std::move(queued_.front());
        queued_.pop_front();
        return true;
      }
      if (stack_.empty()) return false;
      Frame& top = stack_.back();
      // readdir returns null both at the end and on failure, so only a cleared errno tells them
      // apart.
      errno = 0;
      dirent* de = readdir(top.dir);
      if (!de) {
        // Both errno and the path are saved before closedir can change the one and pop_back
        // destroys the other.
        int e = errno;
        std::string p = top.path;
        closedir(top.dir);
        stack_.pop_back();
        if (e) throw IoError(fmt::format("cannot list directory {}: {}", p, std::strerror(e)));
        continue;
      }
      std::string name = de->d_name;
      if (name == "." || name == "..") continue;
      std::string full = top.path + "/" + name;
      struct stat st {};
      if (::stat(full.c_str(), &st) != 0) continue;  // a broken link gives nothing
      if (S_ISREG(st.st_mode)) {
        // The size test keeps size() - 4 from wrapping on short names. The match is
        // case-sensitive, so "a.ZIP" is listed as a plain file.
        if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".zip") == 0) {
          // A member "x/b.txt" of "/d/a.zip" gets fn "a.zip", ffn "/d/a.zip/x/b.txt" and ffn_zip
          // "/d/a.zip". An empty archive yields nothing.
          for (auto& m : zip_members(full))
            queued_.push_back(ListingEntry{name, full + "/" + m, true, full});
        } else {
          out = ListingEntry{name, full, false, {}};
          return true;
        }
      } else if (S_ISDIR(st.st_mode) && recursive_) {
        // Links are followed, but a link back to a directory on the way down (the same
        // device and inode) would list it again and again.
        const Frame* same = nullptr;
        // Only directories still open on the current path are compared, so two links to one
        // directory outside that path are both listed.
        for (const auto& f : stack_)
          if (f.dev == st.st_dev && f.ino == st.st_ino) same = &f;
        if (same) {
          log::warning("not listing %s: it links back to %s", full, same->path);
          continue;
        }
        // This push may reallocate stack_, so top must not be used afterwards.
        open_dir(full);
      }
    }
  }

 private:
  struct Frame {
    std::string path;
    DIR* dir;
    dev_t dev;
    ino_t ino;
  };

  void open_dir(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (!d) throw IoError(fmt::format("cannot list directory {}: {}", path, std::strerror(errno)));
    struct stat st {};
    if (::fstat(dirfd(d), &st) != 0) {
      int e = errno;
      closedir(d);
      throw IoError(fmt::format("cannot list directory {}: {}", path, std::strerror(e)));
    }
    stack_.push_back(Frame{path, d, st.st_dev, st.st_ino});
  }

  std::string root_;
  bool recursive_;
  bool started_ = false;
  std::vector<Frame> stack_;
  std::deque<ListingEntry> queued_;
};

}  // namespace

StreamPtr<ListingEntry> koradir_list(const std::string& path, bool recursive) {
  return std::make_unique<Lister>(path, recursive);
}

}  // namespace koralib::koradir
