/*
 * Cuts sound that arrives in pieces of any length into frames of the encoder's size and queues the
 * packets that result. push() fills a fifo, encode() takes frames out of it, and send() passes
 * them to the encoder and moves its packets to out_, where next() finds them. open() must succeed
 * before anything else is called, and finish() comes last, as it drains the encoder.
 */
#include "media/write/aac.h"

extern "C" {
#include <libavutil/audio_fifo.h>
}

namespace media::ff {

void Aac::FifoFree::operator()(AVAudioFifo* p) const { av_audio_fifo_free(p); }

Aac::Aac() = default;

Aac::~Aac() = default;

// Keeps the first error only, and returns false so that callers can return it directly.
bool Aac::fail(Error e) {
  if (!failure_) failure_ = std::move(e);
  return false;
}

bool Aac::open(int sourceRate, int sourceChannels, Error& err) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  enc_.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
  if (!enc_) {
    err = error("encodeur AAC indisponible", AVERROR_ENCODER_NOT_FOUND);
    return false;
  }
  AVCodecContext* e = enc_.get();
  int rate = 48000;
  // The list ends with a 0. A source at 44100 keeps its rate; one at 50000, not listed, gets
  // 48000.
  for (const int* r = codec->supported_samplerates; r && *r; r++)
    if (*r == sourceRate) rate = *r;
  int channels = sourceChannels == 1 ? 1 : 2;
  e->sample_fmt = AV_SAMPLE_FMT_FLTP;
  e->sample_rate = rate;
  av_channel_layout_default(&e->ch_layout, channels);
  e->bit_rate = channels == 1 ? 64000 : 128000;
  e->profile = FF_PROFILE_AAC_LOW;
  e->time_base = {1, rate};
  e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // MPEG-4 keeps it in the sample entry
  int rc = avcodec_open2(e, codec, nullptr);
  if (rc < 0) {
    err = error("encodeur AAC indisponible", rc);
    return false;
  }
  // frame_size is known only once the encoder is open. The fifo grows if a push needs more room.
  fifo_.reset(av_audio_fifo_alloc(e->sample_fmt, channels, e->frame_size * 4));
  chunk_.reset(av_frame_alloc());
  pkt_.reset(av_packet_alloc());
  if (!fifo_ || !chunk_ || !pkt_) {
    err = error("mémoire insuffisante", AVERROR(ENOMEM));
    return false;
  }
  return true;
}

SoundForm Aac::form() const {
  return {enc_->sample_rate, enc_->ch_layout.nb_channels, enc_->sample_fmt};
}

bool Aac::push(const uint8_t* const* planes, int n, int64_t at) {
  // Only the first push sets the position; later ones are taken to follow on, so a gap must come
  // as silent samples.
  if (next_ < 0) next_ = at;
  // The fifo only reads the planes; its interface is not const.
  void* data[2] = {const_cast<uint8_t*>(planes[0]),
                   enc_->ch_layout.nb_channels > 1 ? const_cast<uint8_t*>(planes[1]) : nullptr};
  if (av_audio_fifo_write(fifo_.get(), data, n) < n)
    return fail(error("mémoire insuffisante", AVERROR(ENOMEM)));
  return encode(false);
}

bool Aac::finish() { return encode(true) && send(nullptr); }

bool Aac::send(const AVFrame* f) {
  AVCodecContext* e = enc_.get();
  int rc = avcodec_send_frame(e, f);
  if (rc < 0) return fail(error("erreur d'encodage", rc));
  // Emptied after each frame; EAGAIN (more input wanted) and EOF (drained) are its normal ends.
  while ((rc = avcodec_receive_packet(e, pkt_.get())) >= 0)
    if (!out_.add(pkt_.get())) return fail(error("mémoire insuffisante", AVERROR(ENOMEM)));
  if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF) return fail(error("erreur d'encodage", rc));
  return true;
}

// Whole frames of the encoder's size; with last, the rest as a short one.
bool Aac::encode(bool last) {
  AVCodecContext* e = enc_.get();
  int size = e->frame_size;
  // With frames of 1024, 2500 samples give two and leave 452 for later pushes or the last, short
  // frame.
  while (av_audio_fifo_size(fifo_.get()) >= size || (last && av_audio_fifo_size(fifo_.get()) > 0)) {
    int n = std::min(size, av_audio_fifo_size(fifo_.get()));
    AVFrame* c = chunk_.get();
    // The encoder may still hold the previous buffer, so each frame gets a new one.
    av_frame_unref(c);
    c->nb_samples = n;
    c->format = e->sample_fmt;
    c->sample_rate = e->sample_rate;
    av_channel_layout_copy(&c->ch_layout, &e->ch_layout);
    int rc = av_frame_get_buffer(c, 0);
    if (rc < 0) return fail(error("mémoire insuffisante", rc));
    av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(c->data), n);
    c->pts = next_;
    next_ += n;
    if (!send(c)) return false;
  }
  return true;
}

}  // namespace media::ff
