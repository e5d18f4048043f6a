// FFmpeg ownership and shared helpers, private to src/media.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "media/media.h"

namespace media::ff {

struct FormatCloser {
  void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
struct OutputFree {
  void operator()(AVFormatContext* p) const { avformat_free_context(p); }
};
struct CodecFree {
  void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct SwrFree {
  void operator()(SwrContext* p) const { swr_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* p) const { sws_freeContext(p); }
};

using Format = std::unique_ptr<AVFormatContext, FormatCloser>;
using OutFormat = std::unique_ptr<AVFormatContext, OutputFree>;
using Codec = std::unique_ptr<AVCodecContext, CodecFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Swr = std::unique_ptr<SwrContext, SwrFree>;
using Sws = std::unique_ptr<SwsContext, SwsFree>;

// Keeps FFmpeg's log off standard error; call before any other FFmpeg use.
void quiet();

// "what (FFmpeg's text)".
Error error(const std::string& what, int code);

// Opens a local file for demuxing, restricted to the file protocol so that
// neither the name nor the content can reach anything else. Null with err set.
Format openInput(const std::string& path, Error& err);

// A decoder opened for the stream's parameters, or null with err set.
Codec openDecoder(const AVCodecParameters* par, AVRational timeBase, Error& err, int threads = 0);

// Where a decoded sound frame of n samples goes on the timeline. pos is its
// first sample counted from the timeline's 0 and next the sample expected,
// both at the frame's rate; a position past limit is not believed (a damaged
// time stamp must not ask for hours of silence). Up to 2 ms of time stamp
// jitter is ignored.
struct Placement {
  int64_t silence = 0;  // samples of silence to give before the frame
  int skip = 0;         // samples to drop from its start
  bool drop = false;    // it lies wholly before what was already given
};

inline Placement place(double pos, int64_t next, int n, int rate, double limit) {
  Placement p;
  if (!std::isfinite(pos)) return p;
  double slack = std::max(1, rate / 500);
  if (pos > double(next) + slack && pos <= limit) {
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

// The frame's sample planes, from its sample skip on.
inline std::vector<const uint8_t*> planes(const AVFrame* fr, int skip) {
  auto fmt = AVSampleFormat(fr->format);
  int ch = fr->ch_layout.nb_channels;
  int count = av_sample_fmt_is_planar(fmt) ? ch : 1;
  int step = av_get_bytes_per_sample(fmt) * (count == 1 ? ch : 1);
  std::vector<const uint8_t*> out(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) out[size_t(i)] = fr->extended_data[i] + skip * step;
  return out;
}

enum class Step { more, stopped, failed };

// Sends one packet to the decoder (null drains it) and gives each frame to
// use, which returns false to stop. A packet or frame that the decoder
// rejects is skipped, so that what follows goes on; only a lack of memory
// fails.
template <class Use>
Step decode(AVCodecContext* dec, const AVPacket* pkt, AVFrame* frame, Use&& use) {
  if (avcodec_send_packet(dec, pkt) == AVERROR(ENOMEM)) return Step::failed;
  while (true) {
    int rc = avcodec_receive_frame(dec, frame);
    if (rc == AVERROR(ENOMEM)) return Step::failed;
    if (rc < 0) return Step::more;  // EAGAIN, the end, or a damaged frame
    bool go = use(frame);
    av_frame_unref(frame);
    if (!go) return Step::stopped;
  }
}

}  // namespace media::ff
