// A single long track read in two halves side by side, private to the
// reader. Nothing outside halves.cpp knows how the halves meet.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "media/ff.h"
#include "media/sound/reader_testing.h"

namespace media {

class Halves {
 public:
  // Whether the track may be read so: at least least seconds long (end: the
  // asset's duration), a codec whose state settles after a lead-in, stamps
  // in whole samples, one stream from start to end, and a second core.
  static bool fits(const Input& in, int index, double end, double least);

  Halves(std::shared_ptr<Input> in, int index, double start, double end, int rate);
  ~Halves();
  Halves(const Halves&) = delete;
  Halves& operator=(const Halves&) = delete;

  // Opens the track and starts both halves; the failure when it cannot.
  std::optional<Error> start();

  // Sound in frames: where it goes, and how much of the sound had been
  // handed out before it, for progress.
  struct Block {
    std::span<const float> v;  // interleaved stereo
    int64_t at = 0, done = 0;
  };
  // The next block, valid until the next call; false at the end or on a
  // failure.
  bool next(Block& b);
  std::optional<Error> error() const;
  // Frames in the sound once next has said false: to where the half that
  // stands ended; on a failure, what the halves that stand handed out,
  // which is what reading alone gives before the same failure.
  int64_t length() const;
  Split split() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace media
