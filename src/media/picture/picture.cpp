#include "media/picture/picture.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>

extern "C" {
#include <x264.h>
}

#include "media/picture/decoding.h"
#include "media/picture/fields.h"
#include "media/picture/scale.h"
#include "media/picture/scaling.h"
#include "media/picture/tone.h"
#include "media/stamps.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace media::ff {

namespace {

constexpr int boxW = 960, boxH = 540;

// The size a picture of display width dw and height h takes inside a box of
// bw x bh: its display aspect kept, scaled by at most most, each side even
// and at least 2.
void fit(double dw, int h, int bw, int bh, double most, int& ow, int& oh) {
  double s = std::min({bw / dw, double(bh) / h, most});
  ow = std::clamp(int(dw * s + 0.5) & ~1, 2, bw);
  oh = std::clamp(int(h * s + 0.5) & ~1, 2, bh);
}

}  // namespace

Picture::Picture(double start, double end, Span span, Threads threads)
    : start_(start), end_(end), span_(span), threads_(threads) {}

Picture::~Picture() = default;

void Picture::fail(Error e) {
  if (!failure_) failure_ = std::move(e);
  done_ = true;
}

bool Picture::open(Input& in, AVFormatContext* fmt, AVStream* st, Error& err,
                   const AVFrame* first) {
  fmt_ = fmt;
  st_ = st;
  holes_ = in.holes;
  dec_ = openDecoder(in, st->index, st->time_base, err, std::max(1, threads_.decoding));
  if (!dec_) return false;
  pkt_.reset(av_packet_alloc());
  if (!pkt_) {
    err = error("mémoire insuffisante", AVERROR(ENOMEM));
    return false;
  }
  fields_ = std::make_unique<Fields>(
      st, [this](AVFrame* fr) { return show(fr); },
      [this](const AVFrame* fr) { return scaling_ && scaledFromField(fr, h_); });
  if (!first) return findFirst(in, err);
  if (!setup(first)) {
    err = failure_.value_or(Error{"?"});
    return false;
  }
  return true;
}

// The first picture the track gives, from the video track alone: the other
// tracks are skipped unread however far the picture lies in the file.
bool Picture::findFirst(Input& in, Error& err) {
  bool found = false;
  auto take = [&](const AVFormatContext*, AVFrame* picture) {
    if (!place(picture)) return true;
    found = setup(picture);
    return false;
  };
  // Found by the decoder that decodes the whole track, then flushed: the
  // picture buffers it made serve the rest (on 4K, a second decoder's
  // buffers cost 0.4 s of page faults).
  if (!firstPicture(in, st_->index, dec_.get(), INT64_MAX, take, err)) return false;
  avcodec_flush_buffers(dec_.get());
  if (failure_) {
    err = *failure_;
    return false;
  }
  if (!found) {
    err = {"aucune image lisible dans la piste vidéo"};
    return false;
  }
  return true;
}

bool Picture::feed(const AVPacket* pkt) {
  if (done_) return false;
  // Decoding runs on a thread of its own: the packet goes in line, and the
  // pictures decoded meanwhile are shown, while the line is full as well.
  if (!decoding_) decoding_ = std::make_unique<Decoding>(dec_.get());
  while (!done_ && !decoding_->offer(pkt))
    if (Frame f = decoding_->await(false)) frame(f.get());
  while (!done_) {
    Frame f = pkt ? decoding_->next() : decoding_->await(true);
    if (!f) break;
    frame(f.get());
  }
  if (auto err = decoding_->failure()) fail(*err);
  if (!pkt && enc_ && !done_) {
    if (!fields_->drain() && !done_) fail({"désentrelacement impossible"});
    while (!done_ && scaling_->held()) encodeScaled();
    if (!done_) encode(nullptr);
  }
  return !done_;
}

// Where a picture goes in the proxy, or none when it is left out: before
// the timeline's 0, or past the end of a range shorter than the asset. Frame
// times are kept as they are.
std::optional<int64_t> Picture::place(const AVFrame* fr) const {
  if (fr->width <= 0 || fr->height <= 0) return std::nullopt;
  int64_t ts = fr->best_effort_timestamp;
  AVRational tb = st_->time_base;
  int64_t pts;
  if (sane(ts) && !holes_.empty()) {
    pts = std::llround(closeHoles(holes_, double(ts) * av_q2d(tb) - start_) / av_q2d(tb));
  } else if (sane(ts)) {
    pts = ts - std::llround(start_ / av_q2d(tb));
  } else if (lastPts_ != none) {
    // A picture without a stamp (the last ones a decoder gives at its
    // drain) follows the one before by that one's duration.
    pts = lastPts_ + lastTicks_;
  } else if (!sane(st_->start_time)) {
    // A stream without stamps at all: its pictures are laid end to end
    // from 0, as its duration was counted.
    pts = 0;
  } else {
    return std::nullopt;
  }
  double t = double(pts) * av_q2d(tb);
  if (pts < 0 || (end_ > 0 && t >= end_)) return std::nullopt;
  return pts;
}

// A picture's duration in the stream's time base: its own, else one frame.
int64_t Picture::ticks(const AVFrame* fr) const {
  return fr->pkt_duration > 0 && sane(fr->pkt_duration) ? fr->pkt_duration : frameTicks_;
}

void Picture::frame(AVFrame* fr) {
  auto at = place(fr);
  if (!at || *at < span_.from) return;
  if (span_.to && *at >= *span_.to) {
    passed_ = true;
    return;
  }
  // Stamps that start over: the pictures go on after the last one. A time
  // that does not move on otherwise is dropped.
  int64_t second = std::llround(1 / av_q2d(st_->time_base));
  if (lastPts_ != none && startsOver(*at + rebase_, lastPts_, second))
    rebase_ = lastPts_ + lastTicks_ - *at;
  *at += rebase_;
  if (lastPts_ != none && *at <= lastPts_) return;
  lastPts_ = *at;
  lastTicks_ = ticks(fr);
  // The encoder gives packets out of order and without durations: each
  // keeps its picture's, the last one's hold included.
  held_[lastPts_] = lastTicks_;
  if (held_.size() > 1024) held_.erase(held_.begin());  // never asked for
  fr->pts = lastPts_;
  if (!fields_->put(fr) && !done_) fail({"désentrelacement impossible"});
}

// A picture goes to be scaled; the oldest scaled goes to the encoder once
// every scaling thread has one in hand.
bool Picture::show(AVFrame* fr) {
  if (!scaling_->room() && !encodeScaled()) return false;
  if (!scaling_->put(fr, inset(fr))) {
    fail(error("mémoire insuffisante", AVERROR(ENOMEM)));
    return false;
  }
  return true;
}

bool Picture::encodeScaled() {
  Frame s = scaling_->next();
  if (!s) {
    fail({"mise à l'échelle impossible"});
    return false;
  }
  s->pict_type = AV_PICTURE_TYPE_NONE;
  s->color_range = enc_->color_range;
  s->color_primaries = enc_->color_primaries;
  s->color_trc = enc_->color_trc;
  s->colorspace = enc_->colorspace;
  if (!encode(s.get())) return false;
  time_ = double(s->pts) * av_q2d(st_->time_base);
  return true;
}

namespace {

// The processor's features x264 may use: all it finds but AVX-512, whose
// code reads memory x264 never wrote. With it, a proxy depends on what the
// heap held before (glibc's MALLOC_PERTURB_ gives one file per value, and
// the sound's work beside the pictures another on each run); without it,
// the same file every time, for the same SSIM.
unsigned encoderCpu() {
  x264_param_t found;
  x264_param_default(&found);
  return found.cpu & ~X264_CPU_AVX512;
}

// Threads that scale pictures beside the export's: the work comes off the
// thread that feeds the encoder, which is the one that waits on many cores;
// on two, one is enough. Each picture is the same whatever the count.
int scalingThreads(int cores) { return std::clamp(cores - 1, 1, 3); }

}  // namespace

bool Picture::setup(const AVFrame* fr) {
  // The proxy's size: the box, never larger than the source.
  AVRational sar = av_guess_sample_aspect_ratio(fmt_, st_, const_cast<AVFrame*>(fr));
  fit(displayWidth(fr->width, sar), fr->height, boxW, boxH, 1.0, w_, h_);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  enc_.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
  if (!enc_) {
    fail(error("encodeur H.264 indisponible", AVERROR_ENCODER_NOT_FOUND));
    return false;
  }
  AVCodecContext* e = enc_.get();
  e->width = w_;
  e->height = h_;
  e->pix_fmt = AV_PIX_FMT_YUV420P;
  e->sample_aspect_ratio = {1, 1};
  e->time_base = st_->time_base;
  e->thread_count = threads_.encoding;
  AVRational rate = av_guess_frame_rate(fmt_, st_, const_cast<AVFrame*>(fr));
  if (rate.num > 0 && rate.den > 0) e->framerate = rate;
  // A key frame at least every two seconds, so that an editor can seek.
  // The rate comes from the file: kept to what a video can be.
  double fps = rate.num > 0 && rate.den > 0 ? std::clamp(av_q2d(rate), 1.0, 1000.0) : 30.0;
  e->gop_size = std::max(1, int(2 * fps));
  frameTicks_ = std::max<int64_t>(1, std::llround(1.0 / (fps * av_q2d(e->time_base))));
  // The tags describe the pixels as written: a YUV source keeps its matrix
  // and range; RGB and grey become limited-range BT.601, as video is
  // (swscale's full-range output from RGB loses the top of the V plane).
  e->color_range = !rgb(fr->format) && fullRange(fr) ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  if (rgb(fr->format)) {
    e->colorspace = AVCOL_SPC_SMPTE170M;
  } else if (hdr(fr)) {
    // HDR is written as SDR, which any screen and player shows as meant.
    e->color_range = AVCOL_RANGE_MPEG;
    e->colorspace = AVCOL_SPC_BT709;
    e->color_primaries = AVCOL_PRI_BT709;
    e->color_trc = AVCOL_TRC_BT709;
    e->chroma_sample_location = fr->chroma_location;
  } else {
    e->colorspace = fr->colorspace;
    e->color_primaries = fr->color_primaries;
    e->color_trc = fr->color_trc;
    e->chroma_sample_location = fr->chroma_location;
  }
  e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // MPEG-4 keeps it in the sample entry
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "preset", "veryfast", 0);
  av_dict_set(&opts, "crf", "23", 0);
  av_dict_set(&opts, "profile", "high", 0);
  av_dict_set(&opts, "x264-params", ("asm=" + std::to_string(encoderCpu())).c_str(), 0);
  int rc = avcodec_open2(e, codec, &opts);
  av_dict_free(&opts);
  if (rc < 0) {
    fail(error("encodeur H.264 indisponible", rc));
    return false;
  }
  scaling_ = std::make_unique<Scaling>(
      ScaledForm{w_, h_, e->color_range, e->colorspace, streamPeak(st_)}, scalingThreads(std::max(1, threads_.decoding)));
  first_.reset(av_frame_alloc());
  if (!first_ || av_frame_ref(first_.get(), fr) < 0) {
    fail(error("mémoire insuffisante", AVERROR(ENOMEM)));
    return false;
  }
  // Reduced by half or more, an HEVC picture does not show the deblocking
  // and SAO of the frames no other frame refers to: skipped, they save an
  // eighth of the decoding of 4K (SSIM against a Lanczos-scaled source the
  // same to 1e-5, the file 1 % larger). On H.264 the saving is 5 % and the
  // file grows as much as the picture gains.
  if (h_ * 2 <= fr->height && dec_->codec_id == AV_CODEC_ID_HEVC)
    dec_->skip_loop_filter = AVDISCARD_NONREF;
  return true;
}

// A picture whose shape differs from the proxy's (a broadcast going from
// 16:9 to 4:3) is fitted inside with bars, never stretched.
std::optional<Inset> Picture::inset(const AVFrame* fr) {
  AVRational sar = av_guess_sample_aspect_ratio(fmt_, st_, const_cast<AVFrame*>(fr));
  Inset in;
  fit(displayWidth(fr->width, sar), fr->height, w_, h_, std::numeric_limits<double>::infinity(),
      in.w, in.h);
  if (std::abs(in.w - w_) > 2 || std::abs(in.h - h_) > 2) return in;
  return std::nullopt;
}

bool Picture::encode(const AVFrame* fr) {
  int rc = avcodec_send_frame(enc_.get(), fr);
  if (rc < 0) {
    fail(error("erreur d'encodage", rc));
    return false;
  }
  while (true) {
    rc = avcodec_receive_packet(enc_.get(), pkt_.get());
    if (rc == AVERROR(EAGAIN)) return true;
    if (rc == AVERROR_EOF) break;
    if (rc < 0) {
      fail(error("erreur d'encodage", rc));
      return false;
    }
    if (auto d = held_.find(pkt_->pts); d != held_.end()) {
      pkt_->duration = d->second;
      held_.erase(d);
    }
    if (pkt_->duration <= 0) pkt_->duration = frameTicks_;
    if (!put(pkt_.get())) return false;
  }
  return true;
}

bool Picture::put(AVPacket* pkt) {
  if (out_.add(pkt)) return true;
  fail(error("mémoire insuffisante", AVERROR(ENOMEM)));
  return false;
}

}  // namespace media::ff
