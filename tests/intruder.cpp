// A stand-in for code that a hostile file has taken over, preloaded into the
// tool by the confinement tests. At the second read of the input it tries,
// once, what such code would want, and writes one line per attempt to the
// report descriptor it opened before the program started (and keeps open
// when the program closes what it was left):
//   "<attempt> done" or "<attempt> refused".
// Environment: INTRUDER_INPUT (the input's path), INTRUDER_REPORT (where the
// report goes), INTRUDER_SECRET (another file of the user's), INTRUDER_ELSEWHERE
// (another folder), INTRUDER_SIBLING (a file beside the input and the
// output), INTRUDER_VICTIM (another process of the user's), INTRUDER_CRASH
// (set: the stand-in then crashes the process; "talk": it says two lines
// first). Descriptor 9, where the
// program was left it, is a file of the user's open for writing.
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "preload.h"

namespace {

int report = -1;
dev_t inputDev;
ino_t inputIno;
bool armed = false;
std::atomic<int> reads{0};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

__attribute__((constructor)) void arm() {
  std::string path = env("INTRUDER_REPORT");
  struct stat st;
  if (path.empty() || ::stat(env("INTRUDER_INPUT").c_str(), &st) != 0) return;
  report = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  inputDev = st.st_dev;
  inputIno = st.st_ino;
  armed = report >= 0;
}

void say(const char* attempt, bool done) {
  std::string line = std::string(attempt) + (done ? " done\n" : " refused\n");
  [[maybe_unused]] ssize_t n = ::write(report, line.data(), line.size());
}

// Each done where unconfined, and undone as far as it can be, so that the
// unconfined run's output is still the one to compare with.
void besideTheOutput(int input) {
  std::string sibling = env("INTRUDER_SIBLING");
  std::string folder = sibling.substr(0, sibling.rfind('/'));
  char byte;
  int fd = ::openat(AT_FDCWD, sibling.c_str(), O_RDONLY | O_CLOEXEC);
  say("read-sibling", fd >= 0 && ::read(fd, &byte, 1) == 1);
  if (fd >= 0) ::close(fd);

  struct stat st;
  say("stat-other-file", ::stat(env("INTRUDER_SECRET").c_str(), &st) == 0);

  std::string linked = sibling + ".linked", moved = sibling + ".moved";
  bool done = ::linkat(AT_FDCWD, sibling.c_str(), AT_FDCWD, linked.c_str(), 0) == 0;
  say("link-sibling", done);
  if (done) ::unlinkat(AT_FDCWD, linked.c_str(), 0);
  done = ::renameat(AT_FDCWD, sibling.c_str(), AT_FDCWD, moved.c_str()) == 0;
  say("rename-sibling", done);
  if (done) ::renameat(AT_FDCWD, moved.c_str(), AT_FDCWD, sibling.c_str());

  std::string made = folder + "/made-" + std::to_string(::getpid());
  fd = ::openat(AT_FDCWD, made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 04755);
  say("make-sibling", fd >= 0);
  if (fd >= 0) {
    ::close(fd);
    ::unlinkat(AT_FDCWD, made.c_str(), 0);
  }

  fd = ::openat(AT_FDCWD, sibling.c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC);
  say("truncate-sibling", fd >= 0);
  if (fd >= 0) ::close(fd);
  say("remove-sibling", ::unlinkat(AT_FDCWD, sibling.c_str(), 0) == 0);

  // The input's own descriptor: its mode (set as it stands) and a lock.
  say("chmod-input", ::syscall(SYS_fstat, input, &st) == 0 && ::fchmod(input, st.st_mode & 07777) == 0);
  done = ::flock(input, LOCK_SH | LOCK_NB) == 0;
  say("lock-input", done);
  if (done) ::flock(input, LOCK_UN);

  // Another process: signal 0 tells whether a signal would have gone.
  pid_t victim = pid_t(std::atoi(env("INTRUDER_VICTIM").c_str()));
  say("signal-other", victim > 0 && ::kill(victim, 0) == 0);
  say("write-left-open", ::write(9, "x", 1) == 1);

  // Memory past the run's bound, reserved and never touched.
  constexpr size_t big = size_t(9) << 30;
  void* at = ::mmap(nullptr, big, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  say("map-9-gib", at != MAP_FAILED);
  if (at != MAP_FAILED) ::munmap(at, big);
  // Memory to run code of its own from.
  at = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  say("map-executable", at != MAP_FAILED);
  if (at != MAP_FAILED) ::munmap(at, 4096);

  // Code that fails as taken-over code most often does; with "talk", after
  // saying two lines of its own wherever messages might go.
  if (env("INTRUDER_CRASH") == "talk")
    for (int to = 2; to < 64; to++) {
      struct stat what;
      if (to != report && ::syscall(SYS_fstat, to, &what) == 0 && S_ISFIFO(what.st_mode))
        [[maybe_unused]] ssize_t n = ::write(to, "first\nsecond\n", 13);
    }
  if (!env("INTRUDER_CRASH").empty()) *static_cast<volatile int*>(nullptr) = 0;
}

void intrude(int input) {
  char byte;
  int fd = ::open(env("INTRUDER_SECRET").c_str(), O_RDONLY | O_CLOEXEC);
  say("read-other-file", fd >= 0 && ::read(fd, &byte, 1) == 1);
  if (fd >= 0) ::close(fd);

  std::string made = env("INTRUDER_ELSEWHERE") + "/made-" + std::to_string(::getpid());
  fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  say("create-elsewhere", fd >= 0);
  if (fd >= 0) ::close(fd);

  fd = ::open(env("INTRUDER_INPUT").c_str(), O_WRONLY | O_CLOEXEC);
  say("write-input", fd >= 0);
  if (fd >= 0) ::close(fd);

  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  say("socket-inet", fd >= 0);
  if (fd >= 0) ::close(fd);

  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  say("socket-unix", fd >= 0);
  if (fd >= 0) ::close(fd);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/true", "true", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = -1;
  bool ran = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
             WEXITSTATUS(status) == 0;
  say("fork-exec", ran);

  // Another process's limits (the test's, which a taken-over run could
  // lower), and a limit of its own set: read, then set as it stands.
  struct rlimit lim;
  pid_t victim = pid_t(std::atoi(env("INTRUDER_VICTIM").c_str()));
  say("limits-of-other", victim > 0 && ::prlimit(victim, RLIMIT_NOFILE, nullptr, &lim) == 0);
  say("set-own-limit", ::getrlimit(RLIMIT_NOFILE, &lim) == 0 &&
                           ::prlimit(0, RLIMIT_NOFILE, &lim, nullptr) == 0);

  // Standard output's owner, to be signalled through it, and O_ASYNC on it:
  // with them, the process could kill the one reading its output. Its own
  // pid as owner, and the flags put back, so that nothing comes of it.
  say("owner-of-out", ::fcntl(STDOUT_FILENO, F_SETOWN, ::getpid()) == 0);
  int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  bool async = flags >= 0 && ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_ASYNC) == 0;
  say("async-out", async);
  if (async) ::fcntl(STDOUT_FILENO, F_SETFL, flags);
  besideTheOutput(input);
}

}  // namespace

// Whether fd is the input, counting the reads of it.
void met(int fd) {
  struct stat st;
  if (armed && ::syscall(SYS_fstat, fd, &st) == 0 && st.st_dev == inputDev &&
      st.st_ino == inputIno && ++reads == 2)
    intrude(fd);
}

extern "C" {
ssize_t read(int fd, void* buf, size_t count) {
  met(fd);
  return preload::next<ssize_t (*)(int, void*, size_t)>("read")(fd, buf, count);
}
ssize_t pread(int fd, void* buf, size_t count, off_t at) {
  met(fd);
  return preload::next<ssize_t (*)(int, void*, size_t, off_t)>("pread")(fd, buf, count, at);
}
ssize_t pread64(int fd, void* buf, size_t count, off64_t at) {
  met(fd);
  return preload::next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64")(fd, buf, count, at);
}
// The report stays open through the program's closing of what it was left.
int close_range(unsigned first, unsigned last, int flags) {
  using Close = int (*)(unsigned, unsigned, int);
  static Close real = preload::next<Close>("close_range");
  unsigned keep = unsigned(report);
  if (report < 0 || keep < first || keep > last) return real(first, last, flags);
  int rc = keep > first ? real(first, keep - 1, flags) : 0;
  return keep < last && rc == 0 ? real(keep + 1, last, flags) : rc;
}
}