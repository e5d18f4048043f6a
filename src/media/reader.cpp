// Reading audio: each listed track is demuxed and decoded on its own, placed
// on the asset's timeline, converted to stereo float at the output rate, and
// the tracks are summed block by block.
#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/opt.h>
}

#include "media/ff.h"

namespace media {

namespace {

constexpr size_t blockFrames = 4096;

// One track on its way to stereo float: demuxer, decoder, resampler, and the
// converted frames waiting to be mixed.
class Source {
 public:
  Source(const Asset& asset, const Track& track, int rate)
      : path_(asset.path), index_(track.index), start_(asset.start), rate_(rate) {}
  ~Source() { av_channel_layout_uninit(&inLayout_); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  bool open(Error& err);

  // Makes at least want frames ready, or as many as there are before the end.
  void fill(size_t want);
  size_t ready() const { return (fifo_.size() - head_) / 2; }
  const float* data() const { return fifo_.data() + head_; }
  void consume(size_t frames);

  bool ended() const { return ended_; }
  const std::optional<Error>& failure() const { return failure_; }

 private:
  bool step();  // one packet in; false once the track has ended
  void decode(const AVPacket* pkt);
  void place(const AVFrame* fr);
  bool configure(const AVFrame* fr);
  void convert(const uint8_t** in, int n);
  void silence(int64_t n);
  void stop(Error e) {
    if (!failure_) failure_ = std::move(e);
    ended_ = true;
  }

  std::string path_;
  int index_;
  double start_;
  int rate_;

  ff::Format fmt_;
  AVStream* st_ = nullptr;
  ff::Codec dec_;
  ff::Packet pkt_;
  ff::Frame frame_;
  ff::Swr swr_;
  // What the resampler takes now.
  int inRate_ = 0;
  AVSampleFormat inFmt_ = AV_SAMPLE_FMT_NONE;
  AVChannelLayout inLayout_{};
  // Next input sample expected, counted from the timeline's 0 at inRate_.
  int64_t next_ = 0;

  std::vector<float> fifo_;  // interleaved stereo
  size_t head_ = 0;
  std::vector<uint8_t> zeros_;
  bool ended_ = false;
  std::optional<Error> failure_;
};

bool Source::open(Error& err) {
  fmt_ = ff::openInput(path_, err);
  if (!fmt_) return false;
  if (index_ < 0 || unsigned(index_) >= fmt_->nb_streams) {
    err = {"piste introuvable dans le fichier"};
    return false;
  }
  for (unsigned i = 0; i < fmt_->nb_streams; i++)
    if (int(i) != index_) fmt_->streams[i]->discard = AVDISCARD_ALL;
  st_ = fmt_->streams[index_];
  // Audio decoders gain little from threads; the tracks of a mix run apart.
  dec_ = ff::openDecoder(st_, err, 1);
  if (!dec_) return false;
  pkt_.reset(av_packet_alloc());
  frame_.reset(av_frame_alloc());
  if (!pkt_ || !frame_) {
    err = ff::error("mémoire insuffisante", AVERROR(ENOMEM));
    return false;
  }
  return true;
}

void Source::consume(size_t frames) {
  head_ += frames * 2;
  // Keep the buffer from creeping: move what is left to the front now and then.
  if (head_ >= fifo_.size() / 2) {
    fifo_.erase(fifo_.begin(), fifo_.begin() + long(head_));
    head_ = 0;
  }
}

void Source::fill(size_t want) {
  while (!ended_ && ready() < want)
    if (!step()) break;
}

bool Source::step() {
  int rc = av_read_frame(fmt_.get(), pkt_.get());
  if (rc == AVERROR_EOF && !(fmt_->pb && fmt_->pb->error < 0 && fmt_->pb->error != AVERROR_EOF)) {
    // End of file: drain the decoder, then the resampler.
    decode(nullptr);
    if (swr_) convert(nullptr, 0);
    ended_ = true;
    return false;
  }
  if (rc < 0) {
    int code = rc == AVERROR_EOF ? fmt_->pb->error : rc;
    stop(ff::error("erreur de lecture du fichier", code));
    return false;
  }
  if (pkt_->stream_index == index_) decode(pkt_.get());
  av_packet_unref(pkt_.get());
  return !ended_;
}

void Source::decode(const AVPacket* pkt) {
  int rc = avcodec_send_packet(dec_.get(), pkt);
  // A damaged packet is dropped; the gap it leaves is filled with silence
  // when the next frame is placed.
  if (rc == AVERROR(ENOMEM)) return stop(ff::error("erreur de décodage", rc));
  while (true) {
    rc = avcodec_receive_frame(dec_.get(), frame_.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    if (rc == AVERROR(ENOMEM)) return stop(ff::error("erreur de décodage", rc));
    if (rc < 0) return;
    place(frame_.get());
    av_frame_unref(frame_.get());
    if (ended_) return;
  }
}

bool Source::configure(const AVFrame* fr) {
  AVChannelLayout in{};
  if (fr->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || fr->ch_layout.nb_channels <= 0)
    av_channel_layout_default(&in, std::max(1, fr->ch_layout.nb_channels));
  else
    av_channel_layout_copy(&in, &fr->ch_layout);
  bool same = swr_ && fr->sample_rate == inRate_ && fr->format == inFmt_ &&
              av_channel_layout_compare(&in, &inLayout_) == 0;
  if (same) {
    av_channel_layout_uninit(&in);
    return true;
  }
  if (swr_) {
    convert(nullptr, 0);  // what the old settings still hold comes first
    next_ = av_rescale(next_, fr->sample_rate, inRate_);
  }
  av_channel_layout_uninit(&inLayout_);
  inLayout_ = in;
  inRate_ = fr->sample_rate;
  inFmt_ = AVSampleFormat(fr->format);

  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  SwrContext* raw = nullptr;
  int rc = swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_FLT, rate_, &inLayout_, inFmt_,
                               inRate_, 0, nullptr);
  swr_.reset(raw);
  if (rc >= 0 && inLayout_.nb_channels == 1) {
    // Mono plays unchanged on both sides, not 3 dB down.
    const double both[2] = {1.0, 1.0};
    rc = swr_set_matrix(swr_.get(), both, 1);
  } else if (rc >= 0) {
    // A fold-down of one track never exceeds full scale.
    rc = av_opt_set_double(swr_.get(), "rematrix_maxval", 1.0, 0);
  }
  if (rc >= 0) rc = swr_init(swr_.get());
  if (rc < 0) {
    swr_.reset();
    stop(ff::error("conversion audio impossible", rc));
    return false;
  }
  return true;
}

void Source::convert(const uint8_t** in, int n) {
  int cap = swr_get_out_samples(swr_.get(), n);
  if (cap <= 0) return;
  size_t old = fifo_.size();
  fifo_.resize(old + size_t(cap) * 2);
  uint8_t* out = reinterpret_cast<uint8_t*>(fifo_.data() + old);
  int got = swr_convert(swr_.get(), &out, cap, in, n);
  if (got < 0) {
    fifo_.resize(old);
    return stop(ff::error("conversion audio impossible", got));
  }
  fifo_.resize(old + size_t(got) * 2);
}

void Source::silence(int64_t n) {
  int ch = inLayout_.nb_channels;
  const int chunk = 4096;
  int planes = av_sample_fmt_is_planar(inFmt_) ? ch : 1;
  int bytes = av_samples_get_buffer_size(nullptr, ch, chunk, inFmt_, 1);
  if (bytes <= 0) return;
  if (zeros_.size() < size_t(bytes)) zeros_.resize(size_t(bytes));
  std::vector<uint8_t*> ptrs(static_cast<size_t>(planes));
  av_samples_fill_arrays(ptrs.data(), nullptr, zeros_.data(), ch, chunk, inFmt_, 1);
  // Unsigned 8-bit silence is not zero bytes.
  av_samples_set_silence(ptrs.data(), 0, chunk, ch, inFmt_);
  while (n > 0 && !ended_) {
    int k = int(std::min<int64_t>(n, chunk));
    convert(const_cast<const uint8_t**>(ptrs.data()), k);
    n -= k;
  }
}

void Source::place(const AVFrame* fr) {
  if (fr->nb_samples <= 0 || fr->sample_rate <= 0) return;
  if (!configure(fr)) return;
  int n = fr->nb_samples;
  int skip = 0;
  int64_t ts = fr->best_effort_timestamp;
  if (ts != AV_NOPTS_VALUE) {
    double t = double(ts) * av_q2d(st_->time_base) - start_;
    int64_t pos = std::llround(t * inRate_);
    int64_t slack = std::max<int64_t>(1, inRate_ / 500);  // 2 ms of jitter
    if (pos > next_ + slack) {
      // A late start or a lost packet: silence keeps what follows in place.
      silence(pos - next_);
      next_ = pos;
    } else if (pos < next_ - slack) {
      // Before the timeline's start, or overlapping what was already given.
      int64_t over = next_ - pos;
      if (over >= n) return;
      skip = int(over);
    }
  }
  int ch = inLayout_.nb_channels;
  int planes = av_sample_fmt_is_planar(inFmt_) ? ch : 1;
  int step = av_get_bytes_per_sample(inFmt_) * (planes == 1 ? ch : 1);
  std::vector<const uint8_t*> in(static_cast<size_t>(planes));
  for (int p = 0; p < planes; p++) in[size_t(p)] = fr->extended_data[p] + skip * step;
  convert(in.data(), n - skip);
  next_ += n - skip;
}

class FFReader : public Reader {
 public:
  explicit FFReader(const Asset& asset) : asset_(asset) {}

  bool add(const std::vector<const Track*>& tracks, double rate) override {
    if (added_ || tracks.empty() || !std::isfinite(rate)) return false;
    double whole = std::trunc(rate);
    if (whole < minRate || whole > maxRate) return false;
    for (const Track* t : tracks)
      if (!t || t->type != Type::audio) return false;
    tracks_ = tracks;
    rate_ = int(whole);
    added_ = true;
    return true;
  }

  bool start() override {
    if (!added_ || status_ != Status::unknown) return false;
    for (const Track* t : tracks_) {
      auto s = std::make_unique<Source>(asset_, *t, rate_);
      Error err;
      if (!s->open(err)) {
        error_ = err;
        status_ = Status::failed;
        return false;
      }
      sources_.push_back(std::move(s));
    }
    status_ = Status::reading;
    return true;
  }

  bool next(Sample& s) override {
    if (status_ != Status::reading) return false;
    size_t frames = 0;
    for (auto& src : sources_) {
      src->fill(blockFrames);
      if (src->failure()) {
        error_ = src->failure();
        status_ = Status::failed;
        return false;
      }
      frames = std::max(frames, std::min(blockFrames, src->ready()));
    }
    if (frames == 0) {
      status_ = Status::completed;
      return false;
    }
    // Tracks are summed at unity gain; going past full scale is the caller's
    // to clamp.
    block_.assign(frames * 2, 0.0f);
    for (auto& src : sources_) {
      size_t k = std::min(frames, src->ready());
      const float* p = src->data();
      for (size_t i = 0; i < k * 2; i++) block_[i] += p[i];
      src->consume(k);
    }
    s.hasBlock = true;
    s.block = std::as_bytes(std::span<const float>(block_));
    s.pts = Time{pos_, rate_, Time::valid};
    pos_ += int64_t(frames);
    return true;
  }

  Status status() const override { return status_; }
  std::optional<Error> error() const override { return error_; }

 private:
  const Asset& asset_;
  std::vector<const Track*> tracks_;
  int rate_ = 0;
  bool added_ = false;
  Status status_ = Status::unknown;
  std::optional<Error> error_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::vector<float> block_;
  int64_t pos_ = 0;
};

}  // namespace

std::unique_ptr<Reader> reader(const Asset& asset, Error& err) {
  if (asset.tracks.empty()) {
    err = {"format de fichier non reconnu"};
    return nullptr;
  }
  return std::make_unique<FFReader>(asset);
}

}  // namespace media
