// The four-character codes that name a track's codec in the report, by the
// names the platform the tool was designed for gives them, from FFmpeg's
// codec ids and container tags.
#pragma once

#include <optional>

#include "media/ff.h"

namespace media::ff {

// The stream's format description: its code and, for sound, its rate and
// channel count; none when the codec is unknown.
std::optional<Desc> describe(const AVFormatContext* f, const AVStream* st);

}  // namespace media::ff
