#include "media/sound.h"

#include <cstring>
#include <numeric>

extern "C" {
#include <libavutil/opt.h>
}

namespace media::ff {

struct Placement {
  int64_t silence = 0;  // samples of silence to give before the frame
  int skip = 0;         // samples to drop from its start
  bool drop = false;    // it lies wholly before what was already given
};

namespace {

// Where the first frame goes, or a frame after a true discontinuity. pos is
// its first sample counted from the timeline's 0 and next the sample
// expected, both at the frame's rate; slack is how far a stamp may stray
// without meaning anything.
Placement place(double pos, int64_t next, int n, double slack) {
  Placement p;
  if (!std::isfinite(pos)) return p;
  if (pos > double(next) + slack) {
    p.silence = int64_t(pos) - next;  // a late start or a lost packet
  } else if (pos < double(next) - slack) {
    double over = double(next) - pos;  // before 0, or overlapping
    if (over >= n)
      p.drop = true;
    else
      p.skip = int(over);
  }
  return p;
}

// Up to 2 ms of stamp jitter means nothing anywhere.
int jitter(int rate) { return std::max(1, rate / 500); }

// Stamps that jump back by more than this, or forward past where the sound
// can be, start over (joined files, a recorder's restart): the sound goes on
// from where it is rather than being cut or padded.
constexpr double maxOverlap = 1.0;

// A track whose decoder refuses more than this share of its packets (once
// it has been given at least minPackets) has no sound worth the name: it
// fails rather than giving mostly silence.
constexpr double maxRefused = 0.5;
constexpr int64_t minPackets = 16;

// The decoder's delay is believed only this far: more is a damaged start.
constexpr int maxDelayPackets = 4;
constexpr double maxDelay = 0.5;

// One sample of any of FFmpeg's sample formats as a float.
float sampleAt(const uint8_t* p, AVSampleFormat f) {
  switch (av_get_packed_sample_fmt(f)) {
    case AV_SAMPLE_FMT_U8:
      return float(int(*p) - 128) / 128.0f;
    case AV_SAMPLE_FMT_S16: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return float(v) / 32768.0f;
    }
    case AV_SAMPLE_FMT_S32: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return float(double(v) / 2147483648.0);
    }
    case AV_SAMPLE_FMT_S64: {
      int64_t v;
      std::memcpy(&v, p, 8);
      return float(double(v) / 9223372036854775808.0);
    }
    case AV_SAMPLE_FMT_FLT: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case AV_SAMPLE_FMT_DBL: {
      double v;
      std::memcpy(&v, p, 8);
      return float(v);
    }
    default:
      return 0;
  }
}

}  // namespace

Sound::Sound(SoundForm form, double start, double end, bool lead, Sink sink)
    : form_(form), start_(start), end_(end), lead_(lead), sink_(std::move(sink)) {}

Sound::~Sound() { av_channel_layout_uninit(&inLayout_); }

bool Sound::open(const Input& in, const AVStream* st, Error& err) {
  tb_ = st->time_base;
  stamped_ = in.stamped;
  if (sane(st->start_time)) trackStart_ = double(st->start_time) * av_q2d(tb_) - start_;
  // Audio decoders gain little from threads; the tracks of a mix run apart.
  dec_ = openDecoder(in, st->index, tb_, err, 1);
  if (!dec_) return false;
  frame_.reset(av_frame_alloc());
  int bytes = av_samples_get_buffer_size(nullptr, form_.channels, form_.piece, form_.fmt, 1);
  if (!frame_ || bytes <= 0) {
    err = error("mémoire insuffisante", AVERROR(ENOMEM));
    return false;
  }
  out_.resize(size_t(bytes));
  return true;
}

void Sound::fail(Error e) {
  if (!failure_) failure_ = std::move(e);
  done_ = true;
}

void Sound::give(const uint8_t* const* planes, int n) {
  if (n <= 0 || done_) return;
  given_ += n;
  if (!sink_(planes, n)) done_ = true;
}

double Sound::contentStart(const AVPacket* pkt) const {
  int64_t ts = pkt->pts != none ? pkt->pts : pkt->dts;
  if (!sane(ts)) return NAN;
  double t = double(ts) * av_q2d(tb_) - start_;
  // Priming the file marks is not sound: it starts after it.
  if (dec_->sample_rate > 0) t += double(primed(pkt)) / dec_->sample_rate;
  return t;
}

bool Sound::feed(const AVPacket* pkt) {
  if (done_) return false;
  if (pkt) packets_++;
  if (pkt && !started_ && sent_++ == 0) firstAt_ = contentStart(pkt);
  int64_t refusedBefore = refused_;
  auto step = decode(dec_.get(), pkt, frame_.get(), refused_, [&](const AVFrame* fr) {
    if (observer_) observer_->decoded(fr);
    frame(fr);
    return !done_;
  });
  if (step == Step::failed) fail(error("erreur de décodage", AVERROR(ENOMEM)));
  // A refused packet is dropped; where the file's stamps are its own, the
  // sound after it goes where its stamp says.
  if (pkt && refused_ > refusedBefore) lost_ = true;
  if (!pkt && !done_) {
    // A track whose decoder refused every packet, or much of what it was
    // given, has no sound worth giving: that is a failure, not a result.
    if (!started_ && refused_ > 0) fail({"aucun son lisible dans la piste"});
    if (packets_ >= minPackets && double(refused_) > maxRefused * double(packets_))
      fail({"aucun son lisible dans la piste"});
    finish();
  }
  return !done_;
}

void Sound::frame(const AVFrame* fr) {
  if (fr->nb_samples <= 0) return;
  if (!rateInRange(fr->sample_rate)) return fail({"format audio non pris en charge"});
  if (!configure(fr)) return;
  int n = fr->nb_samples;
  int rate = inRate_;
  double t = NAN;
  int64_t ts = fr->best_effort_timestamp;
  if (sane(ts)) t = double(ts) * av_q2d(tb_) - start_ + shift_;
  double limit = (std::isfinite(end_) && end_ > 0 ? end_ : double(next_) / rate + 60) * rate;
  Placement at;
  if (!started_ && resume_) {
    if (!std::isfinite(t) || t < 0 || t * rate > limit) return;
    // The resampler's phase repeats every rate / gcd input samples.
    int64_t pos = std::llround(t * rate);
    int64_t period = rate / std::gcd(rate, form_.rate);
    int64_t from = (pos + period - 1) / period * period;
    if (from - pos >= n) return;
    started_ = true;
    at.skip = int(from - pos);
    next_ = from;
    given_ = from / period * (form_.rate / std::gcd(rate, form_.rate));
    segIn_ = 0;
    segStart_ = given_;
  } else if (!started_) {
    started_ = true;
    // Packets that gave no sound before this frame, without being refused,
    // are the decoder's delay (Vorbis, WMA): its first sound belongs where the
    // first packet's starts, and every later stamp moves by as much. Where
    // the file times that packet before the track's start (Ogg), it is
    // priming and the stamps are right as they are.
    int64_t before = sent_ - 1;
    double first = std::isfinite(trackStart_) ? std::max(firstAt_, trackStart_) : firstAt_;
    if (before > 0 && before <= maxDelayPackets && refused_ == 0 && std::isfinite(first) &&
        std::isfinite(t) && t > first && t - first <= maxDelay) {
      shift_ = first - t;
      t = first;
    }
    // Without lead the output starts where the sound does; a start within
    // stamp jitter of 0 is 0, as it is with lead.
    if (!lead_ && std::isfinite(t) && t * rate > jitter(rate) && t * rate <= limit) {
      next_ = int64_t(t * rate);
      origin_ = av_rescale(next_, form_.rate, rate);
      given_ = origin_;
      segStart_ = given_;
    }
    // The first sound goes where its stamp says, unless that is past any
    // believable place.
    if (std::isfinite(t) && t * rate <= limit)
      at = place(std::round(t * rate), next_, n, jitter(rate));
    lost_ = false;
  } else {
    at = follow(t, n, limit);
  }
  if (observer_)
    observer_->placing({fr->best_effort_timestamp, next_, given_,
            swr_get_delay(swr_.get(), int64_t(rate) * form_.rate), rate});
  if (at.drop) return;
  if (at.silence > 0) {
    silence(at.silence);
    next_ += at.silence;
  }
  longest_ = std::max(longest_, n);
  // The frame's planes from its skip on.
  int ch = fr->ch_layout.nb_channels;
  bool planar = av_sample_fmt_is_planar(inFmt_);
  int step = av_get_bytes_per_sample(inFmt_) * (planar ? 1 : ch);
  planesIn_.resize(planar ? size_t(ch) : 1);
  for (size_t i = 0; i < planesIn_.size(); i++)
    planesIn_[i] = fr->extended_data[i] + at.skip * step;
  convert(planesIn_.data(), n - at.skip);
  next_ += n - at.skip;
}

// A frame after the first follows the one before by its decoded length. Its
// stamp moves it only where the file's own stamps tell a true gap or
// overlap: a jump of more than the longest frame so far (stamps estimated
// from block sizes wobble by less), or of more than jitter once a packet has
// been refused. Where the stamps are the demuxer's or a parser's estimates,
// the sound is laid end to end, as the decoder gives it: a refused packet
// there may as well be a tag or a header between joined files as lost sound.
Placement Sound::follow(double t, int n, double limit) {
  int rate = inRate_;
  Placement at;
  bool lost = lost_;
  lost_ = false;
  if (!stamped_ || !std::isfinite(t)) return at;
  double pos = std::round((t + base_) * rate);
  // The stamp's own precision: two ticks of its time base.
  double tick = 2 * av_q2d(tb_) * rate;
  double slack = std::max({double(jitter(rate)), tick, lost ? 0.0 : double(std::max(longest_, n))});
  double jump = pos - double(next_);
  if (std::abs(jump) <= slack) return at;
  if ((jump > 0 && pos <= limit) || (jump < 0 && -jump <= maxOverlap * rate))
    return place(pos, next_, n, 0);
  // The stamps start over: the sound goes on, and later stamps count from here.
  base_ += (double(next_) - pos) / rate;
  return at;
}

bool Sound::configure(const AVFrame* fr) {
  int ch = fr->ch_layout.nb_channels;
  if (ch <= 0) return false;
  if (swr_ && fr->sample_rate == inRate_ && fr->format == inFmt_ &&
      av_channel_layout_compare(&fr->ch_layout, &inLayout_) == 0)
    return true;
  if (swr_) {
    finish();  // what the old settings still hold comes first
    if (done_) return false;
    next_ = av_rescale(next_, fr->sample_rate, inRate_);
  }
  av_channel_layout_uninit(&inLayout_);
  if (av_channel_layout_copy(&inLayout_, &fr->ch_layout) < 0) {
    fail(error("mémoire insuffisante", AVERROR(ENOMEM)));
    return false;
  }
  inRate_ = fr->sample_rate;
  inFmt_ = AVSampleFormat(fr->format);
  if (av_get_bytes_per_sample(inFmt_) <= 0) {
    fail({"format audio non pris en charge"});
    return false;
  }
  // Channels with no known place fold equally to both sides, and so does a
  // layout the resampler cannot fold itself.
  bool known = inLayout_.order == AV_CHANNEL_ORDER_NATIVE || ch <= 2;
  int rc = build(!known);
  if (rc < 0 && known && ch > 2) rc = build(true);
  if (rc < 0) {
    fail(error("conversion audio impossible", rc));
    return false;
  }
  segIn_ = 0;
  segStart_ = given_;
  return true;
}

int Sound::build(bool fold) {
  fold_ = fold;
  swrFmt_ = fold ? AV_SAMPLE_FMT_FLT : inFmt_;
  AVChannelLayout in{};
  if (fold)
    in = AV_CHANNEL_LAYOUT_MONO;
  else if (inLayout_.order == AV_CHANNEL_ORDER_NATIVE)
    av_channel_layout_copy(&in, &inLayout_);
  else
    av_channel_layout_default(&in, inLayout_.nb_channels);
  swrCh_ = in.nb_channels;
  AVChannelLayout out{};
  av_channel_layout_default(&out, form_.channels);
  SwrContext* raw = nullptr;
  int rc =
      swr_alloc_set_opts2(&raw, &out, form_.fmt, form_.rate, &in, swrFmt_, inRate_, 0, nullptr);
  swr_.reset(raw);
  if (rc >= 0 && in.nb_channels == 1 && out.nb_channels == 2) {
    // Mono plays unchanged on both sides, not 3 dB down.
    const double both[2] = {1.0, 1.0};
    rc = swr_set_matrix(raw, both, 1);
  } else if (rc >= 0 && in.nb_channels > out.nb_channels) {
    // A fold-down never exceeds full scale.
    rc = av_opt_set_double(raw, "rematrix_maxval", 1.0, 0);
  }
  if (rc >= 0) rc = swr_init(raw);
  av_channel_layout_uninit(&in);
  av_channel_layout_uninit(&out);
  if (rc < 0) swr_.reset();
  return rc;
}

void Sound::convert(const uint8_t* const* in, int n) {
  if (!fold_) return resample(in, n);
  int ch = inLayout_.nb_channels;
  bool planar = av_sample_fmt_is_planar(inFmt_);
  int size = av_get_bytes_per_sample(inFmt_);
  folded_.resize(form_.piece);
  for (int at = 0; at < n && !done_; at += form_.piece) {
    int k = std::min(form_.piece, n - at);
    for (int i = 0; i < k; i++) {
      float sum = 0;
      for (int c = 0; c < ch; c++) {
        const uint8_t* p =
            planar ? in[c] + size_t(at + i) * size : in[0] + (size_t(at + i) * ch + c) * size;
        sum += sampleAt(p, inFmt_);
      }
      folded_[size_t(i)] = sum / float(ch);
    }
    const uint8_t* one = reinterpret_cast<const uint8_t*>(folded_.data());
    resample(&one, k);
  }
}

void Sound::resample(const uint8_t* const* in, int n) {
  bool planarIn = av_sample_fmt_is_planar(swrFmt_);
  int inStep = av_get_bytes_per_sample(swrFmt_) * (planarIn ? 1 : swrCh_);
  std::vector<const uint8_t*>& at = planesStep_;
  at.resize(planarIn ? size_t(swrCh_) : 1);
  uint8_t** out = outPlanes();
  // Input goes in steps that give about a piece of output, and each step's
  // output is taken a piece at a time, so that no ratio of rates makes a
  // buffer grow.
  int step = int(std::clamp<int64_t>(int64_t(form_.piece) * inRate_ / form_.rate, 1, form_.piece));
  for (int done = 0; done < n && !done_;) {
    int k = std::min(step, n - done);
    for (size_t i = 0; i < at.size(); i++) at[i] = in[i] + size_t(done) * size_t(inStep);
    int got = swr_convert(swr_.get(), out, form_.piece, at.data(), k);
    while (got > 0 && !done_) {
      give(out, got);
      if (got < form_.piece) break;
      // More is waiting inside: a count of 0 takes it without flushing.
      got = swr_convert(swr_.get(), out, form_.piece, at.data(), 0);
    }
    if (got < 0) return fail(error("conversion audio impossible", got));
    segIn_ += k;
    done += k;
  }
}

uint8_t** Sound::outPlanes() {
  bool planar = av_sample_fmt_is_planar(form_.fmt);
  size_t plane = size_t(form_.piece) * size_t(av_get_bytes_per_sample(form_.fmt));
  planes_[0] = out_.data();
  planes_[1] = planar ? out_.data() + plane : nullptr;
  return planes_;
}

void Sound::silence(int64_t n) {
  int bytes = av_samples_get_buffer_size(nullptr, swrCh_, form_.piece, swrFmt_, 1);
  if (bytes <= 0) return;
  std::vector<uint8_t*> ptrs(av_sample_fmt_is_planar(swrFmt_) ? size_t(swrCh_) : 1);
  if (zeros_.size() < size_t(bytes)) zeros_.resize(size_t(bytes));
  av_samples_fill_arrays(ptrs.data(), nullptr, zeros_.data(), swrCh_, form_.piece, swrFmt_, 1);
  // Unsigned 8-bit silence is not zero bytes.
  av_samples_set_silence(ptrs.data(), 0, form_.piece, swrCh_, swrFmt_);
  while (n > 0 && !done_) {
    int k = int(std::min<int64_t>(n, form_.piece));
    resample(ptrs.data(), k);
    n -= k;
  }
}

// The resampler's last samples, then silence up to the length its input
// calls for: a resampler given only a few samples may give none back.
void Sound::finish() {
  if (!swr_ || done_) return;
  uint8_t** out = outPlanes();
  int got;
  while ((got = swr_convert(swr_.get(), out, form_.piece, nullptr, 0)) > 0 && !done_) give(out, got);
  if (got < 0) return fail(error("conversion audio impossible", got));
  int64_t due = segStart_ + av_rescale(segIn_, form_.rate, inRate_);
  if (given_ < due) {
    std::memset(out_.data(), 0, out_.size());
    while (given_ < due && !done_) give(out, int(std::min<int64_t>(due - given_, form_.piece)));
  }
  segIn_ = 0;
  segStart_ = given_;
}

}  // namespace media::ff
