// Pictures scaled to the proxy's form on threads of their own, a few at
// once, and handed back in the order they came, so that the export's own
// thread keeps to demuxing, placing and encoding. Each picture's scaling
// depends on that picture alone: the pictures are the same whichever
// thread scaled them, and however many there are.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "media/ff.h"

namespace media::ff {

class Scaler;

// What every picture becomes: 8-bit 4:2:0 of this size, range and matrix.
struct ScaledForm {
  int w = 0, h = 0;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
  AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
  double peak = 0;  // the stream's brightest light, for HDR (Scaler::setPeak)
};

// A picture of another shape than the proxy's, fitted inside it with bars
// at this size.
struct Inset {
  int w = 0, h = 0;
};

class Scaling {
 public:
  Scaling(const ScaledForm& form, int threads);
  ~Scaling();
  Scaling(const Scaling&) = delete;
  Scaling& operator=(const Scaling&) = delete;

  // Whether another picture may be put before the oldest is taken.
  bool room() const { return put_ - taken_ < slots_.size(); }
  // Takes a reference to src, scaled whole or inset; there must be room.
  // False without memory.
  bool put(const AVFrame* src, std::optional<Inset> inset);
  // The oldest picture put, once scaled, with its source's stamp; none when
  // none is in hand, or it could not be scaled (failed).
  Frame next();
  bool held() const { return put_ > taken_; }
  bool failed() const { return failed_; }

 private:
  struct Slot;
  void run(Slot& s);
  static bool scale(const ScaledForm& form, Slot& s);

  ScaledForm form_;
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Slot>> slots_;  // picture n goes to slot n % size
  uint64_t put_ = 0, taken_ = 0;
  bool stopped_ = false;
  bool failed_ = false;
};

// Whether src, interlaced, is scaled from its first field alone at height h.
bool scaledFromField(const AVFrame* src, int h);

}  // namespace media::ff
