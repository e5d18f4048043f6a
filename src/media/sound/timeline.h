// Where decoded sound goes on the asset's timeline. The first sound of a
// track goes where its stamp says; every frame after it follows the one
// before by its decoded length; a stamp moves the sound only at a true
// discontinuity. Nothing here decodes: stamps and sample counts come in,
// places come out, so the rule can be checked case by case.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace media::ff {

class Timeline {
 public:
  struct Setup {
    // The container stores each packet's time itself; elsewhere (Ogg, raw
    // streams) stamps are estimates and sound is laid end to end.
    bool stamped = false;
    // The output begins at the timeline's 0, with silence before a late
    // track; without, it begins where the track's sound does.
    bool lead = true;
    double end = NAN;         // the asset's duration in seconds, or NaN
    double trackStart = NAN;  // where the file says the track starts, in seconds
    int outRate = 48000;
    // Where the container's sample table ends the track, in seconds, or NaN
    // (Container::tableEnds): the frame of the packet that ends there is cut
    // there, the decoder's padding after it left out.
    double tableEnd = NAN;
  };

  // One decoded frame: its stamp in seconds on the timeline (NaN for none),
  // its samples and their rate, and the stamp's precision in samples (two
  // ticks of its time base).
  struct Frame {
    double t = NAN;
    int n = 0;
    int rate = 0;
    double tick = 0;
  };

  // What to do with a frame.
  struct Place {
    bool early = false;   // before where a reading from inside the track begins: not placed
    bool drop = false;    // wholly before what was already given
    int64_t silence = 0;  // samples of silence to give before it
    int skip = 0;         // samples to leave out from its start
    int cut = 0;          // samples to leave out at its end
    // The output sample at which the sound begins, where this frame sets it
    // (the first frame without lead, or the first of a reading from inside).
    std::optional<int64_t> start;
    // The state as the frame came to be placed: the input sample expected
    // and the longest frame so far.
    int64_t next = 0;
    int longest = 0;
  };

  explicit Timeline(Setup s) : s_(s) {}

  // A packet goes to the decoder; at: where its sound starts in seconds on
  // the timeline, priming left out (NaN when it has no stamp); until: where
  // the container says it ends (NaN when it does not say).
  void sent(double at, double until = NAN);
  // The decoder refused a packet or a frame.
  void refused() { refused_++; }
  // The last packet was refused: the sound after it goes where its stamp says.
  void lost() { lost_ = true; }
  // The reading begins inside the track, not at its start: the first stamped
  // frame goes where its stamp says, moved by shift (the decoder's delay
  // found at the track's start), from the first input sample at which a
  // resampler's phase is that of one started at the timeline's 0.
  void inside(double shift) {
    inside_ = true;
    shift_ = shift;
  }

  Place place(const Frame& f);

  const Setup& setup() const { return s_; }
  bool started() const { return started_; }
  // What is taken off every stamp: the decoder's delay, found at the start.
  double shift() const { return shift_; }

 private:
  Place first(double t, int n, int rate, double limit);
  int cut(const Place& p, int n, int rate, double tick) const;
  Place follow(double t, int n, int rate, double tick, double limit);

  Setup s_;
  bool started_ = false;
  bool inside_ = false;
  int rate_ = 0;       // of the frames so far
  int64_t next_ = 0;   // the next input sample expected, from the timeline's 0
  double base_ = 0;    // added to stamps since they last started over
  double left_ = NAN;  // where the stamps had got to when they last started over
  int longest_ = 0;    // the longest frame so far, in input samples
  bool lost_ = false;  // a packet was refused since the last frame
  int64_t sent_ = 0;   // packets sent before the first frame came out
  int64_t refused_ = 0;
  double firstAt_ = NAN;  // where the first packet's sound starts
  double until_ = NAN;    // where the last packet sent ends
  double shift_ = 0;
};

}  // namespace media::ff
