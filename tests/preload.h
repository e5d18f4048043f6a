// What the tests' preloaded stand-ins share: the call they stand in front
// of, and how they read what the test tells them.
#pragma once

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace preload {

// The next definition of the call name, the C library's.
template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// A setting from the environment, or null where it is not set.
inline const char* setting(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// What fd is, by the system call itself: a confined run may look up no
// path, and the C library's fstat takes one (an empty one).
inline int fileStat(int fd, struct stat* st) { return int(::syscall(SYS_fstat, fd, st)); }

}  // namespace preload
