#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <system_error>

#include "confine/confine.h"
#include "main/tessivo.h"
#include "media/write/output.h"

namespace tessivo {

std::vector<std::string> a;
std::string url;
media::Asset asset;
std::vector<const media::Track*> audio;
const media::Track* video = nullptr;
double dur = 0;

namespace {

// The length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no
// overlong forms, no surrogates, nothing past U+10FFFF), or 0.
size_t utf8(const std::string& s, size_t i) {
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = at(i);
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return at(k) >= lo && at(k) <= hi;
  };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  if (c == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

}  // namespace

std::string escaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = utf8(text, i);
    if (n > 0 && c >= 0x20 && c != 0x7F) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
      }
    }
    i++;
  }
  return out;
}

namespace {

// Where messages go: standard error as the run found it.
int errFd = STDERR_FILENO;

// The command word as the run was given it, for unforeseen(): the
// arguments' copy may be the first thing memory is refused for.
const char* command = "";

// A run says one thing: two threads that meet a failure at once (a shortage
// of memory, on a decoding thread and the main one) would say it twice. The
// one who comes second waits for the first to end the process.
std::atomic<bool> spoken{false};

void speakOnce() {
  if (!spoken.exchange(true))
    return;
  while (true) ::sleep(60);
}

void say(const std::string& message) {
  // Paths, selectors and words from the command line may hold any byte: the
  // reading program gets one line whatever they hold. Made before the run's
  // one word is claimed: without the memory for it, unforeseen() ends the
  // run with a line of its own, which it could not say once this had spoken.
  std::string line = escaped(message) + "\n";
  speakOnce();
  const char* p = line.data();
  size_t left = line.size();
  // One write; the loop only matters if the kernel cuts it short.
  while (left > 0) {
    ssize_t n = ::write(errFd, p, left);
    if (n <= 0) break;
    p += n;
    left -= size_t(n);
  }
}

// An exception that no step catches, on any thread: memory or a thread the
// system would not give. The reading program still gets one French line and
// status 1, and the proxy's unfinished file goes. Nothing here allocates.
// Also the line for a run whose child ended without saying why.
[[noreturn]] void unforeseen() {
  const char* why = "erreur interne";
  if (std::current_exception()) {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      why = "mémoire insuffisante";
    } catch (const std::system_error&) {
      // A thread or a lock the system refused.
      why = "ressources système insuffisantes";
    } catch (...) {
    }
  }
  speakOnce();
  bool proxy = std::strcmp(command, "proxy") == 0;
  const char* what = proxy ? "copie impossible : " : "lecture impossible : ";
  iovec line[] = {{const_cast<char*>(what), std::strlen(what)},
                  {const_cast<char*>(why), std::strlen(why)},
                  {const_cast<char*>("\n"), 1}};
  [[maybe_unused]] ssize_t n = ::writev(errFd, line, 3);
  media::OutputFile::abandon();
  std::_Exit(1);
}

}  // namespace

void fail(const std::string& message) {
  say(message);
  std::exit(1);
}

std::string absolute(const std::string& path) {
  if (path.starts_with('/')) return path;
  char* cwd = ::getcwd(nullptr, 0);
  if (!cwd) return path;
  std::string out = std::string(cwd) + "/" + path;
  std::free(cwd);
  return out;
}

void delivered() {
  // A line the reading program could not be given (a closed pipe, a full
  // disk) makes the run a failure, though its work was done.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) fail("écriture impossible : sortie standard");
}

namespace {

// The output of a command, from the arguments as they stand: the command
// word is examined only later, and a wrong one gets its own message then.
std::optional<media::Output> output(int input) {
  using Mode = media::OutputFile::Mode;
  if (a[1] == "extract" && a.size() >= 6)
    return media::OutputFile::prepare(a[5], Mode::inPlace, input);
  if (a[1] == "proxy" && a.size() >= 5) return media::OutputFile::prepare(a[4], Mode::replace, input);
  return std::nullopt;
}

// The command itself, in the confined child.
int work(int input, std::optional<media::Output>& out) {
  asset = media::open(input);
  audio = asset.of(media::Type::audio);
  auto videos = asset.of(media::Type::video);
  video = videos.empty() ? nullptr : videos.front();
  dur = media::seconds(asset.duration);
  // A command without its output's argument fails on its usage first.
  media::Output none;
  if (a[1] == "probe")
    probe();
  else if (a[1] == "extract")
    extract(out ? *out : none);
  else
    proxy(out ? *out : none);
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  std::set_terminate(unforeseen);
  if (argc > 1) command = argv[1];
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A reader that goes away must not kill a job half done, nor must a file
  // size limit: writes then just fail, and the failure is reported.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // A standard stream that is closed is held by the null device, so that no
  // file this run opens takes its number: progress lines would go into it.
  bool noOutput = false;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (::open("/dev/null", O_RDWR) != fd) std::exit(1);
    noOutput = noOutput || fd == STDOUT_FILENO;
  }
  if (noOutput) fail("écriture impossible : sortie standard");
  confine::closeInherited();
  // Messages go to a copy of the stream, which the confined child's run
  // has as a pipe to the process that passes its line on. Libraries that
  // write to standard error on their own (x264 when memory runs out) would
  // add lines the reading program does not expect: they get the null
  // device. Sanitizers' reports keep the stream.
  int copy = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (copy >= 0) errFd = copy;
#ifndef TESSIVO_SANITIZER
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (copy >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
  if (null >= 0) ::close(null);
#endif
  a.assign(argv, argv + argc);
  if (a.size() < 3) fail("usage : tessivo probe|extract|proxy <fichier> …");
  url = absolute(a[2]);
  // Only a file is opened, and read: a pipe, a device or a folder could
  // block the run or give a different content to each of its readings. What
  // is opened is checked again. The name as typed is what is opened:
  // relative to the working folder, however deep that lies. The absolute
  // one is for messages.
  struct stat st;
  if (::stat(a[2].c_str(), &st) != 0 || !S_ISREG(st.st_mode)) fail("fichier introuvable : " + url);
  int input = ::open(a[2].c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (input >= 0 && (::fstat(input, &st) != 0 || !S_ISREG(st.st_mode)))
    fail("fichier introuvable : " + url);
  if (a[1] != "probe" && a[1] != "extract" && a[1] != "proxy") fail("commande inconnue : " + a[1]);
  auto out = output(input);
  auto end = confine::split(out ? &*out : nullptr, input, errFd, [&] { return work(input, out); });
  // The child's line, or one for an end it could not foresee: a signal, a
  // crash, an output it left unnamed.
  if (end.status == 0) return 0;
  if (!end.said) unforeseen();
  fail(*end.said);
}

}  // namespace tessivo
