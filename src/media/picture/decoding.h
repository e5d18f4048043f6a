// A video decoder on a thread of its own, so that decoding goes on while the
// pictures before it are scaled and encoded: packets go in and pictures come
// out through two short lines.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "media/ff.h"

namespace media::ff {

class Decoding {
 public:
  // The decoder is used by the thread alone from the first offer on.
  explicit Decoding(AVCodecContext* dec) : dec_(dec) {}
  ~Decoding();
  Decoding(const Decoding&) = delete;
  Decoding& operator=(const Decoding&) = delete;

  // Puts a packet in line (a reference to it), or null for the end of the
  // stream, which drains the decoder; false when the line is full, when
  // pictures must be taken first.
  bool offer(const AVPacket* pkt);
  // The next picture, or null when none is ready.
  Frame next() { return take(Wait::no); }
  // The next picture, waiting for one until the line of packets has room
  // again, or with end until the decoding has ended; null then.
  Frame await(bool end) { return take(end ? Wait::end : Wait::room); }
  std::optional<Error> failure();

 private:
  enum class Wait { no, room, end };
  Frame take(Wait w);
  void run();

  static constexpr size_t packets = 16, pictures = 2;
  AVCodecContext* dec_;
  std::mutex m_;
  std::condition_variable changed_;
  std::deque<Packet> in_;  // a null packet: the end
  std::deque<Frame> out_;
  bool finished_ = false, stopped_ = false;
  std::optional<Error> failure_;
  std::thread thread_;
};

}  // namespace media::ff
