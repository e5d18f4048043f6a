// Preloaded by the tests to stand for a disk that fails late in a file:
// reads of the file at BADREAD_INPUT slow down past the fraction
// BADREAD_SLOW of it (2 ms each) and fail with EIO past BADREAD_FAIL, so
// that a reading that meets the failure comes to it late, after the rest.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "preload.h"

namespace {

using preload::next;

double fraction(const char* name) {
  const char* v = preload::setting(name);
  return v ? std::strtod(v, nullptr) : 2.0;
}

// Whether a read of n bytes at off of fd may go on: false with errno set
// where it fails.
// The input, looked up before the program starts: once confined, a run
// may look up no path.
struct stat input;
bool known = false;

__attribute__((constructor)) void find() {
  const char* path = std::getenv("BADREAD_INPUT");
  known = path && ::stat(path, &input) == 0;
}

bool allowed(int fd, off_t off, size_t n) {
  struct stat st;
  if (!known || preload::fileStat(fd, &st) != 0 || st.st_dev != input.st_dev ||
      st.st_ino != input.st_ino)
    return true;
  double at = double(off + off_t(n)) / double(input.st_size);
  if (at > fraction("BADREAD_FAIL")) {
    errno = EIO;
    return false;
  }
  if (at > fraction("BADREAD_SLOW")) {
    timespec pause{0, 2000000};
    ::nanosleep(&pause, nullptr);
  }
  return true;
}

}  // namespace

extern "C" {
ssize_t read(int fd, void* buf, size_t n) {
  off_t off = ::lseek(fd, 0, SEEK_CUR);
  if (off >= 0 && !allowed(fd, off, n)) return -1;
  return next<ssize_t (*)(int, void*, size_t)>("read")(fd, buf, n);
}
ssize_t pread64(int fd, void* buf, size_t n, off64_t off) {
  if (!allowed(fd, off_t(off), n)) return -1;
  return next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64")(fd, buf, n, off);
}
ssize_t pread(int fd, void* buf, size_t n, off_t off) {
  if (!allowed(fd, off, n)) return -1;
  return next<ssize_t (*)(int, void*, size_t, off_t)>("pread")(fd, buf, n, off);
}
}
