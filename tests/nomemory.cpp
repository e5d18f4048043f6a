// Preloaded by the tests to stand for memory that runs out part-way through
// a run: the first NOMEMORY_AFTER allocations are made, and every one after
// them fails as the C library's fails (null, ENOMEM), on every thread.
// Without the variable nothing is refused. NOMEMORY_COUNT names a file that
// gets, at a normal exit, how many allocations the run asked for. Releases
// are the C library's own.
//
// One allocation is never refused: the C library's record of a thread-local
// object's destructor, which it ends the process on when it cannot have it
// (zimg's last error message is such an object, first used when a graph
// fails), whatever the program does.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
// The C library's allocator under the names it keeps for those who replace
// its public ones: no lookup, which would itself allocate.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

long limit = -1;
std::atomic<long> made{0};
int count = -1;

// Opened before the run starts: a confined run may open nothing new.
__attribute__((constructor)) void arm() {
  const char* n = std::getenv("NOMEMORY_AFTER");
  if (n && *n) limit = std::strtol(n, nullptr, 10);
  const char* path = std::getenv("NOMEMORY_COUNT");
  if (path && *path) count = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

__attribute__((destructor)) void tell() {
  if (count < 0) return;
  char line[32];
  int n = std::snprintf(line, sizeof line, "%ld\n", made.load());
  [[maybe_unused]] ssize_t w = ::write(count, line, size_t(n));
  ::close(count);
}

bool refused(const void* caller = nullptr) {
  if (made.fetch_add(1, std::memory_order_relaxed) < limit || limit < 0) return false;
  Dl_info at;
  if (caller && ::dladdr(caller, &at) && at.dli_sname &&
      std::strcmp(at.dli_sname, "__cxa_thread_atexit_impl") == 0)
    return false;
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" {

void* malloc(size_t n) { return refused() ? nullptr : __libc_malloc(n); }

void* calloc(size_t k, size_t n) {
  return refused(__builtin_return_address(0)) ? nullptr : __libc_calloc(k, n);
}

void* realloc(void* p, size_t n) {
  // A release, not an allocation.
  if (p && n == 0) return __libc_realloc(p, 0);
  return refused() ? nullptr : __libc_realloc(p, n);
}

void* reallocarray(void* p, size_t k, size_t n) {
  size_t bytes;
  if (__builtin_mul_overflow(k, n, &bytes)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, bytes);
}

void* memalign(size_t align, size_t n) { return refused() ? nullptr : __libc_memalign(align, n); }

void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }

// FFmpeg's av_malloc.
int posix_memalign(void** out, size_t align, size_t n) {
  if (align == 0 || (align & (align - 1)) != 0 || align % sizeof(void*) != 0) return EINVAL;
  if (refused()) return ENOMEM;
  void* p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
