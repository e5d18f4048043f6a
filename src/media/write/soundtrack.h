// The proxy's sound: one track read from an opening of its own, decoded and
// encoded as AAC on a thread of its own, beside the pictures' stretches. The
// export takes its packets in their order and says how far the sound may
// run ahead, so that what waits to be muxed stays small.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "media/ff.h"
#include "media/sound/sound.h"
#include "media/write/aac.h"

namespace media::ff {

class Soundtrack {
 public:
  // start: the asset's start, taken off every time; duration: where the
  // sound ends, as Sound's end. cancelled is watched as it works.
  Soundtrack(Input& in, int index, double start, double duration,
             const std::atomic<bool>& cancelled);
  ~Soundtrack();
  Soundtrack(const Soundtrack&) = delete;
  Soundtrack& operator=(const Soundtrack&) = delete;

  // The opening, the decoder and the encoder; false with err set.
  bool open(Error& err);
  // The encoder, read before start; its time base is every packet's.
  const AVCodecContext* encoder() const { return aac_.encoder(); }
  void start();
  // The sound may be made up to t seconds, no further.
  void allow(double t);
  // The next packet, waiting for it at most wait.
  Taken next(std::chrono::milliseconds wait);
  const std::optional<Error>& failure() const { return failure_; }
  // Seconds of sound made so far.
  double made() const { return made_.load(std::memory_order_relaxed); }

 private:
  void run();
  bool step(AVPacket* pkt);
  bool encode();
  bool stopped() const { return stop_.load() || cancelled_.load(); }

  Input& in_;
  int index_;
  double start_, duration_;
  const std::atomic<bool>& cancelled_;
  Format fmt_;
  Aac aac_;
  std::unique_ptr<Sound> sound_;
  std::mutex m_;
  std::condition_variable changed_;
  std::deque<Packet> out_;
  double allowed_ = 0;
  bool done_ = false;
  std::optional<Error> failure_;  // set before done_, read after it
  std::atomic<double> made_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace media::ff
