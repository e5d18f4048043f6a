// Files that hold several streams laid end to end (chained Ogg files, FLAC
// files joined by copying): their stamps start over where each stream
// begins, so they are timed and read differently.
#pragma once

#include "media/ff.h"

namespace media::ff {

// Whether the opened file (f, read through fd) is such a file. Looked at
// cheaply, without demuxing: 64 KB at the start, at seven places between
// and at the end.
bool chained(const AVFormatContext* f, int fd);

}  // namespace media::ff
