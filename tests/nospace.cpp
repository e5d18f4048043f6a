// Preloaded by the tests to stand for a filesystem with little room, whoever
// runs them: fstatvfs says NOSPACE_FREE bytes are free, and a file cannot
// grow past NOSPACE_FULL bytes, its writes failing there with ENOSPC as on
// a disk that is full (another program's files may have filled it since the
// run looked). Either may be left unset.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "preload.h"

namespace {

using preload::next;

// The variable's bytes, or -1 where it is not set.
int64_t bytes(const char* name) {
  const char* v = preload::setting(name);
  return v ? std::strtoll(v, nullptr, 10) : -1;
}

template <typename Vfs>
int statvfsOf(const char* name, int fd, Vfs* out) {
  int rc = next<int (*)(int, Vfs*)>(name)(fd, out);
  int64_t free = bytes("NOSPACE_FREE");
  if (rc == 0 && free >= 0 && out->f_frsize > 0) {
    out->f_bavail = uint64_t(free) / out->f_frsize;
    out->f_bfree = out->f_bavail;
  }
  return rc;
}

// A write to a file that would take it past the limit writes what fits, as
// the kernel does, and fails once nothing does.
template <typename Off>
ssize_t written(const char* name, int fd, const void* data, size_t size, Off at) {
  int64_t full = bytes("NOSPACE_FULL");
  struct stat st;
  if (full >= 0 && size > 0 && preload::fileStat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      at + int64_t(size) > full) {
    if (at >= full) {
      errno = ENOSPC;
      return -1;
    }
    size = size_t(full - at);
  }
  return next<ssize_t (*)(int, const void*, size_t, Off)>(name)(fd, data, size, at);
}

}  // namespace

extern "C" {
int fstatvfs(int fd, struct statvfs* out) { return statvfsOf("fstatvfs", fd, out); }
int fstatvfs64(int fd, struct statvfs64* out) { return statvfsOf("fstatvfs64", fd, out); }
ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  return written("pwrite", fd, data, size, at);
}
ssize_t pwrite64(int fd, const void* data, size_t size, off64_t at) {
  return written("pwrite64", fd, data, size, at);
}
}
