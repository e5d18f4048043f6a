// Whether a codec's state settles after a lead-in, in this file: a decoder
// started inside a track must come to give the frames one started at its
// beginning gives, or a leg started inside a track can never be trusted.
#pragma once

#include <cstdint>
#include <map>

#include "media/ff.h"

namespace media {

// Packets a leg started inside a track decodes before its sound is
// trusted; -1 for a codec whose tracks are read from the start alone.
int trustAfter(const AVCodecParameters* p);
// Whether a leg's decoder must fill no band with noise for its sound to
// stand (noiseFree).
bool noiseWatched(const AVCodecParameters* p);
// Whether an AAC decoder has filled no band with noise so far, in a profile
// whose state settles (it says which once it has begun).
bool noiseFree(const AVCodecContext* dec);

enum class Settling { testing, settled, unsettled };

// A decoder started a lead-in after a leg's start must give the frames one
// started there gives, once it has had its lead-in. Where it does not (a
// noise generator, a rounding residue carried along), the legs would never
// join, and the leg gives up before the one before has done any work for
// it.
class Settle {
 public:
  // trust: trustAfter of the track.
  Settle(const Input& in, int index, AVRational tb, int trust)
      : in_(in), index_(index), tb_(tb), trust_(trust) {}

  // Each packet of the track, from the leg's first on.
  Settling feed(const AVPacket* pkt);
  Settling state() const { return state_; }

 private:
  bool open(ff::Codec& dec);

  const Input& in_;
  int index_;
  AVRational tb_;
  int trust_;
  Settling state_ = Settling::testing;
  ff::Codec early_, late_;
  ff::Frame frame_;
  int64_t fed_ = 0, refused_ = 0, same_ = 0;
  std::map<int64_t, uint64_t> first_;  // the early decoder's frames, by stamp
};

}  // namespace media
