#include "media/picture/scale.h"

#include "media/picture/scaling.h"

#include "media/picture/tone.h"

namespace media::ff {

Scaler::Scaler(int w, int h, AVColorRange range, AVColorSpace space)
    : w_(w), h_(h), range_(range), space_(space) {}

Scaler::~Scaler() = default;

bool Scaler::build(const AVFrame* src, const AVFrame* dst, bool zimg) {
  graph_.reset();
  sws_.reset();
  bool full = fullRange(src);
  auto yuv = planarYuv(src->format);
  if (zimg && yuv) {
    zimg_image_format in = yuvFormat(src, *yuv);
    if (field(src)) {
      // An interlaced picture reduced by half or more: its first field alone
      // is scaled, from its own lines at their place in the frame.
      in.height = unsigned(src->height / 2);
      in.field_parity = src->top_field_first ? ZIMG_FIELD_TOP : ZIMG_FIELD_BOTTOM;
    }
    zimg_image_format out = proxyFormat(w_, h_, range_ == AVCOL_RANGE_JPEG);
    // The output keeps the matrix of the first picture, which its tags name.
    // A later picture with another known matrix is converted to it.
    if (matrixOf(src->colorspace) != ZIMG_MATRIX_UNSPECIFIED &&
        matrixOf(space_) != ZIMG_MATRIX_UNSPECIFIED &&
        matrixOf(src->colorspace) != matrixOf(space_)) {
      in.matrix_coefficients = matrixOf(src->colorspace);
      out.matrix_coefficients = matrixOf(space_);
    }
    zimg_graph_builder_params params;
    bicubic(&params);
    // Deeper sources are dithered down to 8 bits: error diffusion leaves no
    // fixed pattern for the encoder to spend bits on. An 8-bit source is
    // rounded, as swscale does: diffusion there would make scaling half as
    // slow again for no visible gain.
    params.dither_type = yuv->depth > 8 ? ZIMG_DITHER_ERROR_DIFFUSION : ZIMG_DITHER_NONE;
    // 512-bit code, where the CPU has it and the buffers allow it, gives
    // the same bytes in half the time on pictures in cache (a quarter less
    // in the proxy, where they come from memory).
    wide_ = aligned(src, wideAlign) && aligned(dst, wideAlign);
    params.cpu_type = wide_ ? ZIMG_CPU_AUTO_64B : ZIMG_CPU_AUTO;
    graph_.reset(zimg_filter_graph_build(&in, &out, &params));
    if (!tmp_.fit(graph_.get())) graph_.reset();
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

bool Scaler::field(const AVFrame* src) const { return scaledFromField(src, h_); }

bool scaledFromField(const AVFrame* src, int h) {
  return src->interlaced_frame && src->height >= 2 * h && src->height % 4 == 0 && !hdr(src) &&
         planarYuv(src->format);
}

// HDR goes through the tone mapping, from planes on zimg's boundaries.
bool Scaler::toSdr(const AVFrame* src, AVFrame* dst) {
  if (!tone_) tone_ = std::make_unique<Tone>(w_, h_);
  double peak = peakOf(src, peak_);
  if (!aligned(src, zimgAlign)) {
    if (!copy_) copy_.reset(av_frame_alloc());
    if (!copy_) return false;
    if (copy_->width != src->width || copy_->height != src->height ||
        copy_->format != src->format) {
      av_frame_unref(copy_.get());
      copy_->width = src->width;
      copy_->height = src->height;
      copy_->format = src->format;
      if (av_frame_get_buffer(copy_.get(), zimgAlign) < 0) return false;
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

bool Scaler::run(const AVFrame* src, AVFrame* dst) {
  if (hdr(src) && planarYuv(src->format)) return toSdr(src, dst);
  if ((!graph_ && !sws_) || src->width != srcW_ || src->height != srcH_ || src->format != srcFmt_ ||
      int(fullRange(src)) != srcRange_ || src->colorspace != srcSpace_ ||
      (field(src) ? 1 + src->top_field_first : 0) != srcField_ ||
      (graph_ && wide_ && !(aligned(src, wideAlign) && aligned(dst, wideAlign)))) {
    if (!build(src, dst, true)) return false;
  }
  if (graph_ && aligned(src, zimgAlign) && aligned(dst, zimgAlign)) {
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
    return zimg_filter_graph_process(graph_.get(), &in, &out, tmp_.at(), nullptr, nullptr, nullptr,
                                     nullptr) == ZIMG_ERROR_SUCCESS;
  }
  // Planes off the boundary zimg needs: swscale takes this form from now on.
  if (!sws_ && !build(src, dst, false)) return false;
  sws_scale(sws_.get(), src->data, src->linesize, 0, src->height, dst->data, dst->linesize);
  return true;
}

}  // namespace media::ff
