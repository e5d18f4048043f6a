#pragma once

#include <string>
#include <vector>

#include "media/media.h"

namespace tessivo {

// The subtype of the track's first format description as text, or "?".
std::string fourCC(const media::Track& track);

// fourCC, then ", <rate> Hz, <channels> ch" for an audio description.
std::string audioDesc(const media::Track& track);

// The one-line JSON report, without its line feed.
std::string report(double duration, const std::vector<const media::Track*>& sounds,
                   const media::Track* picture);

}  // namespace tessivo
