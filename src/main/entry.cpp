#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "main/tessivo.h"

namespace tessivo {

std::vector<std::string> a;
std::string url;
media::Asset asset;
std::vector<const media::Track*> audio;
const media::Track* video = nullptr;
double dur = 0;

void fail(const std::string& message) {
  std::string line = message + "\n";
  const char* p = line.data();
  size_t left = line.size();
  // One write; the loop only matters if the kernel cuts it short.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= size_t(n);
  }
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

bool isInput(const std::string& path) {
  struct stat out, in;
  return ::stat(path.c_str(), &out) == 0 && ::stat(url.c_str(), &in) == 0 &&
         out.st_dev == in.st_dev && out.st_ino == in.st_ino;
}

int run(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A reader that goes away must not kill a job half done; writes then just fail.
  std::signal(SIGPIPE, SIG_IGN);
  a.assign(argv, argv + argc);
  if (a.size() < 3) fail("usage : tessivo probe|extract|proxy <fichier> …");
  url = absolute(a[2]);
  struct stat st;
  if (::stat(url.c_str(), &st) != 0) fail("fichier introuvable : " + url);
  asset = media::open(url);
  audio = asset.of(media::Type::audio);
  auto videos = asset.of(media::Type::video);
  video = videos.empty() ? nullptr : videos.front();
  dur = media::seconds(asset.duration);
  if (a[1] == "probe")
    probe();
  else if (a[1] == "extract")
    extract();
  else if (a[1] == "proxy")
    proxy();
  else
    fail("commande inconnue : " + a[1]);
  return 0;
}

}  // namespace tessivo
