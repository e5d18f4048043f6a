// What tests may change of how an asset is opened.
#pragma once

#include <cstdint>

namespace media {

// How far into the file probe looks for a video track's first picture, when
// the stream information leaves its size unknown; 256 MiB unless set.
void sizeReachForTesting(int64_t bytes);

}  // namespace media
