#include "media/sound/settle.h"

#include <algorithm>

extern "C" {
#include <libavutil/opt.h>
}

#include "media/sound/reader_testing.h"

namespace media {

namespace {

std::map<AVCodecID, int> trustForTesting;


// Whether the AAC decoder counts the bands it fills with noise: its noise
// substitution draws from a generator that runs from the first frame, so
// that two legs that agree where they meet part again at the next noise
// band, which may come anywhere (joined encodes). Without the count AAC is
// read alone.
bool noiseCounted() {
  const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_AAC);
  const AVClass* cls = c ? c->priv_class : nullptr;
  return cls && av_opt_find(&cls, ff::noiseBands, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
}

// AAC profiles whose decoder's state settles: not Main's predictors, nor the
// low-delay profiles.
bool settles(int profile) {
  return profile == FF_PROFILE_AAC_LOW || profile == FF_PROFILE_AAC_HE ||
         profile == FF_PROFILE_AAC_HE_V2;
}

}  // namespace

bool noiseWatched(const AVCodecParameters* p) { return p->codec_id == AV_CODEC_ID_AAC; }

bool noiseFree(const AVCodecContext* dec) {
  int64_t bands = 0;
  return dec && settles(dec->profile) &&
         av_opt_get_int(const_cast<AVCodecContext*>(dec), ff::noiseBands, AV_OPT_SEARCH_CHILDREN,
                        &bands) >= 0 &&
         bands == 0;
}

// Enough packets for the decoder's state to be the one decoding from the
// start leaves there. Codecs not listed are read from the start alone: MPEG
// layer I/II, AC-3, E-AC-3 and Opus are among them, as their decoders carry
// a rounding residue, a dither or noise generator from the first frame on,
// and so never agree with one started later, or part again later. AAC Main
// (its predictors) and the low-delay profiles are read alone too.
int trustAfter(const AVCodecParameters* p) {
  if (auto t = trustForTesting.find(p->codec_id); t != trustForTesting.end()) return t->second;
  switch (p->codec_id) {
    case AV_CODEC_ID_AAC: {
      // The overlap of the frame before, and SBR's envelopes and history.
      static const bool counted = noiseCounted();
      bool profile = p->profile == FF_PROFILE_UNKNOWN || settles(p->profile);
      return counted && profile ? 4 : -1;
    }
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_WAVPACK:
    case AV_CODEC_ID_TTA:
      return 0;
    case AV_CODEC_ID_VORBIS:
      return 2;  // the overlap of the block before
    case AV_CODEC_ID_MP3:
      return 12;  // the bit reservoir reaches back up to 511 bytes
    default:
      if (p->codec_id >= AV_CODEC_ID_PCM_S16LE && p->codec_id < AV_CODEC_ID_ADPCM_IMA_QT) return 0;
      return -1;
  }
}

namespace {

// A digest of a frame's samples.
uint64_t digest(const AVFrame* fr) {
  auto fmt = AVSampleFormat(fr->format);
  int ch = fr->ch_layout.nb_channels;
  bool planar = av_sample_fmt_is_planar(fmt);
  size_t plane = size_t(std::max(0, fr->nb_samples)) *
                 size_t(std::max(0, av_get_bytes_per_sample(fmt))) * size_t(planar ? 1 : ch);
  uint64_t h = 1469598103934665603u ^ uint64_t(fr->nb_samples);
  for (int i = 0; i < (planar ? ch : 1); i++)
    for (size_t k = 0; k < plane; k++) h = (h ^ fr->extended_data[i][k]) * 1099511628211u;
  return h;
}

// Frames of the late decoder compared before the state counts as settled.
constexpr int settleFrames = 4;

}  // namespace

bool Settle::open(ff::Codec& dec) {
  Error err;
  dec = ff::openDecoder(in_, index_, tb_, err, 1);
  if (!frame_) frame_.reset(av_frame_alloc());
  return dec && frame_;
}

// The late decoder gets the packets from the lead-in's length on; its frames
// past its own lead-in are compared with the early one's of the same stamp.
Settling Settle::feed(const AVPacket* pkt) {
  if (state_ != Settling::testing) return state_;
  if (!early_ && !open(early_)) return state_ = Settling::unsettled;
  ff::decode(early_.get(), pkt, frame_.get(), refused_, [&](const AVFrame* fr) {
    first_[fr->best_effort_timestamp] = digest(fr);
    if (first_.size() > 64) first_.erase(first_.begin());
    return true;
  });
  if (fed_++ < trust_) return state_;
  if (!late_ && !open(late_)) return state_ = Settling::unsettled;
  bool trusted = fed_ - trust_ > trust_;
  ff::decode(late_.get(), pkt, frame_.get(), refused_, [&](const AVFrame* fr) {
    auto own = first_.find(fr->best_effort_timestamp);
    if (!trusted || own == first_.end()) return true;
    if (own->second != digest(fr)) {
      state_ = Settling::unsettled;
      return false;
    }
    if (++same_ >= settleFrames) state_ = Settling::settled;
    return state_ == Settling::testing;
  });
  // Frames that cannot be matched by their stamps tell nothing either.
  if (state_ == Settling::testing && fed_ > 3 * trust_ + 32) state_ = Settling::unsettled;
  if (state_ != Settling::testing) {
    early_.reset();
    late_.reset();
    first_.clear();
  }
  return state_;
}

bool noiseCountedForTesting() { return noiseCounted(); }

void settleAfterForTesting(const std::string& codec, int packets) {
  if (const AVCodec* c = avcodec_find_decoder_by_name(codec.c_str()))
    trustForTesting[c->id] = packets;
}

}  // namespace media
