#include "confine/confine.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "confine/testing.h"

namespace confine {

namespace {

int abiCap = INT_MAX;
bool off = false;

// Landlock's interface, written out here because the kernel headers of the
// build machine may be older than the kernel that runs the program.
#ifndef SYS_landlock_create_ruleset
constexpr long SYS_landlock_create_ruleset = 444;
constexpr long SYS_landlock_add_rule = 445;
constexpr long SYS_landlock_restrict_self = 446;
#endif
constexpr unsigned createRulesetVersion = 1;
constexpr int rulePathBeneath = 1;

struct RulesetAttr {
  uint64_t fs = 0;
  uint64_t net = 0;      // ABI 4
  uint64_t scoped = 0;   // ABI 6
};
struct PathBeneath {
  uint64_t allowed;
  int32_t parent;
} __attribute__((packed));

namespace fs {
constexpr uint64_t writeFile = 1 << 1, readFile = 1 << 2, readDir = 1 << 3, refer = 1 << 13,
                   truncate = 1 << 14, ioctlDev = 1 << 15;
}  // namespace fs

// Every right an ABI knows of, so that whatever is not granted is refused.
RulesetAttr handled(int abi) {
  RulesetAttr r;
  r.fs = (uint64_t(1) << 13) - 1;  // ABI 1: execute to make a symbolic link
  if (abi >= 2) r.fs |= fs::refer;
  if (abi >= 3) r.fs |= fs::truncate;
  if (abi >= 5) r.fs |= fs::ioctlDev;
  if (abi >= 4) r.net = 3;     // binding and connecting TCP sockets
  if (abi >= 6) r.scoped = 3;  // abstract UNIX sockets, signals beyond the process
  return r;
}

size_t attrSize(int abi) {
  if (abi >= 6) return sizeof(RulesetAttr);
  if (abi >= 4) return offsetof(RulesetAttr, scoped);
  return offsetof(RulesetAttr, net);
}

class Landlock {
 public:
  explicit Landlock(int abi) : handled_(handled(abi)) {
    ruleset_ = int(::syscall(SYS_landlock_create_ruleset, &handled_, attrSize(abi), 0));
  }
  ~Landlock() {
    if (ruleset_ >= 0) ::close(ruleset_);
    if (!restricted_)
      for (int fd : held_) ::close(fd);
  }
  Landlock(const Landlock&) = delete;
  Landlock& operator=(const Landlock&) = delete;

  bool ok() const { return ruleset_ >= 0; }

  // Grants rights beneath what path names (a folder, or a file alone), if
  // anything is there. The kernel ties a rule to the file's inode,
  // which it may forget and make anew while nothing holds it (and the rule
  // would go with it): the process keeps a handle to it for good.
  void allow(const std::string& path, uint64_t rights, int flags = 0) {
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC | flags);
    if (fd < 0) return;
    held_.push_back(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    rights &= handled_.fs;
    // A file takes only the rights that act on a file.
    if (!S_ISDIR(st.st_mode)) rights &= fs::writeFile | fs::readFile | fs::truncate | fs::ioctlDev;
    PathBeneath rule{rights, fd};
    if (rights) ::syscall(SYS_landlock_add_rule, ruleset_, rulePathBeneath, &rule, 0);
  }

  bool restrict() {
    restricted_ = ::syscall(SYS_landlock_restrict_self, ruleset_, 0) == 0;
    return restricted_;
  }

 private:
  RulesetAttr handled_;
  int ruleset_ = -1;
  std::vector<int> held_;
  bool restricted_ = false;
};

int landlockAbi() {
  long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, createRulesetVersion);
  if (abi <= 0) return 0;
  return abi > abiCap ? abiCap : int(abi);
}

int landlock() {
  int abi = landlockAbi();
  if (abi == 0) return 0;
  Landlock ll(abi);
  if (!ll.ok()) return 0;
  // No rule at all: every right the ABI knows of is refused everywhere. The
  // input and the output are read and written through the descriptors the
  // run was given; what the C library would read on its own (the cores on
  // line, the overcommit policy) it does without.
#ifdef TESSIVO_SANITIZER
  // The sanitizers' runtimes read the process's own maps and threads (the
  // leak check at exit, reports).
  ll.allow("/proc/self", fs::readFile | fs::readDir, O_DIRECTORY);
#endif
  return ll.restrict() ? abi : 0;
}

// What the three commands call, on every path: memory, threads and their
// waits, clocks, I/O on the descriptors the run holds, the asking of the
// process that names the output, and the process's own signals and end.
// Nothing that takes a path: neither opening nor looking up, making,
// naming or removing a file, whatever Landlock would say.
constexpr const char* allowed[] = {
    // memory (mapped and protected as below)
    "brk", "munmap", "mremap", "madvise",
    // threads and waiting
    "futex", "set_robust_list", "rseq", "sched_yield", "getpid", "gettid",
    // the cores a thread may run on: the C library asks it of each thread
    // by its id (pthread_getattr_np), which no rule can tell from another
    // process's
    "sched_getaffinity",
    "exit", "exit_group", "restart_syscall",
    // signals of the process's own
    "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "sigaltstack",
    // clocks
    "clock_gettime", "clock_getres", "clock_nanosleep", "nanosleep", "gettimeofday",
    // descriptors: read, written, their size (fstat itself: the C library's
    // takes a path), the output's room, length and sync
    "read", "write", "readv", "writev", "pread64", "pwrite64", "lseek", "close", "dup",
    "dup2", "dup3", "fstat", "fstatfs", "ftruncate", "fsync", "fdatasync",
    // the C library's look at limits and the machine (thread stacks, cores);
    // prlimit64 only as below
    "getrlimit", "sysinfo", "getrandom",
#ifdef TESSIVO_SANITIZER
    // The sanitizers' runtimes: the leak check stops every thread with a
    // tracer of its own and reads the process's maps; reports name the
    // program.
    "mmap", "mprotect", "openat", "open", "newfstatat", "ptrace", "prctl", "wait4", "getdents", "getdents64", "readlink", "readlinkat", "getppid", "sched_getparam",
    "sched_getscheduler", "pipe2", "uname", "kill", "tgkill", "personality", "fcntl",
#endif
};

struct SeccompFree {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};

// One comparison of a call's argument n, as libseccomp's SCMP_A macros
// make it (they are C's compound literals): a value, or a mask and a value.
scmp_arg_cmp arg(unsigned n, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
  return {n, op, a, b};
}

bool seccomp(int link) {
  std::unique_ptr<void, SeccompFree> ctx(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
  if (!ctx) return false;
  void* c = ctx.get();
  // A filter would otherwise have the kernel turn off speculative store
  // bypass for the process (its default for seccomp), which slows every
  // loop that stores and loads; what it guards against is a read of the
  // process's own memory, which code taken over in it has anyway.
  seccomp_attr_set(c, SCMP_FLTATR_CTL_SSB, 1);
  for (const char* name : allowed) {
    int nr = seccomp_syscall_resolve_name(name);
    if (nr != __NR_SCMP_ERROR && seccomp_rule_add(c, SCMP_ACT_ALLOW, nr, 0) != 0) return false;
  }
  // New threads, not new processes. clone3's flags lie behind a pointer the
  // filter cannot read: it is said to be missing, and the C library falls
  // back to clone.
  bool rc = seccomp_rule_add(c, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  // The C library asks whether standard output is a terminal.
  rc = rc && seccomp_rule_add(c, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1,
                              arg(1, SCMP_CMP_EQ, TCGETS)) == 0;
  // Messages on the link to the process that names the output, and on no
  // other descriptor (standard output may be a socket).
  for (int call : {SCMP_SYS(sendmsg), SCMP_SYS(recvmsg)})
    if (link >= 0)
      rc = rc && seccomp_rule_add(c, SCMP_ACT_ALLOW, call, 1,
                                  arg(0, SCMP_CMP_EQ, scmp_datum_t(link))) == 0;
  // Limits are read, the process's own (thread stacks): another process's
  // could be lowered, or read, and none may be set.
  rc = rc && seccomp_rule_add(c, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2, arg(0, SCMP_CMP_EQ, 0),
                              arg(2, SCMP_CMP_EQ, 0)) == 0;
#ifndef TESSIVO_SANITIZER
  // Memory is never made executable: code taken over cannot bring code of
  // its own to run (the program's is mapped before, and nothing is built
  // at run time).
  for (int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)})
    rc = rc && seccomp_rule_add(c, SCMP_ACT_ALLOW, call, 1,
                                arg(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0;
  // A descriptor's flags and copies, as the code and its libraries use
  // them; never an owner to signal (F_SETOWN, F_SETSIG) nor O_ASYNC, by
  // which the process could signal the one reading its output.
  for (int cmd : {F_GETFD, F_SETFD, F_GETFL, F_DUPFD, F_DUPFD_CLOEXEC})
    rc = rc && seccomp_rule_add(c, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 1,
                                arg(1, SCMP_CMP_EQ, scmp_datum_t(cmd))) == 0;
  rc = rc && seccomp_rule_add(c, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 2, arg(1, SCMP_CMP_EQ, F_SETFL),
                              arg(2, SCMP_CMP_MASKED_EQ, O_ASYNC, 0)) == 0;
#endif
#ifdef TESSIVO_SANITIZER
  rc = rc && seccomp_rule_add(c, SCMP_ACT_ALLOW, SCMP_SYS(clone), 0) == 0;
#else
  // Threads are named, for whoever looks at the process.
  rc = rc && seccomp_rule_add(c, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1,
                              arg(0, SCMP_CMP_EQ, PR_SET_NAME)) == 0;
  // A thread as the C library makes one, and nothing more: no namespace,
  // no other signal at its end.
  constexpr scmp_datum_t thread = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND |
                                  CLONE_THREAD | CLONE_SYSVSEM | CLONE_SETTLS |
                                  CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
  rc = rc && seccomp_rule_add(c, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                              arg(0, SCMP_CMP_MASKED_EQ, ~thread | CLONE_THREAD, CLONE_THREAD)) == 0;
  // Signals to this process only (a signal that ends the run is raised again
  // after its clean-up).
  auto pid = scmp_datum_t(::getpid());
  rc = rc && seccomp_rule_add(c, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, arg(0, SCMP_CMP_EQ, pid)) == 0;
  rc = rc && seccomp_rule_add(c, SCMP_ACT_ALLOW, SCMP_SYS(kill), 1, arg(0, SCMP_CMP_EQ, pid)) == 0;
#endif
  return rc && seccomp_load(c) == 0;
}

// The child's memory, in bytes of data (its heap, its threads' stacks).
[[maybe_unused]] constexpr rlim_t dataBytes = rlim_t(8) << 30;
// Threads it may start beyond what the user runs already.
constexpr rlim_t threads = 1024;

// Lowers a limit to at most value, never raising what it was.
void lower(int resource, rlim_t value) {
  struct rlimit now;
  if (::getrlimit(resource, &now) != 0) return;
  rlim_t to = now.rlim_max < value ? now.rlim_max : value;
  if (now.rlim_cur <= to && now.rlim_max == to) return;
  struct rlimit set = {now.rlim_cur < to ? now.rlim_cur : to, to};
  ::setrlimit(resource, &set);
}

// The bounds of the run's work, set before it reads a byte, which code
// taken over in it can only lower (no new limit may be set after).
void bound() {
  // A crash leaves no image of the process, and the input's content in it,
  // on disk.
  lower(RLIMIT_CORE, 0);
#ifndef TESSIVO_SANITIZER
  // Memory: several times what the heaviest job touches (a 4K proxy on
  // every core, a mix of two dozen tracks); past it, allocations fail and
  // the run says memory ran short. The sanitizers' shadow memory alone
  // passes it.
  lower(RLIMIT_DATA, dataBytes);
#endif
  // Threads: the kernel counts them by user, and not for root. Beyond the
  // user's threads now (at most the system's), what the work starts at
  // most, many times over.
  struct sysinfo machine;
  if (::getuid() != 0 && ::sysinfo(&machine) == 0) lower(RLIMIT_NPROC, machine.procs + threads);
}

}  // namespace

void closeInherited() {
  if (off) return;
  ::close_range(3, ~0u, 0);
  int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (none >= 0 && none != STDIN_FILENO) {
    ::dup2(none, STDIN_FILENO);
    ::close(none);
  }
}

void capAbiForTesting(int abi) { abiCap = abi; }
void offForTesting() { off = true; }

Applied apply(int link) {
  Applied done;
  if (off) return done;
  bound();
  // Without it neither Landlock nor a filter may be set by an unprivileged
  // process; it also keeps an exec's set-user-ID bits from counting.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return done;
  done.landlock = landlock();
  done.seccomp = seccomp(link);
  return done;
}

}  // namespace confine
