// What tests may ask a reader beyond its boundary.
#pragma once

#include "media/media.h"

namespace media {

// How a reader read one long track: from its start alone, or in two halves
// side by side, whose join was checked and held, or was refused (the first
// half then went on to the end).
enum class Split { none, joined, refused };

Split splitForTesting(const Reader& reader);

}  // namespace media
