// A single long track read in two halves side by side, private to the
// reader: each half (half.h) has an opening of the file, a decoder and a
// thread of its own, and they meet where the join (join.h) finds them
// alike; otherwise the first half reads to the end alone, as reading alone
// would.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/sound/chunks.h"
#include "media/sound/half.h"
#include "media/sound/join.h"
#include "media/sound/reader_testing.h"

namespace media {

class Halves {
 public:
  // Whether the track may be read so: at least least seconds long (end: the
  // asset's duration), a codec whose state settles after a lead-in, stamps
  // in whole samples, one stream from start to end (not joined), and a
  // second core.
  static bool fits(const Input& in, int index, double end, double least);

  Halves(std::shared_ptr<Input> in, int index, double start, double end, int rate);
  ~Halves();
  Halves(const Halves&) = delete;
  Halves& operator=(const Halves&) = delete;

  // Opens the track and starts both halves; the failure when it cannot.
  std::optional<Error> start();

  // The next stretch of interleaved stereo values, valid until the next
  // call: the output sample where it goes, and how many samples the halves
  // had handed out before it, for progress. False at the end or on a
  // failure.
  bool next(std::span<const float>& values, int64_t& at, int64_t& done);
  std::optional<Error> error() const { return error_; }
  // Samples in the sound once next has said false: to where the half that
  // stands ended; on a failure, what the halves that stand handed out,
  // which is what reading alone gives before the same failure.
  int64_t length() const;
  Split split() const;

 private:
  void stop();

  std::shared_ptr<Input> in_;
  int index_;
  double start_, end_;
  int rate_;
  // Declared before the halves, which use them until they are joined.
  ChunkQueue queue_;
  Join join_;
  std::vector<std::unique_ptr<Half>> halves_;
  std::vector<Chunk> held_;
  std::vector<float> quiet_;  // a chunk of silence, as values
  int64_t given_[2] = {};     // samples each half handed out
  bool completed_ = false;
  std::optional<Error> error_;
};

}  // namespace media
