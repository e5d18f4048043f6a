// A single long track read as a relay, private to the reader: legs side by
// side (leg.h), each with an opening of the file, a decoder and a thread of
// its own, each meeting the next where the join (join.h) finds them alike;
// where they are not, the leg before reads on, as reading alone would.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/sound/chunks.h"
#include "media/sound/join.h"
#include "media/sound/leg.h"
#include "media/sound/reader_testing.h"

namespace media {

class Relay {
 public:
  // How many legs the track may be read in (1: alone): each at least
  // parting.least seconds long (end: the asset's duration), at most
  // parting.most, for a codec whose state settles after a lead-in, stamps in
  // whole samples, one stream from start to end (not joined).
  static size_t legs(const Input& in, int index, double end, const Parting& parting);

  Relay(std::shared_ptr<Input> in, int index, double start, double end, int rate, size_t legs);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Opens the track and starts every leg; the failure when it cannot.
  std::optional<Error> start();

  // The next stretch of interleaved stereo values, valid until the next
  // call: the output sample where it goes, and how many samples the legs
  // that may stand had handed out before it, for progress. False at the end
  // or on a failure.
  bool next(std::span<const float>& values, int64_t& at, int64_t& done);
  std::optional<Error> error() const { return error_; }
  // Samples in the sound once next has said false: to where the last leg
  // that stands ended; on a failure, to where the leg that failed had
  // handed out, which is what reading alone gives before the same failure.
  int64_t length() const;
  Split split() const;

 private:
  void stop();

  std::shared_ptr<Input> in_;
  int index_;
  double start_, end_;
  int rate_;
  // Declared before the legs, which use them until they leave.
  ChunkQueue queue_;
  Joins joins_;
  std::vector<std::unique_ptr<Leg>> legs_;
  std::vector<Chunk> held_;
  std::vector<float> quiet_;    // a chunk of silence, as values
  std::vector<int64_t> given_;  // samples each leg handed out
  bool completed_ = false;
  std::optional<Error> error_;
  std::optional<size_t> failed_;  // the leg whose failure is the reading's
};

}  // namespace media
