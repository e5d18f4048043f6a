#include "media/sound/sound.h"

#include <cstring>

extern "C" {
#include <libavutil/opt.h>
}

namespace media::ff {

namespace {

// A track whose decoder refuses more than this share of its packets (once
// it has been given at least minPackets) has no sound worth the name: it
// fails rather than giving mostly silence.
constexpr double maxRefused = 0.5;
constexpr int64_t minPackets = 16;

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

Sound::Sound(SoundForm form, double start, double end, bool lead)
    : form_(form), start_(start), lead_(lead), timeline_({false, lead, end, NAN, form.rate}) {}

Sound::~Sound() { av_channel_layout_uninit(&inLayout_); }

bool Sound::open(const Input& in, const AVStream* st, Error& err) {
  tb_ = st->time_base;
  holes_ = in.holes;
  double trackStart = sane(st->start_time) ? double(st->start_time) * av_q2d(tb_) - start_ : NAN;
  double tableEnd = NAN;
  if (in.tableEnds && sane(st->start_time) && sane(st->duration) && st->duration > 0)
    tableEnd = double(st->start_time + st->duration) * av_q2d(tb_) - start_;
  timeline_ =
      Timeline({in.stamped, lead_, timeline_.setup().end, trackStart, form_.rate, tableEnd});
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

void Sound::give(uint8_t* const* planes, int n) {
  if (n <= 0 || done_) return;
  ready_ = Piece{planes, n, given_};
  given_ += n;
}

void Sound::refuse() {
  refused_++;
  timeline_.refused();
}

double Sound::stampOf(const AVPacket* pkt) const {
  return timeOf(pkt->pts != none ? pkt->pts : pkt->dts);
}

double Sound::timeOf(int64_t ts) const {
  return sane(ts) ? closeHoles(holes_, double(ts) * av_q2d(tb_) - start_) : NAN;
}

double Sound::contentStart(const AVPacket* pkt) const {
  double t = stampOf(pkt);
  // Priming the file marks is not sound: it starts after it.
  if (std::isfinite(t) && dec_->sample_rate > 0) t += double(primed(pkt)) / dec_->sample_rate;
  return t;
}

double Sound::contentEnd(const AVPacket* pkt) const {
  return pkt->duration > 0 ? stampOf(pkt) + double(pkt->duration) * av_q2d(tb_) : NAN;
}

void Sound::feed(const AVPacket* pkt) {
  hungry_ = false;
  if (done_) return;
  if (pkt) {
    packets_++;
    timeline_.sent(contentStart(pkt), contentEnd(pkt));
  } else {
    draining_ = true;
  }
  refusedBefore_ = refused_;
  int rc = avcodec_send_packet(dec_.get(), pkt);
  if (rc == AVERROR(ENOMEM)) return fail(error("erreur de décodage", AVERROR(ENOMEM)));
  if (refusal(rc)) refuse();
}

// Steps through what is in hand, then takes the decoder's next frame, until
// a step makes a piece, the decoder wants a packet, or the track ends.
Sound::Next Sound::next(Piece& p) {
  if (hungry_) return Next::packet;
  while (!done_) {
    if (work()) {
      if (ready_) {
        p = *ready_;
        ready_.reset();
        return Next::piece;
      }
      continue;
    }
    if (ending_) break;
    int rc = avcodec_receive_frame(dec_.get(), frame_.get());
    if (rc >= 0) {
      begin();
      continue;
    }
    if (rc == AVERROR(ENOMEM)) {
      fail(error("erreur de décodage", AVERROR(ENOMEM)));
      break;
    }
    if (refusal(rc)) refuse();
    if (!draining_) {
      // A refused packet is dropped; where the file's stamps are its own,
      // the sound after it goes where its stamp says.
      if (refused_ > refusedBefore_) timeline_.lost();
      hungry_ = true;
      return Next::packet;
    }
    end();
  }
  done_ = true;
  return Next::end;
}

// The end of the data, once the decoder is drained. A track whose decoder
// refused every packet, or much of what it was given, has no sound worth
// giving: that is a failure, not a result.
void Sound::end() {
  if (!timeline_.started() && refused_ > 0) return fail({"aucun son lisible dans la piste"});
  if (packets_ >= minPackets && double(refused_) > maxRefused * double(packets_))
    return fail({"aucun son lisible dans la piste"});
  ending_ = true;
  if (swr_) stage_ = Stage::flush;
}

// One step of what is in hand; false when nothing is.
bool Sound::work() {
  if (pending_) {
    pull();
    return true;
  }
  if (run_.left > 0) {
    step();
    return true;
  }
  switch (stage_) {
    case Stage::idle:
      return false;
    case Stage::flush:
    case Stage::pad:
      if (!closeStep()) {
        // The old settings are done with: the frame in hand sets up the new
        // ones, or the track has ended.
        segIn_ = 0;
        segStart_ = given_;
        stage_ = ending_ ? Stage::idle : Stage::setup;
      }
      return true;
    case Stage::setup:
      setup();
      return true;
    case Stage::convert:
      if (silence_ > 0 || pos_ < count_) {
        startRun();
      } else {
        av_frame_unref(frame_.get());
        stage_ = Stage::idle;
      }
      return true;
  }
  return false;
}

void Sound::begin() {
  AVFrame* fr = frame_.get();
  if (fr->nb_samples <= 0) return av_frame_unref(fr);
  if (!rateInRange(fr->sample_rate)) return fail({"format audio non pris en charge"});
  if (fr->ch_layout.nb_channels <= 0) return av_frame_unref(fr);
  if (swr_ && fr->sample_rate == inRate_ && fr->format == inFmt_ &&
      av_channel_layout_compare(&fr->ch_layout, &inLayout_) == 0)
    return place();
  // What the old settings still hold comes first.
  stage_ = swr_ ? Stage::flush : Stage::setup;
}

// A resampler for the frame in hand, then its place.
void Sound::setup() {
  AVFrame* fr = frame_.get();
  av_channel_layout_uninit(&inLayout_);
  if (av_channel_layout_copy(&inLayout_, &fr->ch_layout) < 0)
    return fail(error("mémoire insuffisante", AVERROR(ENOMEM)));
  inRate_ = fr->sample_rate;
  inFmt_ = AVSampleFormat(fr->format);
  if (av_get_bytes_per_sample(inFmt_) <= 0) return fail({"format audio non pris en charge"});
  // Channels with no known place fold equally to both sides, and so does a
  // layout the resampler cannot fold itself.
  int ch = inLayout_.nb_channels;
  bool known = inLayout_.order == AV_CHANNEL_ORDER_NATIVE || ch <= 2;
  int rc = build(!known);
  if (rc < 0 && known && ch > 2) rc = build(true);
  if (rc < 0) return fail(error("conversion audio impossible", rc));
  // Input goes in steps that give about a piece of output, and each step's
  // output is taken a piece at a time, so that no ratio of rates makes a
  // buffer grow.
  stepIn_ = int(std::clamp<int64_t>(int64_t(form_.piece) * inRate_ / form_.rate, 1, form_.piece));
  segIn_ = 0;
  segStart_ = given_;
  place();
}

void Sound::place() {
  AVFrame* fr = frame_.get();
  int64_t ts = fr->best_effort_timestamp;
  double t = timeOf(ts);
  Timeline::Place p = timeline_.place({t, fr->nb_samples, inRate_, 2 * av_q2d(tb_) * inRate_});
  if (p.early) {
    av_frame_unref(fr);
    stage_ = Stage::idle;
    return;
  }
  if (p.start) {
    given_ = segStart_ = *p.start;
    segIn_ = 0;
    if (!lead_) origin_ = *p.start;
  }
  placed_++;
  if (watch_ >= 0 && !mark_ && given_ >= watch_) {
    Mark m;
    m.ts = ts;
    m.next = p.next;
    m.given = given_;
    m.delay = swr_get_delay(swr_.get(), int64_t(inRate_) * form_.rate);
    m.rate = inRate_;
    m.outRate = form_.rate;
    m.longest = p.longest;
    m.tb = tb_;
    mark_ = m;
  }
  if (p.drop) {
    av_frame_unref(fr);
    stage_ = Stage::idle;
    return;
  }
  silence_ = p.silence;
  pos_ = p.skip;
  count_ = fr->nb_samples - p.cut;
  stage_ = Stage::convert;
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

// The next run of input for the resampler: silence before the frame, a
// piece at a time; then the frame, whole, or a piece at a time folded to one
// channel.
void Sound::startRun() {
  Run& b = run_;
  bool planar = av_sample_fmt_is_planar(swrFmt_);
  b.bytes = av_get_bytes_per_sample(swrFmt_) * (planar ? 1 : swrCh_);
  b.planes.resize(planar ? size_t(swrCh_) : 1);
  if (silence_ > 0) {
    int bytes = av_samples_get_buffer_size(nullptr, swrCh_, form_.piece, swrFmt_, 1);
    if (bytes <= 0) {
      silence_ = 0;
      return;
    }
    if (zeros_.size() < size_t(bytes)) zeros_.resize(size_t(bytes));
    std::vector<uint8_t*> ptrs(b.planes.size());
    av_samples_fill_arrays(ptrs.data(), nullptr, zeros_.data(), swrCh_, form_.piece, swrFmt_, 1);
    // Unsigned 8-bit silence is not zero bytes.
    av_samples_set_silence(ptrs.data(), 0, form_.piece, swrCh_, swrFmt_);
    std::copy(ptrs.begin(), ptrs.end(), b.planes.begin());
    b.left = int(std::min<int64_t>(silence_, form_.piece));
    silence_ -= b.left;
    return;
  }
  const AVFrame* fr = frame_.get();
  if (!fold_) {
    for (size_t i = 0; i < b.planes.size(); i++)
      b.planes[i] = fr->extended_data[i] + pos_ * b.bytes;
    b.left = count_ - pos_;
    pos_ = count_;
    return;
  }
  int ch = inLayout_.nb_channels;
  bool planarIn = av_sample_fmt_is_planar(inFmt_);
  int size = av_get_bytes_per_sample(inFmt_);
  int k = std::min(form_.piece, count_ - pos_);
  folded_.resize(size_t(form_.piece));
  for (int i = 0; i < k; i++) {
    float sum = 0;
    for (int c = 0; c < ch; c++) {
      size_t at = size_t(pos_ + i);
      const uint8_t* p =
          planarIn ? fr->extended_data[c] + at * size : fr->extended_data[0] + (at * ch + c) * size;
      sum += sampleAt(p, inFmt_);
    }
    folded_[size_t(i)] = sum / float(ch);
  }
  b.planes[0] = reinterpret_cast<const uint8_t*>(folded_.data());
  b.left = k;
  pos_ += k;
}

// One resampling step of the run in hand.
void Sound::step() {
  int k = std::min(stepIn_, run_.left);
  int got = swr_convert(swr_.get(), outPlanes(), form_.piece, run_.planes.data(), k);
  for (const uint8_t*& p : run_.planes)
    if (p) p += size_t(k) * size_t(run_.bytes);
  run_.left -= k;
  segIn_ += k;
  if (got < 0) return fail(error("conversion audio impossible", got));
  // A whole piece out: more may be waiting inside.
  pending_ = got == form_.piece;
  give(outPlanes(), got);
}

void Sound::pull() {
  // A count of 0 with input planes takes what waits without flushing.
  int got = swr_convert(swr_.get(), outPlanes(), form_.piece, run_.planes.data(), 0);
  if (got < 0) return fail(error("conversion audio impossible", got));
  pending_ = got == form_.piece;
  give(outPlanes(), got);
}

// One step of closing the resampler's settings: its last samples, then
// silence up to the length its input calls for (a resampler given only a
// few samples may give none back). False once closed.
bool Sound::closeStep() {
  uint8_t** out = outPlanes();
  if (stage_ == Stage::flush) {
    int got = swr_convert(swr_.get(), out, form_.piece, nullptr, 0);
    if (got < 0) {
      fail(error("conversion audio impossible", got));
      return true;
    }
    if (got > 0) {
      give(out, got);
      return true;
    }
    stage_ = Stage::pad;
    padTo_ = segStart_ + av_rescale(segIn_, form_.rate, inRate_);
    std::memset(out_.data(), 0, out_.size());
  }
  if (given_ >= padTo_) return false;
  give(out, int(std::min<int64_t>(padTo_ - given_, form_.piece)));
  return true;
}

uint8_t** Sound::outPlanes() {
  bool planar = av_sample_fmt_is_planar(form_.fmt);
  size_t plane = size_t(form_.piece) * size_t(av_get_bytes_per_sample(form_.fmt));
  planes_[0] = out_.data();
  planes_[1] = planar ? out_.data() + plane : nullptr;
  return planes_;
}

bool Sound::Mark::alike(const Mark& o) const {
  __extension__ using Big = __int128;
  auto place = [](const Mark& m) { return Big(m.next) * m.tb.den - Big(m.ts) * m.tb.num * m.rate; };
  auto phase = [](const Mark& m) {
    return Big(m.next) * m.outRate - Big(m.given) * m.rate - Big(m.delay);
  };
  Big drift = phase(*this) - phase(o);
  return rate == o.rate && outRate == o.outRate && longest == o.longest && tb.num == o.tb.num &&
         tb.den == o.tb.den && place(*this) == place(o) && drift >= -1 && drift <= 1;
}

}  // namespace media::ff
