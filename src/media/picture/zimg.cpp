/*
 * Translates FFmpeg's description of a picture into zimg's, and keeps the working memory zimg's
 * graphs run in. planarYuv decides whether a pixel format can be handed over as it is, and the
 * layout it returns feeds yuvFormat, which describes the source; proxyFormat describes the result.
 * Both leave matrix, transfer and primaries at zimg's defaults, so a caller that converts colour,
 * as Tone::build does, sets them afterwards. A Scratch is fitted to each graph it will serve
 * before its pointer is taken.
 */
#include "media/picture/zimg.h"

#include <cstdint>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace media::ff {

std::optional<Yuv> planarYuv(int format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(format));
  if (!d || d->nb_components < 3) return std::nullopt;
  if (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                  AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BE))
    return std::nullopt;
  if (!(d->flags & AV_PIX_FMT_FLAG_PLANAR)) return std::nullopt;
  int depth = d->comp[0].depth;
  if (depth < 8 || depth > 16) return std::nullopt;
  int bytes = depth > 8 ? 2 : 1;
  // For example, 10-bit planar 4:2:0 passes with step 2 and shift 0, while NV12 fails because Cr
  // shares plane 1 with Cb. A fourth component, alpha, is not looked at.
  for (int c = 0; c < 3; c++) {
    const AVComponentDescriptor& k = d->comp[c];
    if (k.plane != c || k.step != bytes || k.shift != 0 || k.offset != 0 || k.depth != depth)
      return std::nullopt;
  }
  if (d->log2_chroma_w > 2 || d->log2_chroma_h > 2) return std::nullopt;
  return Yuv{depth, d->log2_chroma_w, d->log2_chroma_h};
}

// The YUVJ formats imply full range by themselves, whatever color_range says; an unspecified range
// otherwise counts as limited.
bool fullRange(const AVFrame* fr) {
  return fr->color_range == AVCOL_RANGE_JPEG || fr->format == AV_PIX_FMT_YUVJ420P ||
         fr->format == AV_PIX_FMT_YUVJ422P || fr->format == AV_PIX_FMT_YUVJ444P ||
         fr->format == AV_PIX_FMT_YUVJ440P || fr->format == AV_PIX_FMT_YUVJ411P;
}

bool rgb(int format) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(format));
  // One- and two-component formats, such as grey with or without alpha, count here too; an unknown
  // format gives false.
  return d && (d->flags & AV_PIX_FMT_FLAG_RGB || d->nb_components <= 2);
}

zimg_matrix_coefficients_e matrixOf(int space) {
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
    case AVCOL_SPC_BT2020_CL:
      return ZIMG_MATRIX_BT2020_CL;
    default:
      return ZIMG_MATRIX_UNSPECIFIED;
  }
}

zimg_image_format yuvFormat(const AVFrame* fr, const Yuv& layout) {
  zimg_image_format f;
  zimg_image_format_default(&f, ZIMG_API_VERSION);
  f.width = unsigned(fr->width);
  f.height = unsigned(fr->height);
  f.pixel_type = layout.depth > 8 ? ZIMG_PIXEL_WORD : ZIMG_PIXEL_BYTE;
  // The word size alone is not enough: 10-bit samples sit in 16-bit words, and zimg scales by the
  // depth.
  f.depth = unsigned(layout.depth);
  f.subsample_w = unsigned(layout.sw);
  f.subsample_h = unsigned(layout.sh);
  f.color_family = ZIMG_COLOR_YUV;
  f.pixel_range = fullRange(fr) ? ZIMG_RANGE_FULL : ZIMG_RANGE_LIMITED;
  f.chroma_location = ZIMG_CHROMA_CENTER;
  return f;
}

zimg_image_format proxyFormat(int w, int h, bool full) {
  zimg_image_format f;
  zimg_image_format_default(&f, ZIMG_API_VERSION);
  f.width = unsigned(w);
  f.height = unsigned(h);
  f.pixel_type = ZIMG_PIXEL_BYTE;
  f.depth = 8;
  f.subsample_w = 1;
  f.subsample_h = 1;
  f.color_family = ZIMG_COLOR_YUV;
  f.pixel_range = full ? ZIMG_RANGE_FULL : ZIMG_RANGE_LIMITED;
  f.chroma_location = ZIMG_CHROMA_CENTER;
  return f;
}

// Bicubic with swscale's constants (b 0, c 0.6) on every plane, chroma
// included: against a Lanczos reference it beats the ffmpeg command's
// picture on each plane for a file at most 5 % larger, where Catmull-Rom
// (c 0.5) loses on chroma and Spline36 costs 8 % more bits.
void bicubic(zimg_graph_builder_params* p) {
  // Defaults come first because they overwrite the whole struct; callers set their own fields
  // after this call.
  zimg_graph_builder_params_default(p, ZIMG_API_VERSION);
  p->resample_filter = p->resample_filter_uv = ZIMG_RESIZE_BICUBIC;
  p->filter_param_a = p->filter_param_a_uv = 0;
  p->filter_param_b = p->filter_param_b_uv = 0.6;
}

bool aligned(const AVFrame* fr, int boundary) {
  auto a = uintptr_t(boundary);
  // The stride matters as much as the start: with a linesize of 1000 and a boundary of 32, the
  // second row would begin 8 bytes off.
  for (int p = 0; p < 3; p++)
    if (reinterpret_cast<uintptr_t>(fr->data[p]) % a || fr->linesize[p] % boundary) return false;
  return true;
}

bool Scratch::fit(const zimg_filter_graph* g) {
  size_t size = 0;
  // A null graph gives false, so Tone::build learns here that a graph failed to build.
  if (!g || zimg_filter_graph_get_tmp_size(g, &size) != ZIMG_ERROR_SUCCESS) return false;
  // The buffer only grows, so after several fits it suits the largest graph.
  if (bytes_.size() < size + wideAlign) bytes_.resize(size + wideAlign);
  return true;
}

// Taken after the last fit, since growing may move the buffer.
void* Scratch::at() { return alignedUp(bytes_.data(), wideAlign); }

}  // namespace media::ff
