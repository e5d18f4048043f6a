// One audio track from its packets to sound in one fixed form, placed on the
// asset's timeline. Used alike by the reader (stereo float for extract) and
// the export (what the AAC encoder takes), so that both place and convert
// sound the same way.
#pragma once

#include <functional>
#include <optional>

#include "media/ff.h"

namespace media::ff {

struct SoundForm {
  int rate = 48000;
  int channels = 2;  // 1 or 2
  AVSampleFormat fmt = AV_SAMPLE_FMT_FLT;
  int piece = 4096;  // output samples per hand-over, at most
};

struct Placement;  // where a frame goes, private to sound.cpp

// Output sample i is the sound at i / rate seconds of the timeline, which
// starts at the asset's start. The first sound goes where its time stamp
// says (a late start leaves silence before it); every frame after it follows
// the one before by its decoded length, and stamps move it only at a true
// discontinuity: a gap or an overlap in a file whose stamps are its own, or
// a packet the decoder refused. The decoder's own delay (packets that give
// no sound at the start) is taken off, and so is what the file marks as
// priming. Every change of rate, layout or sample format is
// followed, and sound is handed on in pieces of bounded size whatever the
// ratio of rates.
class Sound {
 public:
  // One plane per channel for a planar form, else one. False stops the track.
  using Sink = std::function<bool(const uint8_t* const* planes, int n)>;

  // start: the asset's start in seconds, taken off every time; end: its
  // duration, or NaN. With lead, the output begins at 0 with silence before a
  // late track; without, it begins at the track's first sound (origin()).
  Sound(SoundForm form, double start, double end, bool lead, Sink sink);
  ~Sound();
  Sound(const Sound&) = delete;
  Sound& operator=(const Sound&) = delete;

  bool open(const Input& in, const AVStream* st, Error& err);
  // One packet of the track; null at the end of the data drains the decoder
  // and the resampler. False once the track has stopped or failed.
  bool feed(const AVPacket* pkt);

  const std::optional<Error>& failure() const { return failure_; }
  // Output position of the first sample handed on.
  int64_t origin() const { return origin_; }
  // Output position past the last sample handed on.
  int64_t given() const { return given_; }
  // What is taken off every stamp: the decoder's delay, found at the start.
  double shift() const { return shift_; }

  // Where the track's state stands as a frame comes in: its stamp, the
  // input sample it is expected at, the output samples given so far, and
  // what the resampler holds, in 1 / (in rate x out rate) seconds. Two
  // readings of a track that agree on these at the same frame, and have
  // decoded the same sound before it, go on alike.
  struct Mark {
    int64_t ts = 0, next = 0, given = 0, delay = 0;
    int rate = 0;
    bool operator==(const Mark&) const = default;
  };
  // Sees the track as it is read: each frame as the decoder gives it, and
  // the state as each frame comes to be placed.
  struct Observer {
    virtual ~Observer() = default;
    virtual void decoded(const AVFrame*) {}
    virtual void placing(const Mark&) {}
  };
  // The observer must outlive the reading; null for none.
  void observe(Observer* o) { observer_ = o; }
  // The reading begins inside the track rather than at its start: the first
  // stamped frame goes where its stamp says, moved by shift (the delay found
  // at the track's start), from the first input sample at which the
  // resampler's phase is that of one started at the timeline's 0.
  void resume(double shift) {
    resume_ = true;
    shift_ = shift;
  }

 private:
  void frame(const AVFrame* fr);
  bool configure(const AVFrame* fr);
  int build(bool fold);
  void convert(const uint8_t* const* in, int n);
  uint8_t** outPlanes();
  void resample(const uint8_t* const* in, int n);
  void silence(int64_t n);
  void finish();
  Placement follow(double t, int n, double limit);
  void give(const uint8_t* const* planes, int n);
  void fail(Error e);
  double contentStart(const AVPacket* pkt) const;

  SoundForm form_;
  double start_, end_;
  bool lead_;
  Sink sink_;
  Codec dec_;
  Frame frame_;
  AVRational tb_{1, 1};

  Swr swr_;
  int inRate_ = 0;
  AVSampleFormat inFmt_ = AV_SAMPLE_FMT_NONE;   // of the frames
  AVChannelLayout inLayout_{};                  // of the frames
  bool fold_ = false;                           // channels without a layout: summed to one first
  AVSampleFormat swrFmt_ = AV_SAMPLE_FMT_NONE;  // what the resampler takes
  int swrCh_ = 0;
  uint8_t* planes_[2] = {};
  // Plane pointers of the frame in hand and of one resampling step, kept
  // from call to call.
  std::vector<const uint8_t*> planesIn_, planesStep_;
  std::vector<float> folded_;  // the fold of one piece
  std::vector<uint8_t> out_;   // one piece of output
  std::vector<uint8_t> zeros_;
  int64_t segIn_ = 0;     // input samples given to this resampler
  int64_t segStart_ = 0;  // output position when it was made

  int64_t next_ = 0;  // next input sample expected, from the timeline's 0
  int64_t given_ = 0, origin_ = 0;
  bool started_ = false;
  bool stamped_ = false;     // the container's stamps are its own, not estimates
  double base_ = 0;          // added to stamps since they last started over
  int longest_ = 0;          // the longest frame so far, in input samples
  bool lost_ = false;        // a packet was refused since the last frame
  int64_t packets_ = 0;      // packets given
  int64_t sent_ = 0;         // packets sent before the first frame came out
  int64_t refused_ = 0;      // packets or frames the decoder refused
  double firstAt_ = NAN;     // where the first of them starts
  double trackStart_ = NAN;  // where the file says the track starts
  double shift_ = 0;         // taken off every stamp: the decoder's delay

  bool resume_ = false;
  Observer* observer_ = nullptr;

  bool done_ = false;
  std::optional<Error> failure_;
};

}  // namespace media::ff
