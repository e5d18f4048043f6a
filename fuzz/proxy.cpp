// Making a proxy of arbitrary bytes, as the proxy command does, into a
// scratch folder; at most the first two seconds of the timeline are kept.
#include "proxy/proxy.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fuzz/input.h"
#include "media/write/output.h"

namespace {

// The run's scratch folder, removed when the fuzzer ends.
struct Scratch {
  std::string dir;
  Scratch() {
    char name[] = "/tmp/tessivo-fuzz-XXXXXX";
    if (!::mkdtemp(name)) std::abort();
    dir = name;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  static std::string out = scratch.dir + "/proxy.mp4";
  static std::FILE* quiet = std::fopen("/dev/null", "w");
  fuzz::MemFile file(data, size);
  if (!file.ok()) return 0;
  media::Asset asset = media::open(file.path());
  auto video = asset.of(media::Type::video);
  auto audio = asset.of(media::Type::audio);
  if (video.empty() || !asset.duration.valid || asset.duration.value <= 0) return 0;
  media::Composition comp{&asset, {}};
  media::Time two{std::min<int64_t>(asset.duration.value, 2LL * asset.duration.scale),
                  asset.duration.scale, true};
  media::Error err;
  media::Part* v = comp.add(media::Type::video);
  if (!comp.insert(*v, two, *video.front(), err)) return 0;
  v->transform = video.front()->transform;
  if (!audio.empty()) {
    media::Part* a = comp.add(media::Type::audio);
    if (!comp.insert(*a, two, *audio.front(), err)) return 0;
  }
  media::Output target{out, media::OutputFile::Mode::replace};
  auto session = media::exportSession(comp, target);
  if (session) tessivo::await(*session, quiet);
  ::unlink(out.c_str());
  return 0;
}
