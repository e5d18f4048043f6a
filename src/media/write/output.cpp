#include "media/write/output.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "media/ff.h"

namespace media {

namespace {

// The hidden file being written or put in place, so that a signal that ends
// the process removes it. One output at a time is written in a process.
std::atomic<int> pendingDir{-1};
char pendingName[32];

// The confined child writing it, which such a signal ends first.
std::atomic<pid_t> writing{0};

void unlinkPending() {
  int dir = pendingDir.load();
  if (dir >= 0) ::unlinkat(dir, pendingName, 0);
}

extern "C" void removePending(int sig) {
  if (pid_t child = writing.load(); child > 0) ::kill(child, SIGKILL);
  unlinkPending();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Every signal whose default action ends the process, but those that are
// ignored here (SIGPIPE, SIGXFSZ: writes fail instead) and those whose
// handler someone else set (a sanitizer, a fuzzer).
void watchSignals() {
  static bool done = false;
  if (done) return;
  done = true;
  struct sigaction sa = {};
  sa.sa_handler = removePending;
  sigemptyset(&sa.sa_mask);
  std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                              SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
                              SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) signals.push_back(sig);
  for (int sig : signals) {
    struct sigaction old = {};
    if (::sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
        old.sa_handler == SIG_DFL)
      ::sigaction(sig, &sa, nullptr);
  }
}

void watch(int dir, const std::string& name) {
  if (name.size() >= sizeof pendingName) return;
  std::memcpy(pendingName, name.c_str(), name.size() + 1);
  watchSignals();
  pendingDir.store(dir);
}

void unwatch() { pendingDir.store(-1); }

std::string hiddenName() {
  // From the kernel's generator: a confined run may not open a device for
  // it, as std::random_device does on a processor without RDRAND.
  uint32_t r = 0;
  while (::getrandom(&r, sizeof r, 0) < 0 && errno == EINTR) {
  }
  char name[32];
  std::snprintf(name, sizeof name, ".tessivo-%08x", r);
  return name;
}

// What a confined run asks of the process that names its output, and the
// answer: one message each way on a socket that keeps them whole.
struct Request {
  uint32_t commit = 0;  // else open
  uint32_t unused = 0;
  uint64_t head = 0, size = 0, most = 0;
};
struct Reply {
  int32_t notAFile = 0;
  int32_t err = 0;
};

bool send(int link, const void* data, size_t n, int fd = -1) {
  iovec part{const_cast<void*>(data), n};
  msghdr m{};
  m.msg_iov = &part;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  ssize_t sent;
  while ((sent = ::sendmsg(link, &m, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return sent == ssize_t(n);
}

// A whole message of n bytes, and the descriptor it carries where fd asks
// for one (the parent takes none from the run it serves).
bool receive(int link, void* data, size_t n, int* fd = nullptr) {
  iovec part{data, n};
  msghdr m{};
  m.msg_iov = &part;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd) {
    *fd = -1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
  }
  ssize_t got;
  while ((got = ::recvmsg(link, &m, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (fd)
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
          c->cmsg_len == CMSG_LEN(sizeof(int)))
        std::memcpy(fd, CMSG_DATA(c), sizeof(int));
  return got == ssize_t(n) && !(m.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
}

// The filesystem's figures for fd, and the size of the blocks they count
// (0 where it gives none: no blocks at all, as some FUSE ones and a tmpfs
// without a size).
uint64_t figures(int fd, struct statvfs& fs) {
  if (::fstatvfs(fd, &fs) != 0 || fs.f_blocks == 0) return 0;
  return fs.f_frsize > 0 ? fs.f_frsize : fs.f_bsize;
}

// Whether the filesystem that holds fd has room for a file of size bytes
// (0: not known), once freed bytes of an older file are given back. In its
// blocks, the last one partly filled counted whole, and a pointer of four
// bytes for each as a filesystem that maps blocks one by one needs (ext2,
// ext3): slightly more than any takes. Only the blocks anyone may use
// count, root or not: those the filesystem keeps back are what lets the
// system go on once users have filled the disk, a hostile file must not
// take them, and being root does not always give them (a container without
// CAP_SYS_RESOURCE). A filesystem that gives no figures is left to the
// writes.
bool room(int fd, uint64_t size, uint64_t freed) {
  if (size == 0) return true;
  struct statvfs fs;
  uint64_t unit = figures(fd, fs);
  if (unit < 4) return true;
  uint64_t blocks = size / unit + 1;
  blocks += blocks / (unit / 4) + 1;
  return blocks <= uint64_t(fs.f_bavail) + freed / unit;
}

std::pair<std::string, std::string> split(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return {dir, slash == std::string::npos ? path : path.substr(slash + 1)};
}

// Whether what stands at name may be replaced: nothing, a file or a link.
// Else why: something else stands there, or the name cannot be looked up
// (too long, say), which no later step would mend.
bool replaceable(int dir, const char* name, struct stat& st, OutputFile::Refusal& why) {
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    st.st_mode = 0;
    if (errno == ENOENT) return true;
    why = {false, errno};
    return false;
  }
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return true;
  why = {true, 0};
  return false;
}

// Whether a link at an output's path may be followed: made by whoever runs
// this, by root, or by the folder's owner. A link another user left in a
// folder others may write to (a shared or temporary one) would have this
// run write, root's maybe, wherever that user chose.
bool trusted(int dir, const struct stat& link) {
  struct stat folder;
  if (::fstat(dir, &folder) != 0) return false;
  return link.st_uid == ::geteuid() || link.st_uid == 0 || link.st_uid == folder.st_uid;
}

// The bytes a file at fd may grow to: its size and the room its
// filesystem gives anyone (none where it gives no figures).
uint64_t roomFor(int fd) {
  struct statvfs fs;
  uint64_t unit = figures(fd, fs);
  int64_t size = ff::sizeOf(fd);
  if (unit == 0 || size < 0) return 0;
  return uint64_t(size) + uint64_t(fs.f_bavail) * unit;
}

}  // namespace

std::string OutputFile::Refusal::cause() const { return ff::cause(err); }

std::unique_ptr<OutputFile> OutputFile::open(Output& output, Refusal& why, size_t head,
                                             uint64_t size, uint64_t most) {
  if (output.link < 0) return make(output, why, head, size);
  Request ask{0, 0, head, size, most};
  Reply answer;
  int fd = -1;
  if (!send(output.link, &ask, sizeof ask) || !receive(output.link, &answer, sizeof answer, &fd)) {
    if (fd >= 0) ::close(fd);
    why = {false, EPIPE};
    return nullptr;
  }
  if (answer.err != 0 || answer.notAFile || fd < 0) {
    if (fd >= 0) ::close(fd);
    why = {answer.notAFile != 0, answer.err};
    return nullptr;
  }
  std::unique_ptr<OutputFile> out(new OutputFile);
  out->mode_ = output.mode;
  out->fd_ = fd;
  out->link_ = output.link;
  return out;
}

OutputFile::Service::Service(Output& output, int link, pid_t writer)
    : output_(output), link_(link), writer_(writer) {}

OutputFile::Service::~Service() = default;

bool OutputFile::Service::answer() {
  Request ask;
  if (!receive(link_, &ask, sizeof ask)) return false;
  int give = -1;
  Refusal why;
  if (ask.commit == 0 && !file_) {
    file_ = make(output_, why, size_t(ask.head), ask.size);
    if (file_) give = file_->fd();
    // Never past the room the filesystem gives anyone: whatever the run
    // says, a hostile file's work cannot take the blocks kept back for the
    // system, nor cut the file to a terabyte. Within it, what the run says
    // it may take: by default twice what it should, and 64 MiB (the sound
    // may run on past the duration the header gives).
    uint64_t bound = ask.most > 0 ? ask.most : ask.size > 0 ? ask.size * 2 + (64 << 20) : 0;
    uint64_t room = file_ ? roomFor(file_->fd_) : 0;
    // What cutting an older file gave back, which some filesystems count
    // as free only later; and a mebibyte, so that a disk that fills says
    // so before the bound does.
    if (room > 0) room += file_->freed_ + (1 << 20);
    if (room > 0 && (bound == 0 || room < bound)) bound = room;
    struct rlimit most = {rlim_t(bound), rlim_t(bound)};
    if (file_ && bound > 0 && bound < (uint64_t(1) << 62))
      ::prlimit(writer_, RLIMIT_FSIZE, &most, nullptr);
  } else if (ask.commit == 1 && file_ && !file_->done_ &&
             ff::sizeOf(file_->fd_) == int64_t(ask.size)) {
    placed_ = file_->commit(why);
  } else {
    why = {false, EINVAL};
  }
  Reply answer{why.notAFile, why.err};
  return send(link_, &answer, sizeof answer, give);
}

std::unique_ptr<OutputFile> OutputFile::make(Output& output, Refusal& why, size_t head,
                                             uint64_t size) {
  std::unique_ptr<OutputFile> out(new OutputFile);
  Mode mode = out->mode_ = output.mode;
  int unnamed = std::exchange(output.unnamed, -1);
  std::string dir;
  std::tie(dir, out->base_) = split(output.path);
  auto refuse = [&](bool notAFile, int err) -> std::unique_ptr<OutputFile> {
    if (unnamed >= 0) ::close(unnamed);
    why = {notAFile, err};
    return nullptr;
  };
  if (out->base_.empty() || out->base_ == "." || out->base_ == "..") return refuse(true, EISDIR);
  // A handle to name files by, not to list: a confined run may not read it.
  out->dir_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (out->dir_ < 0) return refuse(false, errno);
  const char* base = out->base_.c_str();
  struct stat st;
  Refusal standing;
  if (!replaceable(out->dir_, base, st, standing)) return refuse(standing.notAFile, standing.err);

  if (mode == Mode::inPlace) {
    // Where nothing stands, the room is the folder's, looked at before any
    // file is made.
    bool stood = st.st_mode != 0;
    if (!stood && !room(unnamed >= 0 ? unnamed : out->dir_, size, 0)) return refuse(false, ENOSPC);
    // A link is followed to the file it names only where whoever made it
    // could write there anyway (see trusted()).
    bool link = S_ISLNK(st.st_mode);
    if (link && !trusted(out->dir_, st)) return refuse(false, EACCES);
    // Where nothing stands, the prepared file gets the name. Else a link is
    // followed to the file it names; without blocking, so that whatever
    // stands there by the time it is opened cannot hold the run. What was
    // not there, or not a link, when it was looked at is not followed.
    if (unnamed >= 0 && st.st_mode == 0) {
      std::string from = "/proc/self/fd/" + std::to_string(unnamed);
      if (::linkat(AT_FDCWD, from.c_str(), out->dir_, base, AT_SYMLINK_FOLLOW) == 0)
        out->fd_ = std::exchange(unnamed, -1);
    }
    if (unnamed >= 0) ::close(std::exchange(unnamed, -1));
    int how = !stood ? O_CREAT | O_EXCL : link ? O_CREAT : O_NOFOLLOW;
    if (out->fd_ < 0) out->fd_ = ::openat(out->dir_, base, O_WRONLY | O_NONBLOCK | O_CLOEXEC | how, 0666);
    if (out->fd_ < 0) return refuse(errno == ENXIO || errno == ELOOP, errno);
    if (::fstat(out->fd_, &st) != 0) return refuse(false, errno);
    if (!S_ISREG(st.st_mode)) return refuse(true, 0);
    // A WAV is no program: a file written over loses the bits that would
    // run it as its owner or group, as it would were anyone but root
    // writing it.
    if ((st.st_mode & (S_ISUID | S_ISGID)) && ::fchmod(out->fd_, st.st_mode & 0777) != 0)
      return refuse(false, errno);
    // Another run, or any process, holding a lock on it: this run never
    // waits without a word, it fails at once.
    int rc;
    while ((rc = ::flock(out->fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) return refuse(false, errno);
    // A file that stood there, through a link maybe: the room is that of
    // its own filesystem, where cutting it gives its blocks back (all but
    // the head's, which the new file reuses as its first).
    if (stood && !room(out->fd_, size, uint64_t(st.st_blocks) * 512)) return refuse(false, ENOSPC);
    if (stood) out->freed_ = uint64_t(st.st_blocks) * 512;
    // Not cut to nothing: on ext4 that makes the close write the whole new
    // file out before it returns (its guard for files rewritten without
    // fsync), 40 ms for ten minutes of WAV.
    if ((::fstat(out->fd_, &st) != 0 ||
         (uint64_t(st.st_size) > head && ::ftruncate(out->fd_, off_t(head)) != 0)) ||
        ::fcntl(out->fd_, F_SETFL, 0) != 0)
      return refuse(false, errno);
    return out;
  }

  // A file without a name: nothing is left of it however the run ends.
  out->fd_ = unnamed >= 0 ? std::exchange(unnamed, -1)
                          : ::openat(out->dir_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (out->fd_ >= 0) return out;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return refuse(false, errno);
  for (int tries = 0; tries < 20 && out->fd_ < 0; tries++) {
    std::string name = hiddenName();
    out->fd_ = ::openat(out->dir_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out->fd_ >= 0) {
      out->hidden_ = name;
      watch(out->dir_, out->hidden_);
    } else if (errno != EEXIST) {
      return refuse(false, errno);
    }
  }
  if (out->fd_ < 0) return refuse(false, EEXIST);
  return out;
}

Output OutputFile::prepare(const std::string& path, Mode mode, int inputFd) {
  Output o{path, mode};
  struct stat at, in;
  o.input = inputFd >= 0 && ::stat(path.c_str(), &at) == 0 && ::fstat(inputFd, &in) == 0 &&
            at.st_dev == in.st_dev && at.st_ino == in.st_ino;
  auto [dir, base] = split(path);
  if (base.empty() || base == "." || base == "..") return o;
  int d = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return o;
  // Written in place, a file or a link that stands there is written
  // through: only a path with nothing at it takes the prepared file.
  if (mode == Mode::replace || ::fstatat(d, base.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0)
    o.unnamed = ::openat(d, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  ::close(d);
  return o;
}

// Closes the file and gives it its name. The path may have changed while
// the file was written: what stands there is looked at again before it is
// replaced.
bool OutputFile::place(Refusal& why) {
  auto refuse = [&](bool notAFile, int err) {
    why = {notAFile, err};
    return false;
  };
  struct stat st;
  if (!replaceable(dir_, base_.c_str(), st, why)) return false;
  // A file replaced keeps its permissions, but for the bits that would run
  // it as its owner or group (the run's content is no program); a new one
  // has what the umask gives.
  if (S_ISREG(st.st_mode) && ::fchmod(fd_, st.st_mode & 0777) != 0) return refuse(false, errno);
  if (hidden_.empty()) {
    // The unnamed file gets a hidden name beside the output while it is
    // still open, then the output's, so that an older file is replaced in
    // one step.
    std::string from = "/proc/self/fd/" + std::to_string(fd_);
    for (int tries = 0; tries < 20 && hidden_.empty(); tries++) {
      std::string name = hiddenName();
      watch(dir_, name);
      if (::linkat(AT_FDCWD, from.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        hidden_ = name;
      else if (errno != EEXIST)
        break;
    }
    if (hidden_.empty()) {
      unwatch();
      return refuse(false, errno == 0 ? EEXIST : errno);
    }
  }
  // What the system still had to write fails here, before anything is
  // replaced.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return refuse(false, errno);
  if (::renameat(dir_, hidden_.c_str(), dir_, base_.c_str()) != 0) return refuse(false, errno);
  hidden_.clear();
  unwatch();
  return true;
}

bool OutputFile::commit(Refusal& why) {
  if (done_) return true;
  done_ = true;
  bool ok = true;
  if (link_ >= 0) {
    // The size written goes with the asking: the file is named only as the
    // run left it. What the system still had to write fails at the close;
    // the name is the other process's to give.
    int64_t written = ff::sizeOf(fd_);
    if (written < 0) {
      why = {false, errno};
      return false;
    }
    Request ask{1, 0, 0, uint64_t(written), 0};
    Reply answer;
    if (::close(std::exchange(fd_, -1)) != 0) {
      why = {false, errno};
      return false;
    }
    if (!send(link_, &ask, sizeof ask) || !receive(link_, &answer, sizeof answer)) {
      why = {false, EPIPE};
      return false;
    }
    why = {answer.notAFile != 0, answer.err};
    return answer.err == 0 && !answer.notAFile;
  }
  if (mode_ == Mode::replace) {
    ok = place(why);
  } else {
    // The file written must still be the one at the path.
    struct stat at, mine;
    if (::fstat(fd_, &mine) != 0) {
      why = {false, errno};
      ok = false;
    } else if (::fstatat(dir_, base_.c_str(), &at, 0) != 0 || at.st_dev != mine.st_dev ||
               at.st_ino != mine.st_ino) {
      why = {false, ENOENT};
      ok = false;
    }
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && ok) {
      why = {false, errno};
      ok = false;
    }
  }
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!hidden_.empty()) {
    ::unlinkat(dir_, hidden_.c_str(), 0);
    hidden_.clear();
    unwatch();
  }
  return ok;
}

void OutputFile::abandon() { unlinkPending(); }

void OutputFile::watchChild(pid_t child) {
  writing.store(child);
  watchSignals();
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!hidden_.empty()) {
    ::unlinkat(dir_, hidden_.c_str(), 0);
    unwatch();
  }
  if (dir_ >= 0) ::close(dir_);
}

}  // namespace media
