#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "confine/confine.h"
#include "media/write/output.h"

namespace confine {

namespace {

std::atomic<pid_t> child{0};


// Ends the child, removes what this process was writing of the output, and
// ends as the signal would have ended it.
extern "C" void endBoth(int sig) {
  pid_t pid = child.load();
  if (pid > 0) ::kill(pid, SIGKILL);
  media::OutputFile::abandon();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void watchSignals() {
  struct sigaction sa = {};
  sa.sa_handler = endBoth;
  sigemptyset(&sa.sa_mask);
  // Every signal whose default action ends the process, but those ignored
  // (SIGPIPE, SIGXFSZ) and those whose handler someone else set (a
  // sanitizer).
  int signals[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                   SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
                   SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
  auto watch = [&](int sig) {
    struct sigaction old = {};
    if (::sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
        old.sa_handler == SIG_DFL)
      ::sigaction(sig, &sa, nullptr);
  };
  for (int sig : signals) watch(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) watch(sig);
}

}  // namespace

int split(media::Output* out, int input, const std::function<int()>& work) {
  int link[2] = {-1, -1};
  if (out && ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link) != 0)
    throw std::system_error(errno, std::generic_category());
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category());
  if (pid == 0) {
    // The child ends with this process, however it ends, and never
    // outlives it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) std::_Exit(1);
    if (out) {
      ::close(link[0]);
      if (out->unnamed >= 0) ::close(std::exchange(out->unnamed, -1));
      out->link = link[1];
    }
    apply(out ? link[1] : -1);
    std::exit(work());
  }
  child.store(pid);
  watchSignals();
  if (input >= 0) ::close(input);
  bool placed = false;
  if (out) {
    ::close(link[1]);
    placed = media::OutputFile::serve(*out, link[0], pid);
    ::close(link[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return 1;
  if (WEXITSTATUS(status) == 0 && out && !placed) return 1;
  return WEXITSTATUS(status);
}

}  // namespace confine
