// Opening an asset and writing its report, from arbitrary bytes.
#include "probe/probe.h"

#include "fuzz/input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::MemFile file(data, size);
  if (!file.ok()) return 0;
  media::Asset asset = media::open(file.path());
  auto audio = asset.of(media::Type::audio);
  auto video = asset.of(media::Type::video);
  tessivo::report(media::seconds(asset.duration), audio, video.empty() ? nullptr : video[0]);
  return 0;
}
