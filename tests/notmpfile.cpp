// Preloaded by the tests to stand for a filesystem without unnamed files
// (some network and FUSE filesystems): opening with O_TMPFILE fails with
// EOPNOTSUPP, as there.
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

#include "preload.h"

namespace {

using preload::next;

bool unnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

mode_t modeOf(int flags, va_list ap) {
  return (flags & O_CREAT) || unnamed(flags) ? mode_t(va_arg(ap, int)) : 0;
}

// The call as the C library would make it, unless it asks for an unnamed
// file.
int opened(const char* name, int dir, const char* path, int flags, mode_t mode) {
  if (unnamed(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return next<int (*)(int, const char*, int, ...)>(name)(dir, path, flags, mode);
}

}  // namespace

// Both names the C library gives the call, with the mode read as it reads it.
#define OPENAT(name)                                \
  int name(int dir, const char* path, int flags, ...) { \
    va_list ap;                                     \
    va_start(ap, flags);                            \
    mode_t mode = modeOf(flags, ap);                \
    va_end(ap);                                     \
    return opened(#name, dir, path, flags, mode);   \
  }

extern "C" {
OPENAT(openat)
OPENAT(openat64)
}
