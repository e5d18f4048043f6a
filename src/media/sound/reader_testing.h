// What tests may ask a reader beyond its boundary.
#pragma once

#include <string>

#include "media/media.h"

namespace media {

// How a reader read one long track: from its start alone, or in two halves
// side by side, whose join was checked and held, or was refused (the first
// half then went on to the end), or given up by the second half before the
// join, its decoder's state not settling.
enum class Split { none, joined, refused, unsettled };

Split splitForTesting(const Reader& reader);

// Reads tracks of the codec (a decoder's name) in halves, the second trusted
// once its decoder has had this many packets, as if the codec were one whose
// state settles.
void settleAfterForTesting(const std::string& codec, int packets);

}  // namespace media
