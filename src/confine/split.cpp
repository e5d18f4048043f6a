#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "confine/confine.h"
#include "media/write/output.h"

namespace confine {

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
  media::OutputFile::watchChild(pid);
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
      else if (said.size() < sizeof buf) said.append(buf, size_t(n));
    }
  }
  bool placed = service && service->placed();
  if (out) ::close(link[0]);
  ::close(told[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Ending end;
  end.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  if (end.status == 0 && out && !placed) end.status = 1;
  if (end.status == 0) return end;
  size_t cut = said.find('\n');
  if (cut != 0 && !said.empty()) end.said = said.substr(0, cut);
  return end;
}

}  // namespace confine
