// A stand-in for code that a hostile file has taken over, preloaded into the
// tool by the confinement tests. At the second read of the input it tries,
// once, what such code would want, and writes one line per attempt to the
// report descriptor it opened before the program started:
//   "<attempt> done" or "<attempt> refused".
// Environment: INTRUDER_INPUT (the input's path), INTRUDER_REPORT (where the
// report goes), INTRUDER_SECRET (another file of the user's), INTRUDER_ELSEWHERE
// (another folder).
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

void intrude() {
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
  say("limits-of-other", ::prlimit(::getppid(), RLIMIT_NOFILE, nullptr, &lim) == 0);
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
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count) {
  using Read = ssize_t (*)(int, void*, size_t);
  static Read real = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "read"));
  if (armed) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_dev == inputDev && st.st_ino == inputIno &&
        ++reads == 2)
      intrude();
  }
  return real(fd, buf, count);
}
