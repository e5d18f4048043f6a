// Export: one video track and at most one audio track of a composition,
// decoded, scaled to fit 960x540, encoded as H.264 and AAC and written as an
// MPEG-4 file with its index first.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

#include "media/ff.h"

namespace media {

Part* Composition::add(Type type) {
  parts.push_back(Part{type, nullptr, {}, {}, {}, {}});
  return &parts.back();
}

bool Composition::insert(Part& part, Time start, Time duration, const Track& source, Time at,
                         Error& err) {
  if (start.kind != Time::valid || duration.kind != Time::valid || at.kind != Time::valid ||
      start.scale <= 0 || duration.scale <= 0 || at.scale <= 0 || duration.value <= 0 ||
      start.value < 0) {
    err = {"la durée du fichier est inconnue ou nulle"};
    return false;
  }
  part.source = &source;
  part.start = start;
  part.duration = duration;
  part.at = at;
  return true;
}

namespace {

constexpr int boxW = 960, boxH = 540;

struct FifoFree {
  void operator()(AVAudioFifo* p) const { av_audio_fifo_free(p); }
};
using Fifo = std::unique_ptr<AVAudioFifo, FifoFree>;

// The picture size that fits the box with the display aspect kept, never
// larger than the source, each side even.
void fit(int w, int h, AVRational sar, int& ow, int& oh) {
  double dw = w * (sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 1.0);
  double s = std::min({boxW / dw, double(boxH) / h, 1.0});
  ow = std::max(2, int(dw * s + 0.5) & ~1);
  oh = std::max(2, int(h * s + 0.5) & ~1);
}

class FFExport : public Export {
 public:
  FFExport(const Composition& c, std::string path) : out_(std::move(path)) {
    in_ = c.asset->path;
    start_ = c.asset->start;
    for (const Part& p : c.parts) {
      if (p.type == Type::video && video_ < 0) {
        video_ = p.source->index;
        transform_ = p.transform;
        duration_ = seconds(p.duration);
      } else if (p.type == Type::audio && audio_ < 0) {
        audio_ = p.source->index;
      }
    }
  }
  ~FFExport() override {
    if (thread_.joinable()) thread_.join();
  }

  void start(std::function<void()> done) override {
    thread_ = std::thread([this, done = std::move(done)] {
      pthread_setname_np(pthread_self(), "tessivo-export");
      run();
      done();
    });
  }
  float progress() const override { return progress_.load(); }
  Status status() const override { return status_; }
  std::optional<Error> error() const override { return error_; }

 private:
  struct Job;
  void run();
  bool setup(Job& j);
  AVStream* stream(Job& j, const AVCodecContext* enc, const char* what);
  bool setupVideo(Job& j);
  bool setupAudio(Job& j);
  bool video(Job& j, const AVPacket* pkt);
  bool picture(Job& j, const AVFrame* fr);
  bool audio(Job& j, const AVPacket* pkt);
  bool sound(Job& j, const AVFrame* fr);
  bool pushSamples(Job& j, const uint8_t** data, int n);
  bool silence(Job& j, const AVFrame* fr, int64_t n);
  bool encodeAudio(Job& j, bool last);
  bool encode(Job& j, AVCodecContext* enc, AVStream* st, const AVFrame* fr);
  bool fault(Error e) {
    if (!error_) error_ = std::move(e);
    return false;
  }
  void advance(double t) {
    if (!(duration_ > 0) || !std::isfinite(t)) return;
    // 1 is kept for the moment the file is complete.
    float f = float(std::clamp(t / duration_, 0.0, 0.999));
    if (f > progress_.load()) progress_.store(f);
  }

  std::string in_, out_;
  double start_ = 0, duration_ = 0;
  int video_ = -1, audio_ = -1;
  Transform transform_;
  std::atomic<float> progress_{0};
  Status status_ = Status::unknown;
  std::optional<Error> error_;
  std::thread thread_;
};

// Everything one run owns, made and freed on the export thread.
struct FFExport::Job {
  ff::Format in;
  AVStream* vin = nullptr;
  AVStream* ain = nullptr;
  ff::Codec vdec, adec, venc, aenc;
  ff::OutFormat out;
  AVStream* vout = nullptr;
  AVStream* aout = nullptr;
  ff::Sws sws;
  ff::Frame frame, scaled, chunk;
  ff::Packet pkt;
  ff::Swr swr;
  Fifo fifo;
  std::vector<float> converted[2];  // planar float for the AAC encoder
  int w = 0, h = 0;
  int64_t frameTicks = 0;  // one frame in the video time base, for the last one
  int64_t lastPts = AV_NOPTS_VALUE;
  int inRate = 0;
  int64_t next = 0;       // next input sample expected, from the timeline's 0
  int64_t firstOut = -1;  // pts of the first encoded sample, in output samples
  int64_t sent = 0;       // samples handed to the encoder
  bool opened = false;    // the output file exists and has its header
};

// An output track for the encoder's stream, or null with the failure noted.
AVStream* FFExport::stream(Job& j, const AVCodecContext* enc, const char* what) {
  AVStream* st = avformat_new_stream(j.out.get(), nullptr);
  int rc = st ? avcodec_parameters_from_context(st->codecpar, enc) : AVERROR(ENOMEM);
  if (rc < 0) {
    fault(ff::error(what, rc));
    return nullptr;
  }
  st->time_base = enc->time_base;
  return st;
}

bool FFExport::setupVideo(Job& j) {
  Error err;
  j.vin = j.in->streams[video_];
  j.vdec = ff::openDecoder(j.vin->codecpar, j.vin->time_base, err, 0);
  if (!j.vdec) return fault(err);
  const AVCodecParameters* par = j.vin->codecpar;
  fit(par->width, par->height, av_guess_sample_aspect_ratio(j.in.get(), j.vin, nullptr), j.w, j.h);
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  j.venc.reset(avcodec_alloc_context3(codec));
  if (!j.venc) return fault(ff::error("encodeur H.264 indisponible", AVERROR(ENOMEM)));
  AVCodecContext* e = j.venc.get();
  e->width = j.w;
  e->height = j.h;
  e->pix_fmt = AV_PIX_FMT_YUV420P;
  e->sample_aspect_ratio = {1, 1};
  e->time_base = j.vin->time_base;
  e->thread_count = 0;  // as many as x264 finds useful; the default is one
  AVRational rate = av_guess_frame_rate(j.in.get(), j.vin, nullptr);
  if (rate.num > 0 && rate.den > 0) e->framerate = rate;
  // A key frame at least every two seconds, so that an editor can seek.
  // The rate comes from the file: kept to what a video can be.
  double fps = rate.num > 0 && rate.den > 0 ? std::clamp(av_q2d(rate), 1.0, 1000.0) : 30.0;
  e->gop_size = std::max(1, int(2 * fps));
  j.frameTicks = std::max<int64_t>(1, std::llround(1.0 / (fps * av_q2d(e->time_base))));
  e->color_range = par->color_range == AVCOL_RANGE_JPEG ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  e->color_primaries = par->color_primaries;
  e->color_trc = par->color_trc;
  e->colorspace = par->color_space;
  e->chroma_sample_location = par->chroma_location;
  if (j.out->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "preset", "veryfast", 0);
  av_dict_set(&opts, "crf", "23", 0);
  av_dict_set(&opts, "profile", "high", 0);
  int rc = avcodec_open2(e, codec, &opts);
  av_dict_free(&opts);
  if (rc < 0) return fault(ff::error("encodeur H.264 indisponible", rc));

  if (!(j.vout = stream(j, e, "piste vidéo impossible"))) return false;
  if (!(transform_ == Transform{})) {
    // The picture is not turned: the track carries the turn, as the source did.
    // Translations follow the picture's new size.
    double s = double(j.h) / par->height;
    auto* m = reinterpret_cast<int32_t*>(
        av_stream_new_side_data(j.vout, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
    if (!m) return fault(ff::error("piste vidéo impossible", AVERROR(ENOMEM)));
    auto fx = [](double v) { return int32_t(std::lround(v * 65536.0)); };
    const int32_t matrix[9] = {fx(transform_.a),      fx(transform_.b),      0,
                               fx(transform_.c),      fx(transform_.d),      0,
                               fx(transform_.tx * s), fx(transform_.ty * s), 1 << 30};
    std::memcpy(m, matrix, sizeof matrix);
  }
  return true;
}

bool FFExport::setupAudio(Job& j) {
  Error err;
  j.ain = j.in->streams[audio_];
  j.adec = ff::openDecoder(j.ain->codecpar, j.ain->time_base, err, 1);
  if (!j.adec) return fault(err);
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  j.aenc.reset(avcodec_alloc_context3(codec));
  if (!j.aenc) return fault(ff::error("encodeur AAC indisponible", AVERROR(ENOMEM)));
  AVCodecContext* e = j.aenc.get();
  int rate = 48000;
  for (const int* r = codec->supported_samplerates; r && *r; r++)
    if (*r == j.ain->codecpar->sample_rate) rate = *r;
  int channels = j.ain->codecpar->ch_layout.nb_channels == 1 ? 1 : 2;
  e->sample_fmt = AV_SAMPLE_FMT_FLTP;
  e->sample_rate = rate;
  av_channel_layout_default(&e->ch_layout, channels);
  e->bit_rate = channels == 1 ? 64000 : 128000;
  e->profile = FF_PROFILE_AAC_LOW;
  e->time_base = {1, rate};
  if (j.out->oformat->flags & AVFMT_GLOBALHEADER) e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int rc = avcodec_open2(e, codec, nullptr);
  if (rc < 0) return fault(ff::error("encodeur AAC indisponible", rc));
  if (!(j.aout = stream(j, e, "piste audio impossible"))) return false;
  j.fifo.reset(av_audio_fifo_alloc(e->sample_fmt, channels, e->frame_size * 4));
  if (!j.fifo) return fault(ff::error("piste audio impossible", AVERROR(ENOMEM)));
  return true;
}

bool FFExport::setup(Job& j) {
  Error err;
  j.in = ff::openInput(in_, err);
  if (!j.in) return fault(err);
  if (video_ < 0 || unsigned(video_) >= j.in->nb_streams ||
      (audio_ >= 0 && unsigned(audio_) >= j.in->nb_streams))
    return fault({"piste introuvable dans le fichier"});
  for (unsigned i = 0; i < j.in->nb_streams; i++)
    if (int(i) != video_ && int(i) != audio_) j.in->streams[i]->discard = AVDISCARD_ALL;

  AVFormatContext* raw = nullptr;
  int rc = avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr);
  j.out.reset(raw);
  if (rc < 0) return fault(ff::error("format MPEG-4 indisponible", rc));
  if (!setupVideo(j)) return false;
  if (audio_ >= 0 && !setupAudio(j)) return false;

  j.frame.reset(av_frame_alloc());
  j.scaled.reset(av_frame_alloc());
  j.chunk.reset(av_frame_alloc());
  j.pkt.reset(av_packet_alloc());
  if (!j.frame || !j.scaled || !j.chunk || !j.pkt)
    return fault(ff::error("mémoire insuffisante", AVERROR(ENOMEM)));

  // The muxer reopens the file by its name to move the index to the front.
  std::string url = "file:" + out_;
  j.out->url = av_strdup(url.c_str());
  j.out->protocol_whitelist = av_strdup("file");
  if (!j.out->url || !j.out->protocol_whitelist)
    return fault(ff::error("mémoire insuffisante", AVERROR(ENOMEM)));
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  rc = avio_open2(&j.out->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, &opts);
  av_dict_free(&opts);
  if (rc < 0) return fault(ff::error("écriture impossible", rc));
  j.opened = true;
  // The index goes before the media data, so that playback can start at once.
  av_dict_set(&opts, "movflags", "+faststart", 0);
  rc = avformat_write_header(j.out.get(), &opts);
  av_dict_free(&opts);
  if (rc < 0) return fault(ff::error("écriture impossible", rc));
  return true;
}

bool FFExport::encode(Job& j, AVCodecContext* enc, AVStream* st, const AVFrame* fr) {
  int rc = avcodec_send_frame(enc, fr);
  if (rc < 0) return fault(ff::error("erreur d'encodage", rc));
  while (true) {
    rc = avcodec_receive_packet(enc, j.pkt.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    if (rc < 0) return fault(ff::error("erreur d'encodage", rc));
    if (j.pkt->duration <= 0 && enc == j.venc.get()) j.pkt->duration = j.frameTicks;
    av_packet_rescale_ts(j.pkt.get(), enc->time_base, st->time_base);
    j.pkt->stream_index = st->index;
    rc = av_interleaved_write_frame(j.out.get(), j.pkt.get());
    if (rc < 0) return fault(ff::error("écriture impossible", rc));
  }
}

bool FFExport::picture(Job& j, const AVFrame* fr) {
  int64_t ts = fr->best_effort_timestamp;
  if (ts == AV_NOPTS_VALUE) return true;
  AVRational tb = j.vin->time_base;
  int64_t origin = std::llround(start_ / av_q2d(tb));
  int64_t pts = ts - origin;
  double t = double(pts) * av_q2d(tb);
  // The composition covers the asset from 0 to its duration; frame times are
  // kept as they are, and a time that does not move on is dropped.
  if (pts < 0 || (duration_ > 0 && t >= duration_)) return true;
  if (j.lastPts != AV_NOPTS_VALUE && pts <= j.lastPts) return true;
  j.lastPts = pts;

  if (!j.sws || fr->width != j.scaled->width || fr->format != j.scaled->format) {
    // The scaler is made from the first frame, whose format the decoder knows.
    // Bilinear: on a 1080p source it costs a third less than bicubic for an
    // SSIM 0.003 lower, well within what a proxy needs.
    j.sws.reset(sws_getContext(fr->width, fr->height, AVPixelFormat(fr->format), j.w, j.h,
                               AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!j.sws) return fault({"mise à l'échelle impossible"});
    int full = fr->color_range == AVCOL_RANGE_JPEG || fr->format == AV_PIX_FMT_YUVJ420P ||
               fr->format == AV_PIX_FMT_YUVJ422P || fr->format == AV_PIX_FMT_YUVJ444P;
    int cs = fr->colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : int(fr->colorspace);
    const int* coefs = sws_getCoefficients(cs);
    sws_setColorspaceDetails(j.sws.get(), coefs, full, coefs,
                             j.venc->color_range == AVCOL_RANGE_JPEG, 0, 1 << 16, 1 << 16);
    av_frame_unref(j.scaled.get());
    j.scaled->format = AV_PIX_FMT_YUV420P;
    j.scaled->width = j.w;
    j.scaled->height = j.h;
    int rc = av_frame_get_buffer(j.scaled.get(), 0);
    if (rc < 0) return fault(ff::error("mémoire insuffisante", rc));
  }
  // The encoder may still hold the last picture: write into a fresh buffer.
  int rc = av_frame_make_writable(j.scaled.get());
  if (rc < 0) return fault(ff::error("mémoire insuffisante", rc));
  sws_scale(j.sws.get(), fr->data, fr->linesize, 0, fr->height, j.scaled->data, j.scaled->linesize);
  j.scaled->pts = pts;
  j.scaled->pict_type = AV_PICTURE_TYPE_NONE;
  j.scaled->color_range = j.venc->color_range;
  j.scaled->color_primaries = j.venc->color_primaries;
  j.scaled->color_trc = j.venc->color_trc;
  j.scaled->colorspace = j.venc->colorspace;
  if (!encode(j, j.venc.get(), j.vout, j.scaled.get())) return false;
  advance(t);
  return true;
}

bool FFExport::video(Job& j, const AVPacket* pkt) {
  auto step =
      ff::decode(j.vdec.get(), pkt, j.frame.get(), [&](AVFrame* f) { return picture(j, f); });
  if (step == ff::Step::failed) return fault(ff::error("erreur de décodage", AVERROR(ENOMEM)));
  return step == ff::Step::more;
}

bool FFExport::pushSamples(Job& j, const uint8_t** data, int n) {
  int cap = swr_get_out_samples(j.swr.get(), n);
  if (cap <= 0) return true;
  // The converted planes are kept from frame to frame; they only grow.
  uint8_t* planes[2] = {};
  for (int c = 0; c < j.aenc->ch_layout.nb_channels; c++) {
    auto& plane = j.converted[c];
    if (plane.size() < size_t(cap)) plane.resize(size_t(cap));
    planes[c] = reinterpret_cast<uint8_t*>(plane.data());
  }
  int got = swr_convert(j.swr.get(), planes, cap, data, n);
  if (got < 0) return fault(ff::error("conversion audio impossible", got));
  if (got > 0 && av_audio_fifo_write(j.fifo.get(), reinterpret_cast<void**>(planes), got) < got)
    return fault(ff::error("mémoire insuffisante", AVERROR(ENOMEM)));
  return encodeAudio(j, false);
}

bool FFExport::encodeAudio(Job& j, bool last) {
  AVCodecContext* e = j.aenc.get();
  int size = e->frame_size;
  while (av_audio_fifo_size(j.fifo.get()) >= size ||
         (last && av_audio_fifo_size(j.fifo.get()) > 0)) {
    int n = std::min(size, av_audio_fifo_size(j.fifo.get()));
    AVFrame* c = j.chunk.get();
    av_frame_unref(c);
    c->nb_samples = n;
    c->format = e->sample_fmt;
    c->sample_rate = e->sample_rate;
    av_channel_layout_copy(&c->ch_layout, &e->ch_layout);
    int rc = av_frame_get_buffer(c, 0);
    if (rc < 0) return fault(ff::error("mémoire insuffisante", rc));
    av_audio_fifo_read(j.fifo.get(), reinterpret_cast<void**>(c->data), n);
    c->pts = j.firstOut + j.sent;
    j.sent += n;
    if (!encode(j, e, j.aout, c)) return false;
    double t = double(c->pts) / e->sample_rate;
    if (j.vout == nullptr) advance(t);
  }
  return true;
}

// Silence in the frame's own format, so that it goes the way sound does.
bool FFExport::silence(Job& j, const AVFrame* fr, int64_t n) {
  ff::Frame quiet(av_frame_alloc());
  if (!quiet) return fault(ff::error("mémoire insuffisante", AVERROR(ENOMEM)));
  while (n > 0) {
    int k = int(std::min<int64_t>(n, 4096));
    av_frame_unref(quiet.get());
    quiet->nb_samples = k;
    quiet->format = fr->format;
    av_channel_layout_copy(&quiet->ch_layout, &fr->ch_layout);
    if (av_frame_get_buffer(quiet.get(), 0) < 0)
      return fault(ff::error("mémoire insuffisante", AVERROR(ENOMEM)));
    av_samples_set_silence(quiet->extended_data, 0, k, fr->ch_layout.nb_channels,
                           AVSampleFormat(fr->format));
    if (!pushSamples(j, const_cast<const uint8_t**>(quiet->extended_data), k)) return false;
    n -= k;
    j.next += k;
  }
  return true;
}

bool FFExport::sound(Job& j, const AVFrame* fr) {
  if (fr->nb_samples <= 0 || fr->sample_rate <= 0) return true;
  if (!j.swr) {
    AVChannelLayout in{};
    if (fr->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || fr->ch_layout.nb_channels <= 0)
      av_channel_layout_default(&in, std::max(1, fr->ch_layout.nb_channels));
    else
      av_channel_layout_copy(&in, &fr->ch_layout);
    SwrContext* raw = nullptr;
    int rc = swr_alloc_set_opts2(&raw, &j.aenc->ch_layout, j.aenc->sample_fmt, j.aenc->sample_rate,
                                 &in, AVSampleFormat(fr->format), fr->sample_rate, 0, nullptr);
    j.swr.reset(raw);
    if (rc >= 0 && in.nb_channels > 2) rc = av_opt_set_double(raw, "rematrix_maxval", 1.0, 0);
    av_channel_layout_uninit(&in);
    if (rc >= 0) rc = swr_init(raw);
    if (rc < 0) return fault(ff::error("conversion audio impossible", rc));
    j.inRate = fr->sample_rate;
  }
  if (fr->sample_rate != j.inRate) return true;  // a change of rate midway is not followed
  ff::Placement at;
  int64_t ts = fr->best_effort_timestamp;
  if (ts != AV_NOPTS_VALUE) {
    double t = double(ts) * av_q2d(j.ain->time_base) - start_;
    double pos = std::round(t * j.inRate);
    if (!std::isfinite(pos)) pos = double(j.next);
    if (j.firstOut < 0) {
      // A track that starts later keeps its offset; one that starts before
      // the timeline loses what lies before 0.
      int64_t p = std::max<int64_t>(0, int64_t(pos));
      j.next = p;
      j.firstOut = av_rescale(p, j.aenc->sample_rate, j.inRate);
    }
    if (duration_ > 0 && t >= duration_) return true;
    double limit = (duration_ > 0 ? duration_ : double(j.next) / j.inRate + 60) * j.inRate;
    at = ff::place(pos, j.next, fr->nb_samples, j.inRate, limit);
  } else if (j.firstOut < 0) {
    j.firstOut = 0;
  }
  if (at.drop) return true;
  if (at.silence > 0 && !silence(j, fr, at.silence)) return false;
  auto data = ff::planes(fr, at.skip);
  j.next += fr->nb_samples - at.skip;
  return pushSamples(j, data.data(), fr->nb_samples - at.skip);
}

bool FFExport::audio(Job& j, const AVPacket* pkt) {
  auto step = ff::decode(j.adec.get(), pkt, j.frame.get(), [&](AVFrame* f) { return sound(j, f); });
  if (step == ff::Step::failed) return fault(ff::error("erreur de décodage", AVERROR(ENOMEM)));
  return step == ff::Step::more;
}

void FFExport::run() {
  bool ok = false;
  {
    Job j;
    ok = setup(j);
    ff::Packet pkt(ok ? av_packet_alloc() : nullptr);
    if (ok && !pkt) ok = fault(ff::error("mémoire insuffisante", AVERROR(ENOMEM)));
    while (ok) {
      int rc = av_read_frame(j.in.get(), pkt.get());
      AVIOContext* pb = j.in->pb;
      bool ioError = pb && pb->error < 0 && pb->error != AVERROR_EOF;
      if (rc == AVERROR_EOF && !ioError) break;
      if (rc < 0) {
        ok = fault(ff::error("erreur de lecture du fichier", ioError ? pb->error : rc));
        break;
      }
      if (pkt->stream_index == video_)
        ok = video(j, pkt.get());
      else if (pkt->stream_index == audio_ && j.adec)
        ok = audio(j, pkt.get());
      av_packet_unref(pkt.get());
    }
    // The end: drain decoders, the resampler and the encoders, in that order.
    if (ok) ok = video(j, nullptr) && encode(j, j.venc.get(), j.vout, nullptr);
    if (ok && j.adec) {
      ok = audio(j, nullptr);
      if (ok && j.swr) ok = pushSamples(j, nullptr, 0);
      if (ok) ok = encodeAudio(j, true) && encode(j, j.aenc.get(), j.aout, nullptr);
    }
    if (ok) {
      int rc = av_write_trailer(j.out.get());
      if (rc < 0) ok = fault(ff::error("écriture impossible", rc));
    }
    if (j.opened) {
      int rc = avio_closep(&j.out->pb);
      if (rc < 0 && ok) ok = fault(ff::error("écriture impossible", rc));
    }
  }
  status_ = ok ? Status::completed : Status::failed;
  if (ok) progress_.store(1.0f);
}

}  // namespace

std::unique_ptr<Export> exportSession(const Composition& c, const std::string& path) {
  ff::quiet();
  const Part* v = nullptr;
  for (const Part& p : c.parts)
    if (p.type == Type::video && p.source) {
      v = &p;
      break;
    }
  if (!c.asset || !v || v->source->size.w <= 0 || v->source->size.h <= 0) return nullptr;
  if (!v->source->decodable) return nullptr;
  if (!avcodec_find_encoder_by_name("libx264") || !avcodec_find_encoder(AV_CODEC_ID_AAC))
    return nullptr;
  return std::make_unique<FFExport>(c, path);
}

}  // namespace media
