// The proxy's sound encoder: AAC LC at 128 kb/s in stereo, 64 kb/s in mono,
// fed with sound in the form it takes (planar float at its rate) in pieces of
// any length, and giving packets in its time base, 1 / rate.
#pragma once

#include <optional>

#include "media/sound/sound.h"

struct AVAudioFifo;

namespace media::ff {

class Aac {
 public:
  Aac();
  ~Aac();
  Aac(const Aac&) = delete;
  Aac& operator=(const Aac&) = delete;

  // An encoder for a source at this rate with this many channels: the
  // source's rate where AAC has it, else 48 kHz; mono stays mono.
  bool open(int sourceRate, int sourceChannels, Error& err);
  const AVCodecContext* encoder() const { return enc_.get(); }
  SoundForm form() const;

  // Sound in the form, n samples, the first at sample `at` of the output.
  bool push(const uint8_t* const* planes, int n, int64_t at);
  // What is left, then the encoder's drain.
  bool finish();
  // The next encoded packet of what was pushed, in the encoder's time base;
  // none once every one was taken.
  Packet next() { return out_.next(); }
  const std::optional<Error>& failure() const { return failure_; }

 private:
  bool encode(bool last);
  bool send(const AVFrame* f);
  bool fail(Error e);

  Outbox out_;
  Codec enc_;
  struct FifoFree {
    void operator()(AVAudioFifo* p) const;
  };
  std::unique_ptr<AVAudioFifo, FifoFree> fifo_;
  Frame chunk_;
  Packet pkt_;
  int64_t next_ = -1;  // output sample of the next one handed to the encoder
  std::optional<Error> failure_;
};

}  // namespace media::ff
