#include "media/scale.h"

#include "media/tone.h"

#include <cstdint>

extern "C" {
#include <libavutil/pixdesc.h>
}
#include <zimg.h>

namespace media::ff {

namespace {

// zimg wants planes and strides on 32-byte boundaries, or scaledAlign for
// its 512-bit code.
constexpr uintptr_t zimgAlign = 32;

}  // namespace

bool planarYuv(int format, int& depth, int& sw, int& sh) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(format));
  if (!d || d->nb_components < 3) return false;
  if (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                  AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BE))
    return false;
  if (!(d->flags & AV_PIX_FMT_FLAG_PLANAR)) return false;
  depth = d->comp[0].depth;
  if (depth < 8 || depth > 16) return false;
  int bytes = depth > 8 ? 2 : 1;
  for (int c = 0; c < 3; c++) {
    const AVComponentDescriptor& k = d->comp[c];
    if (k.plane != c || k.step != bytes || k.shift != 0 || k.offset != 0 || k.depth != depth)
      return false;
  }
  sw = d->log2_chroma_w;
  sh = d->log2_chroma_h;
  return sw <= 2 && sh <= 2;
}

namespace {

// Matrices zimg can convert between; any other (or none) is left as it is.
zimg_matrix_coefficients_e matrix(int space) {
  switch (space) {
    case AVCOL_SPC_BT709:
      return ZIMG_MATRIX_BT709;
    case AVCOL_SPC_BT470BG:
      return ZIMG_MATRIX_BT470_BG;
    case AVCOL_SPC_SMPTE170M:
      return ZIMG_MATRIX_ST170_M;
    case AVCOL_SPC_SMPTE240M:
      return ZIMG_MATRIX_ST240_M;
    case AVCOL_SPC_BT2020_NCL:
      return ZIMG_MATRIX_BT2020_NCL;
    default:
      return ZIMG_MATRIX_UNSPECIFIED;
  }
}

bool aligned(const AVFrame* fr, uintptr_t a = zimgAlign) {
  for (int p = 0; p < 3; p++)
    if (reinterpret_cast<uintptr_t>(fr->data[p]) % a || fr->linesize[p] % int(a)) return false;
  return true;
}

}  // namespace

bool fullRange(const AVFrame* fr) {
  return fr->color_range == AVCOL_RANGE_JPEG || fr->format == AV_PIX_FMT_YUVJ420P ||
         fr->format == AV_PIX_FMT_YUVJ422P || fr->format == AV_PIX_FMT_YUVJ444P ||
         fr->format == AV_PIX_FMT_YUVJ440P || fr->format == AV_PIX_FMT_YUVJ411P;
}

bool rgb(int format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(format));
  return d && (d->flags & AV_PIX_FMT_FLAG_RGB || d->nb_components <= 2);
}

// Bicubic with swscale's constants (b 0, c 0.6) on every plane, chroma
// included: against a Lanczos reference it beats the ffmpeg command's
// picture on each plane for a file at most 5 % larger, where Catmull-Rom
// (c 0.5) loses on chroma and Spline36 costs 8 % more bits.
void bicubic(zimg_graph_builder_params* p) {
  zimg_graph_builder_params_default(p, ZIMG_API_VERSION);
  p->resample_filter = p->resample_filter_uv = ZIMG_RESIZE_BICUBIC;
  p->filter_param_a = p->filter_param_a_uv = 0;
  p->filter_param_b = p->filter_param_b_uv = 0.6;
}

void Scaler::GraphFree::operator()(zimg_filter_graph* g) const { zimg_filter_graph_free(g); }

Scaler::~Scaler() = default;

bool Scaler::build(const AVFrame* src, const AVFrame* dst, bool zimg) {
  graph_.reset();
  sws_.reset();
  bool full = fullRange(src);
  int depth = 0, sw = 0, sh = 0;
  if (zimg && planarYuv(src->format, depth, sw, sh)) {
    zimg_image_format in, out;
    zimg_image_format_default(&in, ZIMG_API_VERSION);
    zimg_image_format_default(&out, ZIMG_API_VERSION);
    in.width = unsigned(src->width);
    in.height = unsigned(src->height);
    if (field(src)) {
      // An interlaced picture reduced by half or more: its first field alone
      // is scaled, from its own lines at their place in the frame.
      in.height = unsigned(src->height / 2);
      in.field_parity = src->top_field_first ? ZIMG_FIELD_TOP : ZIMG_FIELD_BOTTOM;
    }
    in.pixel_type = depth > 8 ? ZIMG_PIXEL_WORD : ZIMG_PIXEL_BYTE;
    in.depth = unsigned(depth);
    in.subsample_w = unsigned(sw);
    in.subsample_h = unsigned(sh);
    in.color_family = ZIMG_COLOR_YUV;
    in.pixel_range = full ? ZIMG_RANGE_FULL : ZIMG_RANGE_LIMITED;
    // Chroma samples are taken as centred on both sides, as FFmpeg's own
    // scaler does: the siting is kept relative to the picture.
    in.chroma_location = ZIMG_CHROMA_CENTER;
    out.width = unsigned(w_);
    out.height = unsigned(h_);
    out.pixel_type = ZIMG_PIXEL_BYTE;
    out.depth = 8;
    out.subsample_w = 1;
    out.subsample_h = 1;
    out.color_family = ZIMG_COLOR_YUV;
    out.pixel_range = range_ == AVCOL_RANGE_JPEG ? ZIMG_RANGE_FULL : ZIMG_RANGE_LIMITED;
    out.chroma_location = in.chroma_location;
    // The output keeps the matrix of the first picture, which its tags name.
    // A later picture with another known matrix is converted to it.
    if (matrix(src->colorspace) != ZIMG_MATRIX_UNSPECIFIED &&
        matrix(space_) != ZIMG_MATRIX_UNSPECIFIED && matrix(src->colorspace) != matrix(space_)) {
      in.matrix_coefficients = matrix(src->colorspace);
      out.matrix_coefficients = matrix(space_);
    }
    zimg_graph_builder_params params;
    bicubic(&params);
    // Deeper sources are dithered down to 8 bits: error diffusion leaves no
    // fixed pattern for the encoder to spend bits on. An 8-bit source is
    // rounded, as swscale does: diffusion there would make scaling half as
    // slow again for no visible gain.
    params.dither_type = depth > 8 ? ZIMG_DITHER_ERROR_DIFFUSION : ZIMG_DITHER_NONE;
    // 512-bit code, where the CPU has it and the buffers allow it, gives
    // the same bytes in half the time on pictures in cache (a quarter less
    // in the proxy, where they come from memory).
    wide_ = aligned(src, scaledAlign) && aligned(dst, scaledAlign);
    params.cpu_type = wide_ ? ZIMG_CPU_AUTO_64B : ZIMG_CPU_AUTO;
    graph_.reset(zimg_filter_graph_build(&in, &out, &params));
    size_t size = 0;
    if (graph_ && zimg_filter_graph_get_tmp_size(graph_.get(), &size) == ZIMG_ERROR_SUCCESS) {
      tmp_.resize(size + scaledAlign);
    } else {
      graph_.reset();
    }
  }
  if (!graph_) {
    sws_.reset(sws_getContext(src->width, src->height, AVPixelFormat(src->format), w_, h_,
                              AV_PIX_FMT_YUV420P, SWS_BICUBIC | SWS_ACCURATE_RND, nullptr, nullptr,
                              nullptr));
    if (!sws_) return false;
    int in = rgb(src->format) || src->colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT
                                                                          : int(src->colorspace);
    // swscale converts no matrix between YUV forms; RGB is written as BT.601.
    int out = rgb(src->format) ? SWS_CS_ITU601 : in;
    sws_setColorspaceDetails(sws_.get(), sws_getCoefficients(in), full, sws_getCoefficients(out),
                             range_ == AVCOL_RANGE_JPEG, 0, 1 << 16, 1 << 16);
  }
  srcW_ = src->width;
  srcH_ = src->height;
  srcFmt_ = src->format;
  srcRange_ = full;
  srcSpace_ = src->colorspace;
  srcField_ = field(src) ? 1 + src->top_field_first : 0;
  return true;
}

bool Scaler::field(const AVFrame* src) const {
  int depth = 0, sw = 0, sh = 0;
  return src->interlaced_frame && src->height >= 2 * h_ && src->height % 4 == 0 && !hdr(src) &&
         planarYuv(src->format, depth, sw, sh);
}

bool Scaler::run(const AVFrame* src, AVFrame* dst) {
  int depth = 0, sw = 0, sh = 0;
  if (hdr(src) && planarYuv(src->format, depth, sw, sh)) {
    if (!tone_) tone_ = std::make_unique<Tone>(w_, h_);
    double peak = peakOf(src, peak_);
    if (!aligned(src)) {
      if (!copy_) copy_.reset(av_frame_alloc());
      if (!copy_) return false;
      if (copy_->width != src->width || copy_->height != src->height ||
          copy_->format != src->format) {
        av_frame_unref(copy_.get());
        copy_->width = src->width;
        copy_->height = src->height;
        copy_->format = src->format;
        if (av_frame_get_buffer(copy_.get(), int(zimgAlign)) < 0) return false;
      }
      if (av_frame_copy(copy_.get(), src) < 0) return false;
      copy_->color_range = src->color_range;
      copy_->color_trc = src->color_trc;
      copy_->color_primaries = src->color_primaries;
      copy_->colorspace = src->colorspace;
      src = copy_.get();
    }
    return tone_->run(src, dst, peak);
  }
  if ((!graph_ && !sws_) || src->width != srcW_ || src->height != srcH_ || src->format != srcFmt_ ||
      int(fullRange(src)) != srcRange_ || src->colorspace != srcSpace_ ||
      (field(src) ? 1 + src->top_field_first : 0) != srcField_ ||
      (graph_ && wide_ && !(aligned(src, scaledAlign) && aligned(dst, scaledAlign)))) {
    if (!build(src, dst, true)) return false;
  }
  if (graph_ && aligned(src) && aligned(dst)) {
    zimg_image_buffer_const in = {ZIMG_API_VERSION, {}};
    zimg_image_buffer out = {ZIMG_API_VERSION, {}};
    for (int p = 0; p < 3; p++) {
      bool second = srcField_ == 1;  // bottom field first: its lines start one down
      in.plane[p].data = src->data[p] + (second ? src->linesize[p] : 0);
      in.plane[p].stride = src->linesize[p] * (srcField_ ? 2 : 1);
      in.plane[p].mask = ZIMG_BUFFER_MAX;
      out.plane[p].data = dst->data[p];
      out.plane[p].stride = dst->linesize[p];
      out.plane[p].mask = ZIMG_BUFFER_MAX;
    }
    auto base = reinterpret_cast<uintptr_t>(tmp_.data());
    void* tmp = tmp_.data() + ((scaledAlign - base % scaledAlign) % scaledAlign);
    return zimg_filter_graph_process(graph_.get(), &in, &out, tmp, nullptr, nullptr, nullptr,
                                     nullptr) == ZIMG_ERROR_SUCCESS;
  }
  // Planes off the boundary zimg needs: swscale takes this form from now on.
  if (!sws_ && !build(src, dst, false)) return false;
  sws_scale(sws_.get(), src->data, src->linesize, 0, src->height, dst->data, dst->linesize);
  return true;
}

}  // namespace media::ff
