/*
 * Hands pictures straight to out_ until an interlaced one needs rebuilding, then sends it and the
 * later ones of the same size and format through a filter graph. put feeds the graph and pull
 * empties it into out_, possibly with nothing yet, as the filter holds pictures back. The caller
 * ends with drain, or the held pictures are lost.
 */
#include "media/picture/fields.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
}

namespace media::ff {

namespace {

// Decoders that mark each picture progressive or interlaced themselves.
bool marks(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_VC1:
    case AV_CODEC_ID_WMV3:
    case AV_CODEC_ID_DVVIDEO:
    case AV_CODEC_ID_PRORES:
    case AV_CODEC_ID_RAWVIDEO:
    case AV_CODEC_ID_MJPEG:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The graph owns its filters, so in_ and sink_ mean nothing once it is freed: test graph_ before
// using them.
void Fields::GraphFree::operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }

Fields::Fields(const AVStream* st, Out out, OneField oneField)
    : marks_(marks(st->codecpar->codec_id)),
      order_(st->codecpar->field_order),
      tb_(st->time_base),
      out_(std::move(out)),
      oneField_(std::move(oneField)),
      got_(av_frame_alloc()) {}

Fields::~Fields() = default;

// bwdif: motion-adaptive, each picture at its first field, the second
// field's lines rebuilt from both fields and the pictures around.
// Pictures marked progressive pass through it untouched.
bool Fields::build(const AVFrame* fr) {
  graph_.reset(avfilter_graph_alloc());
  in_ = sink_ = nullptr;
  if (!graph_) return false;
  char args[256];
  snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=1/1",
           fr->width, fr->height, fr->format, tb_.num, tb_.den);
  AVFilterContext* bwdif = nullptr;
  if (avfilter_graph_create_filter(&in_, avfilter_get_by_name("buffer"), "in", args, nullptr,
                                   graph_.get()) < 0 ||
      avfilter_graph_create_filter(&bwdif, avfilter_get_by_name("bwdif"), "bwdif",
                                   "mode=send_frame:parity=auto:deint=interlaced", nullptr,
                                   graph_.get()) < 0 ||
      avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "out", nullptr,
                                   nullptr, graph_.get()) < 0 ||
      avfilter_link(in_, 0, bwdif, 0) < 0 || avfilter_link(bwdif, 0, sink_, 0) < 0 ||
      avfilter_graph_config(graph_.get(), nullptr) < 0) {
    graph_.reset();
    return false;
  }
  return true;
}

bool Fields::pull() {
  while (true) {
    int rc = av_buffersink_get_frame(sink_, got_.get());
    // EAGAIN asks for more input and EOF follows a drain: both are success. False is left for a
    // filter error or a refusal by out_.
    if (rc < 0) return rc == AVERROR(EAGAIN) || rc == AVERROR_EOF;
    // The deinterlacer counts in half the stream's time base.
    got_->pts = av_rescale_q(got_->pts, av_buffersink_get_time_base(sink_), tb_);
    bool go = out_(got_.get());
    av_frame_unref(got_.get());
    if (!go) return false;
  }
}

bool Fields::drain() {
  if (!graph_) return true;
  bool ok = av_buffersrc_add_frame(in_, nullptr) >= 0 && pull();
  // A graph told of the end takes no more pictures, so it is dropped; a later interlaced picture
  // builds another.
  graph_.reset();
  return ok;
}

bool Fields::put(AVFrame* fr) {
  // The flags set here drive the interlaced test below and the filter's deint=interlaced and
  // parity=auto.
  if (!marks_ && order_ != AV_FIELD_PROGRESSIVE && order_ != AV_FIELD_UNKNOWN) {
    fr->interlaced_frame = 1;
    fr->top_field_first = order_ == AV_FIELD_TT || order_ == AV_FIELD_TB;
  }
  // The first picture always differs from the initial 0x0 and format -1, with no graph to drain
  // yet.
  if (fr->width != w_ || fr->height != h_ || fr->format != fmt_) {
    // The source changed form: what the old graph holds goes first.
    if (!drain()) return false;
    w_ = fr->width;
    h_ = fr->height;
    fmt_ = fr->format;
    broken_ = false;
  }
  // Once a graph exists, progressive pictures go through it too: passed directly, they would
  // overtake those it holds.
  if (!graph_ && (broken_ || !fr->interlaced_frame || oneField_(fr))) return out_(fr);
  if (!graph_ && !build(fr)) {
    // Remembered so that the build is not tried again for each picture, only after a change of
    // form.
    broken_ = true;
    return out_(fr);
  }
  if (!got_ || av_buffersrc_add_frame_flags(in_, fr, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) return false;
  return pull();
}

}  // namespace media::ff
