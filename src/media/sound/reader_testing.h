// What tests may ask a reader beyond its boundary.
#pragma once

#include <string>

#include "media/media.h"

namespace media {

// How a reader read one long track: from its start alone, or in legs side
// by side, every meeting checked and held, or one refused at least (the leg
// before then read on), or one given up by its leg before it was met, its
// decoder's state not settling.
enum class Split { none, joined, refused, unsettled };

Split splitForTesting(const Reader& reader);

// Reads tracks of the codec (a decoder's name) in legs, each trusted once
// its decoder has had this many packets, as if the codec were one whose
// state settles.
void settleAfterForTesting(const std::string& codec, int packets);

// Whether this build's AAC decoder counts the bands it fills with noise, so
// that AAC may be read in legs (our FFmpeg does; a distribution's does not).
bool noiseCountedForTesting();

}  // namespace media
