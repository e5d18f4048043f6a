// The proxy's video: one track decoded, scaled to fit 960x540 and encoded as
// H.264. The encoder is set up from the track's first picture, whatever the
// header said, found before any packet is fed by a reading of its own; later
// pictures of another size or format are scaled into the same output.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "media/ff.h"

namespace media::ff {

class Decoding;
class Fields;
class Scaling;
struct Inset;

// The pictures of one stretch of the track (stretches.h): those placed from
// `from` up to `to`, in the track's time base from the asset's start.
struct Span {
  int64_t from = 0;
  std::optional<int64_t> to;
};

// The threads a Picture works on. Its decoder's and scalers' change no
// picture. Its encoder's change the file, and are the same on every
// machine, since x264's output depends on how many it has: six for a track
// made whole (at 960x540 as fast as its own count on two cores, 6.41 s
// against 6.50 for a minute of 1080p, and faster on fifteen, 2.26 s against
// 2.60, where it starts 22; more cost it 9 % in size for the same SSIM);
// two for each stretch of a track made in stretches (stretches.h), which
// keep the cores busy side by side.
struct Threads {
  int decoding = int(cores());
  int encoding = 6;
};

class Picture {
 public:
  // start: the asset's start in seconds, taken off every time; end: the
  // composition's length: pictures at or past it are left out (NaN: none).
  Picture(double start, double end, Span span = {}, Threads threads = {});
  ~Picture();
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  // The decoder, and the encoder for the track's first picture: the video
  // track of another opening of the file is read up to it, as far as it may
  // be, unless another Picture of the track found it (first). Fails when the
  // track has no picture to give.
  bool open(Input& in, AVFormatContext* fmt, AVStream* st, Error& err,
            const AVFrame* first = nullptr);
  const AVCodecContext* encoder() const { return enc_.get(); }
  const AVFrame* first() const { return first_.get(); }  // the track's first picture
  int firstHeight() const { return first_ ? first_->height : 0; }
  // One packet of the track; null at the end drains decoder and encoder.
  bool feed(const AVPacket* pkt);
  // The next encoded packet of what was fed, in the encoder's time base;
  // none once every one was taken.
  Packet next() { return out_.next(); }

  const std::optional<Error>& failure() const { return failure_; }
  double time() const { return time_; }  // of the last one, in seconds
  // A picture past the span came out: the decoder, which gives pictures in
  // their order, has given every one of it.
  bool passed() const { return passed_; }

 private:
  void frame(AVFrame* fr);
  bool show(AVFrame* fr);
  std::optional<int64_t> place(const AVFrame* fr) const;
  int64_t ticks(const AVFrame* fr) const;
  bool findFirst(Input& in, Error& err);
  bool setup(const AVFrame* fr);
  std::optional<Inset> inset(const AVFrame* fr);
  bool encodeScaled();
  bool encode(const AVFrame* fr);
  bool put(AVPacket* pkt);
  void fail(Error e);

  double start_, end_;
  Span span_;
  Threads threads_;
  std::vector<Hole> holes_;  // the file's, closed on the timeline
  Outbox out_;
  AVFormatContext* fmt_ = nullptr;
  AVStream* st_ = nullptr;
  Codec dec_, enc_;
  std::unique_ptr<Decoding> decoding_;  // uses dec_ from the first packet on
  Packet pkt_;
  std::unique_ptr<Fields> fields_;
  std::unique_ptr<Scaling> scaling_;
  int w_ = 0, h_ = 0;  // output size
  Frame first_;
  int64_t frameTicks_ = 1;  // one frame in the time base, for the last one
  int64_t lastPts_ = none;
  int64_t lastTicks_ = 1;
  int64_t rebase_ = 0;               // added to stamps that started over
  std::map<int64_t, int64_t> held_;  // durations of pictures sent, by time
  double time_ = 0;
  bool done_ = false;
  bool passed_ = false;
  std::optional<Error> failure_;
};

}  // namespace media::ff
