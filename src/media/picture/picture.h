// The proxy's video: one track decoded, scaled to fit 960x540 and encoded as
// H.264. The encoder is set up from the track's first picture, whatever the
// header said, found before any packet is fed by a reading of its own; later
// pictures of another size or format are scaled into the same output.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include "media/ff.h"

namespace media::ff {

class Decoding;
class Fields;
class Scaling;
struct Inset;

class Picture {
 public:
  // start: the asset's start in seconds, taken off every time; end: the
  // composition's length: pictures at or past it are left out (NaN: none).
  Picture(double start, double end);
  ~Picture();
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  // The decoder, and the encoder for the first picture: the video track of
  // another opening of the file is read up to it, as far as it may be. Fails
  // when the track has no picture to give.
  bool open(Input& in, AVFormatContext* fmt, AVStream* st, Error& err);
  const AVCodecContext* encoder() const { return enc_.get(); }
  int firstHeight() const { return firstHeight_; }  // of the first picture
  // One packet of the track; null at the end drains decoder and encoder.
  bool feed(const AVPacket* pkt);
  // The next encoded packet of what was fed, in the encoder's time base;
  // none once every one was taken.
  Packet next() { return out_.next(); }

  const std::optional<Error>& failure() const { return failure_; }
  double time() const { return time_; }  // of the last one, in seconds

 private:
  void frame(AVFrame* fr);
  bool show(AVFrame* fr);
  std::optional<int64_t> place(const AVFrame* fr) const;
  int64_t ticks(const AVFrame* fr) const;
  bool first(Input& in, Error& err);
  bool setup(const AVFrame* fr);
  std::optional<Inset> inset(const AVFrame* fr);
  bool encodeScaled();
  bool encode(const AVFrame* fr);
  bool put(AVPacket* pkt);
  void fail(Error e);

  double start_, end_;
  std::vector<Hole> holes_;  // the file's, closed on the timeline
  Outbox out_;
  AVFormatContext* fmt_ = nullptr;
  AVStream* st_ = nullptr;
  Codec dec_, enc_;
  std::unique_ptr<Decoding> decoding_;  // uses dec_ from the first packet on
  Packet pkt_, pending_;
  std::unique_ptr<Fields> fields_;
  std::unique_ptr<Scaling> scaling_;
  int w_ = 0, h_ = 0;  // output size
  int firstHeight_ = 0;
  int64_t frameTicks_ = 1;  // one frame in the time base, for the last one
  int64_t lastPts_ = none;
  int64_t lastTicks_ = 1;
  int64_t rebase_ = 0;               // added to stamps that started over
  std::map<int64_t, int64_t> held_;  // durations of pictures sent, by time
  int64_t shownEnd_ = 0;             // where the last picture shown ends
  int64_t shift_ = none;             // the first packet's presentation less its decode time
  int64_t putDts_ = none;            // the decode time of the last packet put
  double time_ = 0;
  bool done_ = false;
  std::optional<Error> failure_;
};

}  // namespace media::ff
