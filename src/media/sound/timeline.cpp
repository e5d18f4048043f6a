#include "media/sound/timeline.h"

#include <algorithm>
#include <numeric>

#include "media/stamps.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace media::ff {

namespace {

int jitter(int rate) { return std::max(1, int(rate / jitterPerSecond)); }

// Stamps that start over (stamps.h), or jump forward past where the sound
// can be, are followed by the sound from where it is rather than cut or
// padded.

// The decoder's delay is believed only this far: more is a damaged start.
constexpr int maxDelayPackets = 4;
constexpr double maxDelay = 0.5;

// Where a frame goes whose stamp counts: pos is its first sample counted
// from the timeline's 0 and next the sample expected, both at the frame's
// rate; slack is how far a stamp may stray without meaning anything.
void at(Timeline::Place& p, double pos, int64_t next, int n, double slack) {
  if (!std::isfinite(pos)) return;
  if (pos > double(next) + slack) {
    p.silence = int64_t(pos) - next;  // a late start or a lost packet
  } else if (pos < double(next) - slack) {
    double over = double(next) - pos;  // before 0, or overlapping
    if (over >= n)
      p.drop = true;
    else
      p.skip = int(over);
  }
}

}  // namespace

void Timeline::sent(double at, double until) {
  if (!started_ && sent_++ == 0) firstAt_ = at;
  until_ = until;
}

Timeline::Place Timeline::place(const Frame& f) {
  int rate = f.rate;
  if (rate_ > 0 && rate != rate_) next_ = av_rescale(next_, rate, rate_);
  rate_ = rate;
  double t = f.t + shift_;
  double limit = (std::isfinite(s_.end) && s_.end > 0 ? s_.end : double(next_) / rate + 60) * rate;
  Place p = started_ ? follow(t, f.n, rate, f.tick, limit) : first(t, f.n, rate, limit);
  if (p.early || p.drop) return p;
  next_ += p.silence;
  p.cut = cut(p, f.n, rate, f.tick);
  longest_ = std::max(longest_, f.n);
  next_ += f.n - p.skip - p.cut;
  return p;
}

// The table's end cuts a frame only where the packet just sent is the one
// the table ends the track with, and the frame, placed, reaches past it: a
// frame of a packet that ends earlier, or one that a decoder gives later,
// is left whole, and so is one wholly past the end.
int Timeline::cut(const Place& p, int n, int rate, double tick) const {
  if (!std::isfinite(s_.tableEnd) || !std::isfinite(until_)) return 0;
  if (std::abs(until_ - s_.tableEnd) * rate > std::max(1.0, tick)) return 0;
  auto end = std::llround((s_.tableEnd + shift_ + base_) * rate);
  int64_t keep = end - next_;  // of the frame's samples from p.skip on
  int64_t has = n - p.skip;
  return keep > 0 && keep < has ? int(has - keep) : 0;
}

Timeline::Place Timeline::first(double t, int n, int rate, double limit) {
  Place p;
  if (inside_) {
    if (!std::isfinite(t) || t < 0 || t * rate > limit) {
      p.early = true;
      return p;
    }
    // The resampler's phase repeats every rate / gcd input samples.
    int64_t pos = std::llround(t * rate);
    int64_t period = rate / std::gcd(rate, s_.outRate);
    int64_t from = (pos + period - 1) / period * period;
    if (from - pos >= n) {
      p.early = true;
      return p;
    }
    started_ = true;
    p.skip = int(from - pos);
    next_ = from;
    p.start = from / period * (s_.outRate / std::gcd(rate, s_.outRate));
    p.next = next_;
    p.longest = longest_;
    return p;
  }
  started_ = true;
  // Packets that gave no sound before this frame, without being refused,
  // are the decoder's delay (Vorbis, WMA): its first sound belongs where the
  // first packet's starts, and every later stamp moves by as much. Where
  // the file times that packet before the track's start (Ogg), it is
  // priming and the stamps are right as they are.
  int64_t before = sent_ - 1;
  double from = std::isfinite(s_.trackStart) ? std::max(firstAt_, s_.trackStart) : firstAt_;
  if (before > 0 && before <= maxDelayPackets && refused_ == 0 && std::isfinite(from) &&
      std::isfinite(t) && t > from && t - from <= maxDelay) {
    shift_ = from - t;
    t = from;
  }
  // Without lead the output starts where the sound does; a start within
  // stamp jitter of 0 is 0, as it is with lead.
  if (!s_.lead && std::isfinite(t) && t * rate > jitter(rate) && t * rate <= limit) {
    next_ = int64_t(t * rate);
    p.start = av_rescale(next_, s_.outRate, rate);
  }
  p.next = next_;
  p.longest = longest_;
  // The first sound goes where its stamp says, unless that is past any
  // believable place.
  if (std::isfinite(t) && t * rate <= limit) at(p, std::round(t * rate), next_, n, jitter(rate));
  lost_ = false;
  return p;
}

// A frame after the first follows the one before by its decoded length. Its
// stamp moves it only where the file's own stamps tell a true gap or
// overlap: a jump of more than the longest frame so far (stamps estimated
// from block sizes wobble by less), or of more than jitter once a packet has
// been refused. Where the stamps are the demuxer's or a parser's estimates,
// the sound is laid end to end, as the decoder gives it: a refused packet
// there may as well be a tag or a header between joined files as lost sound.
Timeline::Place Timeline::follow(double t, int n, int rate, double tick, double limit) {
  Place p;
  p.next = next_;
  p.longest = longest_;
  bool lost = lost_;
  lost_ = false;
  if (!s_.stamped || !std::isfinite(t)) return p;
  double pos = std::round((t + base_) * rate);
  double slack = std::max({double(jitter(rate)), tick, lost ? 0.0 : double(std::max(longest_, n))});
  double jump = pos - double(next_);
  if (std::abs(jump) <= slack) return p;
  bool resumed = jump > 0 && std::isfinite(left_) && resumes(t * rate, left_ * rate, slack);
  if (!resumed &&
      ((jump > 0 && pos <= limit) || (jump < 0 && -jump <= double(startOverSeconds) * rate))) {
    at(p, pos, next_, n, 0);
    return p;
  }
  // The stamps start over: the sound goes on, and later stamps count from
  // here. Where the clock left stood is kept.
  left_ = double(next_) / rate - base_;
  base_ += (double(next_) - pos) / rate;
  return p;
}

}  // namespace media::ff
