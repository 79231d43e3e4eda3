// Preloaded (LD_PRELOAD) into a program under test: the disk that holds one file is full. The
// file that KORA_FULL_DISK_FILE names when the program starts cannot grow beyond the size it
// had then: a write past that end writes what fits and then fails with ENOSPC, and so does a
// reservation of more. Every other file is left alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

dev_t full_dev;
ino_t full_ino;
off_t room_end = -1;

__attribute__((constructor)) void find_the_full_file() {
  const char* fn = getenv("KORA_FULL_DISK_FILE");
  struct stat st;
  if (fn && stat(fn, &st) == 0) {
    full_dev = st.st_dev;
    full_ino = st.st_ino;
    room_end = st.st_size;
  }
}

bool on_the_full_disk(int fd) {
  struct stat st;
  return room_end >= 0 && fstat(fd, &st) == 0 && st.st_dev == full_dev && st.st_ino == full_ino;
}

// How much of n bytes at `off` still fits; -1 with errno ENOSPC when nothing does.
ssize_t fitting(int fd, off_t off, size_t n) {
  if (n == 0 || off < 0 || !on_the_full_disk(fd)) return static_cast<ssize_t>(n);
  if (off >= room_end) {
    errno = ENOSPC;
    return -1;
  }
  return static_cast<size_t>(room_end - off) < n ? static_cast<ssize_t>(room_end - off)
                                                 : static_cast<ssize_t>(n);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t n) {
  int was = errno;
  off_t off = lseek(fd, 0, SEEK_CUR);  // a pipe has no offset and no disk
  errno = was;
  ssize_t fits = fitting(fd, off, n);
  if (fits < 0) return -1;
  return syscall(SYS_write, fd, buf, static_cast<size_t>(fits));
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  ssize_t fits = fitting(fd, off, n);
  if (fits < 0) return -1;
  return syscall(SYS_pwrite64, fd, buf, static_cast<size_t>(fits), off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) { return pwrite(fd, buf, n, off); }

int fallocate(int fd, int mode, off_t off, off_t len) {
  if (on_the_full_disk(fd) && off + len > room_end) {
    errno = ENOSPC;
    return -1;
  }
  return static_cast<int>(syscall(SYS_fallocate, fd, mode, off, len));
}

int fallocate64(int fd, int mode, off_t off, off_t len) { return fallocate(fd, mode, off, len); }

int posix_fallocate(int fd, off_t off, off_t len) {
  return fallocate(fd, 0, off, len) == 0 ? 0 : errno;
}

int posix_fallocate64(int fd, off_t off, off_t len) { return posix_fallocate(fd, off, len); }

}  // extern "C"
