// Reading, mixing and converting the audio of arbitrary bytes, as extract
// does, into /dev/null; a bounded number of blocks per input.
#include "extract/extract.h"

#include <fcntl.h>

#include <cstdio>

#include "fuzz/input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int sink = open("/dev/null", O_WRONLY);
  static std::FILE* quiet = std::fopen("/dev/null", "w");
  fuzz::MemFile file(data, size);
  if (!file.ok()) return 0;
  media::Asset asset = media::open(file.path());
  auto audio = asset.of(media::Type::audio);
  if (audio.empty()) return 0;
  media::Error err;
  auto reader = media::reader(asset, err);
  if (!reader || !reader->add(audio, 44100) || !reader->start()) return 0;
  fuzz::Bounded bounded(*reader, 300);
  tessivo::pump(bounded, sink, 44100, media::seconds(asset.duration), quiet);
  return 0;
}
