#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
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

Ending split(media::Output* out, int input, int says, const std::function<int()>& work) {
  int link[2] = {-1, -1}, told[2] = {-1, -1};
  if ((out && ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link) != 0) ||
      ::pipe2(told, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category());
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category());
  if (pid == 0) {
    // The child ends with this process, however it ends, and never
    // outlives it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) std::_Exit(1);
    // What it says goes through this process, which passes on one line.
    ::close(told[0]);
    if (::dup3(told[1], says, O_CLOEXEC) != says) std::_Exit(1);
    ::close(told[1]);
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
  ::close(told[1]);
  if (out) ::close(link[1]);
  std::optional<media::OutputFile::Service> service;
  if (out) service.emplace(*out, link[0], pid);
  // The requests on the link and what the child says, as they come, until
  // it has hung up both.
  std::string said;
  bool listening = out, hearing = true;
  while (listening || hearing) {
    pollfd wait[2] = {{listening ? link[0] : -1, POLLIN, 0}, {hearing ? told[0] : -1, POLLIN, 0}};
    if (::poll(wait, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (wait[0].revents) listening = service->answer();
    if (wait[1].revents) {
      char buf[4096];
      ssize_t n = ::read(told[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) hearing = false;
      // The first line, bounded: more is read and dropped.
      else if (said.size() < sizeof buf) said.append(buf, size_t(std::min<ssize_t>(n, 4096)));
    }
  }
  bool placed = service && service->placed();
  if (out) ::close(link[0]);
  ::close(told[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Ending end;
  end.status = !WIFEXITED(status) ? 1 : WEXITSTATUS(status) == 0 && out && !placed ? 1
                                                                             : WEXITSTATUS(status);
  if (end.status == 0) return end;
  size_t cut = said.find('\n');
  if (cut != 0 && !said.empty()) end.said = said.substr(0, cut);
  return end;
}

}  // namespace confine
