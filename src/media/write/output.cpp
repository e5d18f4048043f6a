#include "media/write/output.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>

namespace media {

namespace {

// The hidden file being written, so that a signal that ends the process
// removes it. One output at a time is written in a process.
std::atomic<int> pendingDir{-1};
char pendingName[32];

extern "C" void removePending(int sig) {
  int dir = pendingDir.load();
  if (dir >= 0) ::unlinkat(dir, pendingName, 0);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void watch(int dir, const std::string& name) {
  if (name.size() >= sizeof pendingName) return;
  std::memcpy(pendingName, name.c_str(), name.size() + 1);
  pendingDir.store(dir);
  struct sigaction sa = {};
  sa.sa_handler = removePending;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void unwatch() { pendingDir.store(-1); }

std::string reasonOf(int err) { return std::strerror(err); }

}  // namespace

std::unique_ptr<OutputFile> OutputFile::open(const std::string& path, Mode mode, Refusal& why,
                                             std::string& reason) {
  std::unique_ptr<OutputFile> out(new OutputFile);
  out->mode_ = mode;
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  out->base_ = slash == std::string::npos ? path : path.substr(slash + 1);
  auto refuse = [&](Refusal r, int err) -> std::unique_ptr<OutputFile> {
    why = r;
    reason = err ? reasonOf(err) : "";
    return nullptr;
  };
  if (out->base_.empty() || out->base_ == "." || out->base_ == "..")
    return refuse(Refusal::notAFile, EISDIR);
  out->dir_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (out->dir_ < 0) return refuse(Refusal::io, errno);
  const char* base = out->base_.c_str();
  struct stat st;
  if (::fstatat(out->dir_, base, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISLNK(st.st_mode))
    return refuse(Refusal::notAFile, 0);

  if (mode == Mode::inPlace) {
    // A link is followed to the file it names; without blocking, so that
    // whatever stands there by the time it is opened cannot hold the run.
    out->fd_ = ::openat(out->dir_, base, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (out->fd_ < 0) return refuse(errno == ENXIO ? Refusal::notAFile : Refusal::io, errno);
    if (::fstat(out->fd_, &st) != 0) return refuse(Refusal::io, errno);
    if (!S_ISREG(st.st_mode)) return refuse(Refusal::notAFile, 0);
    int rc;
    while ((rc = ::flock(out->fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return refuse(Refusal::io, errno);
    // An empty file is not truncated: on ext4 a truncation to nothing makes
    // the close write the whole file out before it returns.
    if ((::fstat(out->fd_, &st) != 0 || (st.st_size != 0 && ::ftruncate(out->fd_, 0) != 0)) ||
        ::fcntl(out->fd_, F_SETFL, 0) != 0)
      return refuse(Refusal::io, errno);
    return out;
  }

  std::random_device rd;
  for (int tries = 0; tries < 20 && out->fd_ < 0; tries++) {
    char name[32];
    std::snprintf(name, sizeof name, ".tessivo-%08x", rd());
    out->fd_ = ::openat(out->dir_, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out->fd_ >= 0) {
      out->hidden_ = name;
      watch(out->dir_, out->hidden_);
    } else if (errno != EEXIST) {
      return refuse(Refusal::io, errno);
    }
  }
  if (out->fd_ < 0) return refuse(Refusal::io, EEXIST);
  return out;
}

std::string OutputFile::url() const { return "file:/proc/self/fd/" + std::to_string(fd_); }

bool OutputFile::commit(Refusal& why, std::string& reason) {
  if (done_) return true;
  done_ = true;
  int fd = fd_;
  fd_ = -1;
  auto refuse = [&](Refusal r, int err) {
    why = r;
    reason = err ? reasonOf(err) : "";
    if (!hidden_.empty()) ::unlinkat(dir_, hidden_.c_str(), 0);
    unwatch();
    return false;
  };
  if (::close(fd) != 0) return refuse(Refusal::io, errno);
  if (mode_ == Mode::inPlace) return true;
  // The path may have changed while the file was written: the check is made
  // again before anything there is replaced.
  struct stat st;
  if (::fstatat(dir_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISLNK(st.st_mode))
    return refuse(Refusal::notAFile, 0);
  if (::renameat(dir_, hidden_.c_str(), dir_, base_.c_str()) != 0)
    return refuse(Refusal::io, errno);
  unwatch();
  return true;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_ && !hidden_.empty()) {
    ::unlinkat(dir_, hidden_.c_str(), 0);
    unwatch();
  }
  if (dir_ >= 0) ::close(dir_);
}

}  // namespace media
