// Reading a track in legs side by side against reading it alone: for any
// input the WAV must be the same byte for byte, with the same outcome. Legs
// are allowed from a third of a second, two to five of them by the input's
// size, so that small inputs split.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "extract/extract.h"
#include "fuzz/input.h"

namespace {

struct Read {
  bool compared = false;
  tessivo::Pumped result = tessivo::Pumped::writeFailed;
  std::string error, wav;
};

Read read(const media::Asset& asset, const media::Track* track, const media::Parting& parting) {
  static std::FILE* quiet = std::fopen("/dev/null", "w");
  Read r;
  media::Error err;
  auto reader = media::reader(asset, err, parting);
  if (!reader || !reader->add({track}, 8000)) return r;
  if (!reader->start()) {
    r.compared = true;
    r.error = reader->outcome().error.value_or(media::Error{}).text;
    return r;
  }
  int fd = memfd_create("tessivo-wav", 0);
  if (fd < 0) return r;
  // A reading that would write more than a fuzzing run should is stopped
  // and not compared.
  fuzz::Bounded bounded(*reader, 2000);
  r.result = tessivo::pump(bounded, fd, 8000, 0, quiet);
  r.compared = !bounded.cut();
  if (auto e = reader->outcome().error) r.error = e->text;
  reader.reset();
  off_t size = lseek(fd, 0, SEEK_END);
  r.wav.resize(size_t(std::max<off_t>(size, 0)));
  if (pread(fd, r.wav.data(), r.wav.size(), 0) != ssize_t(r.wav.size())) r.compared = false;
  close(fd);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::MemFile file(data, size);
  if (!file.ok()) return 0;
  media::Asset asset = media::open(file.path());
  auto audio = asset.of(media::Type::audio);
  if (audio.empty()) return 0;
  Read alone = read(asset, audio.front(), {1, 1});
  Read relay = read(asset, audio.front(), {0.3, 2 + size % 4});
  if (!alone.compared || !relay.compared) return 0;
  if (alone.result != relay.result || alone.error != relay.error || alone.wav != relay.wav) {
    std::fprintf(stderr, "legs differ from reading alone: result %d/%d, error '%s'/'%s', %zu/%zu bytes\n",
                 int(alone.result), int(relay.result), alone.error.c_str(), relay.error.c_str(),
                 alone.wav.size(), relay.wav.size());
    std::abort();
  }
  return 0;
}
