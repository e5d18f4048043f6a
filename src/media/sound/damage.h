// Signs of damage in a raw FLAC stream, watched by every leg of a track but
// the first: the stretches its parser cuts otherwise after a seek.
#pragma once

#include <cstdint>
#include <optional>

#include "media/chains.h"
#include "media/ff.h"

namespace media {

// Signs of damage in a raw FLAC stream, as its parser gives it: a packet
// that does not follow the one before in the file (bytes skipped to find a
// frame again), or whose header is not the next frame's (frames merged or
// lost), a packet the decoder refuses (a frame with garbage after it). A
// whole file shows none, and is read alike from anywhere: its packets are
// cut where its frame headers are, whatever came before. The first packet
// after the seek is where the seek put the reading, and may hold a part of
// a frame.
class Damage {
 public:
  static bool watched(const AVFormatContext* f, const AVStream* st);
  // Each packet before it is decoded; refused: the decoder's count so far.
  bool seen(const AVPacket* pkt, int64_t refused);
  // Whether the decoder refused a packet since the first.
  bool refusedSince(int64_t refused) const { return packets_ >= 2 && refused > refusedBefore_; }

 private:
  int64_t packets_ = 0, next_ = -1, refusedBefore_ = 0;
  std::optional<ff::FlacHeader> last_;
};

}  // namespace media
