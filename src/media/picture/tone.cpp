#include "media/picture/tone.h"

#include <cstdint>

extern "C" {
#include <libavutil/mastering_display_metadata.h>
}

namespace media::ff {

namespace {

// Broadcast practice puts HDR's reference white (and SDR white converted
// into HDR) at 203 cd/m²: linear light is counted in it.
constexpr double referenceWhite = 203;
// What a PQ stream that states no peak is taken to reach, and the display
// HLG is shown on.
constexpr double defaultPeak = 1000;
// Light below this share of white is left as it is: SDR content comes back
// as itself but for its brightest tenth or so, which makes room for the
// highlights above white.
constexpr double knee = 0.8;

zimg_color_primaries_e primariesOf(int prim) {
  switch (prim) {
    case AVCOL_PRI_BT709:
      return ZIMG_PRIMARIES_BT709;
    case AVCOL_PRI_SMPTE432:
      return ZIMG_PRIMARIES_ST432_1;
    case AVCOL_PRI_SMPTE431:
      return ZIMG_PRIMARIES_ST431_2;
    default:
      return ZIMG_PRIMARIES_BT2020;
  }
}

// The peak a stream or a picture states, in cd/m²: its content light level,
// else its mastering display's; 0 for none.
double statedPeak(const AVContentLightMetadata* cll, const AVMasteringDisplayMetadata* md) {
  if (cll && cll->MaxCLL > 0) return cll->MaxCLL;
  if (md && md->has_luminance && md->max_luminance.den > 0 && md->max_luminance.num > 0)
    return av_q2d(md->max_luminance);
  return 0;
}

double framePeak(const AVFrame* fr) {
  const AVFrameSideData* cll = av_frame_get_side_data(fr, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
  const AVFrameSideData* md = av_frame_get_side_data(fr, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
  return statedPeak(cll ? reinterpret_cast<const AVContentLightMetadata*>(cll->data) : nullptr,
                    md ? reinterpret_cast<const AVMasteringDisplayMetadata*>(md->data) : nullptr);
}

void planesOf(float* base, size_t stride, int h, float* p[3]) {
  for (int c = 0; c < 3; c++) p[c] = base + c * (stride / sizeof(float)) * size_t(h);
}

}  // namespace

bool hdr(const AVFrame* fr) {
  return fr->color_trc == AVCOL_TRC_SMPTE2084 || fr->color_trc == AVCOL_TRC_ARIB_STD_B67;
}

double streamPeak(const AVStream* st) {
  size_t cllSize = 0, mdSize = 0;
  const uint8_t* cll = av_stream_get_side_data(st, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &cllSize);
  const uint8_t* md = av_stream_get_side_data(st, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, &mdSize);
  return statedPeak(cll && cllSize >= sizeof(AVContentLightMetadata)
                        ? reinterpret_cast<const AVContentLightMetadata*>(cll)
                        : nullptr,
                    md && mdSize >= sizeof(AVMasteringDisplayMetadata)
                        ? reinterpret_cast<const AVMasteringDisplayMetadata*>(md)
                        : nullptr);
}

ToneCurve::ToneCurve(double peak) {
  if (peak <= 1) {
    knee_ = 1;
    span_ = 0;
  } else {
    knee_ = knee;
    span_ = (peak - knee) / (1 - knee);
  }
}

void ToneCurve::apply(float& r, float& g, float& b) const {
  // Colours outside BT.709 come out of the primaries' change with a negative
  // part: they are moved toward the grey of the same luminance until they
  // fit, which keeps their hue.
  float y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
  if (y <= 0) {
    r = g = b = 0;
    return;
  }
  float low = std::min({r, g, b});
  if (low < 0) {
    float t = y / (y - low);
    r = y + t * (r - y);
    g = y + t * (g - y);
    b = y + t * (b - y);
  }
  // Light is brought down on the largest part, all three alike: a colour
  // keeps its hue where a clip of each part alone would turn it toward
  // yellow or white.
  float m = std::max({r, g, b});
  if (m <= knee_) return;
  double to;
  if (span_ <= 0) {
    to = 1;
  } else {
    // Reinhard's curve with a white point: slope 1 at the knee, white at
    // the peak, smooth between.
    double u = (m - knee_) / (1 - knee_);
    to = u >= span_ ? 1 : knee_ + (1 - knee_) * u * (1 + u / (span_ * span_)) / (1 + u);
  }
  auto s = float(to / m);
  r *= s;
  g *= s;
  b *= s;
}

// BT.2020's transfer with its 12-bit constants.
constexpr double alpha = 1.09929682680944, beta = 0.018053968510807;

double ConstantLuminance::signal(double l) {
  l = std::max(l, 0.0);
  return l < beta ? 4.5 * l : alpha * std::pow(l, 0.45) - (alpha - 1);
}

double ConstantLuminance::light(double e) {
  e = std::max(e, 0.0);
  return e < 4.5 * beta ? e / 4.5 : std::pow((e + alpha - 1) / alpha, 1 / 0.45);
}

void ConstantLuminance::decode(float& y, float& cb, float& cr) {
  // BT.2020, table 4: the scales below and above zero.
  double b = y + cb * (cb <= 0 ? 1.9404 : 1.5816);
  double r = y + cr * (cr <= 0 ? 1.7184 : 0.9936);
  double lg = (light(y) - 0.2627 * light(r) - 0.0593 * light(b)) / 0.6780;
  y = float(r);
  cb = float(signal(lg));
  cr = float(b);
}

Tone::~Tone() = default;

bool Tone::build(const AVFrame* src) {
  toLinear_.reset();
  toSdr_.reset();
  fromRgb_.reset();
  auto yuv = planarYuv(src->format);
  if (!yuv) return false;
  zimg_image_format in = yuvFormat(src, *yuv), lin, out = proxyFormat(w_, h_, false);
  zimg_image_format_default(&lin, ZIMG_API_VERSION);
  bool pq = src->color_trc == AVCOL_TRC_SMPTE2084;
  // What HDR is made in, where the picture does not say.
  in.matrix_coefficients = matrixOf(src->colorspace);
  if (in.matrix_coefficients == ZIMG_MATRIX_UNSPECIFIED)
    in.matrix_coefficients = ZIMG_MATRIX_BT2020_NCL;
  in.transfer_characteristics = pq ? ZIMG_TRANSFER_ST2084 : ZIMG_TRANSFER_ARIB_B67;
  in.color_primaries = primariesOf(src->color_primaries);
  cl_ = in.matrix_coefficients == ZIMG_MATRIX_BT2020_CL;

  lin.width = unsigned(w_);
  lin.height = unsigned(h_);
  lin.pixel_type = ZIMG_PIXEL_FLOAT;
  lin.color_family = ZIMG_COLOR_RGB;
  lin.matrix_coefficients = ZIMG_MATRIX_RGB;
  lin.transfer_characteristics = ZIMG_TRANSFER_LINEAR;
  lin.color_primaries = ZIMG_PRIMARIES_BT709;

  out.matrix_coefficients = ZIMG_MATRIX_BT709;
  out.transfer_characteristics = ZIMG_TRANSFER_BT709;
  out.color_primaries = ZIMG_PRIMARIES_BT709;

  zimg_graph_builder_params params;
  bicubic(&params);
  // 1 in linear light is reference white, for PQ and for HLG (shown on a
  // 1000 cd/m² display). zimg's tabled transfer functions are used, as
  // FFmpeg's zscale uses them: they apply HLG's system gamma to each
  // channel, where the exact path applies it on luminance; pictures made
  // with zscale come back with their own colours only this way.
  params.nominal_peak_luminance = referenceWhite;
  params.allow_approximate_gamma = 1;
  params.dither_type = ZIMG_DITHER_ERROR_DIFFUSION;
  params.cpu_type = ZIMG_CPU_AUTO;
  if (cl_) {
    // The planes alone, scaled and made float with chroma centred on 0;
    // then, once decoded, R'G'B' in the picture's transfer.
    zimg_image_format yuvf = in, rgb = in;
    yuvf.matrix_coefficients = ZIMG_MATRIX_UNSPECIFIED;
    yuvf.transfer_characteristics = ZIMG_TRANSFER_UNSPECIFIED;
    yuvf.color_primaries = ZIMG_PRIMARIES_UNSPECIFIED;
    zimg_image_format planes = yuvf;
    planes.width = lin.width;
    planes.height = lin.height;
    planes.pixel_type = ZIMG_PIXEL_FLOAT;
    planes.subsample_w = planes.subsample_h = 0;
    planes.pixel_range = ZIMG_RANGE_FULL;
    toLinear_.reset(zimg_filter_graph_build(&yuvf, &planes, &params));
    rgb.width = lin.width;
    rgb.height = lin.height;
    rgb.pixel_type = ZIMG_PIXEL_FLOAT;
    rgb.subsample_w = rgb.subsample_h = 0;
    rgb.color_family = ZIMG_COLOR_RGB;
    rgb.matrix_coefficients = ZIMG_MATRIX_RGB;
    rgb.pixel_range = ZIMG_RANGE_FULL;
    fromRgb_.reset(zimg_filter_graph_build(&rgb, &lin, &params));
    if (!tmp_.fit(fromRgb_.get())) toLinear_.reset();
  } else {
    toLinear_.reset(zimg_filter_graph_build(&in, &lin, &params));
  }
  toSdr_.reset(zimg_filter_graph_build(&lin, &out, &params));
  if (!tmp_.fit(toLinear_.get()) || !tmp_.fit(toSdr_.get())) {
    toLinear_.reset();
    toSdr_.reset();
    return false;
  }
  stride_ = (size_t(w_) * sizeof(float) + zimgAlign - 1) / zimgAlign * zimgAlign;
  planes_.resize(3 * stride_ / sizeof(float) * size_t(h_) + zimgAlign / sizeof(float));
  if (cl_) wide_.resize(planes_.size());
  srcW_ = src->width;
  srcH_ = src->height;
  srcFmt_ = src->format;
  srcTrc_ = src->color_trc;
  srcSpace_ = src->colorspace;
  srcPrim_ = src->color_primaries;
  srcRange_ = fullRange(src);
  return true;
}

double peakOf(const AVFrame* fr, double streamPeak) {
  if (fr->color_trc != AVCOL_TRC_SMPTE2084) return defaultPeak;
  if (double p = framePeak(fr); p > 0) return p;
  return streamPeak > 0 ? streamPeak : defaultPeak;
}

bool Tone::run(const AVFrame* src, AVFrame* dst, double peak) {
  if (!toLinear_ || src->width != srcW_ || src->height != srcH_ || src->format != srcFmt_ ||
      src->color_trc != srcTrc_ || src->colorspace != srcSpace_ ||
      src->color_primaries != srcPrim_ || int(fullRange(src)) != srcRange_) {
    if (!build(src)) return false;
  }
  float* p[3];
  float* w[3];
  planesOf(alignedUp(planes_.data(), zimgAlign), stride_, h_, p);
  void* tmp = tmp_.at();
  size_t step = stride_ / sizeof(float);

  zimg_image_buffer_const in = {ZIMG_API_VERSION, {}};
  zimg_image_buffer lin = {ZIMG_API_VERSION, {}};
  if (cl_) planesOf(alignedUp(wide_.data(), zimgAlign), stride_, h_, w);
  for (int c = 0; c < 3; c++) {
    in.plane[c] = {src->data[c], src->linesize[c], ZIMG_BUFFER_MAX};
    lin.plane[c] = {cl_ ? w[c] : p[c], ptrdiff_t(stride_), ZIMG_BUFFER_MAX};
  }
  if (zimg_filter_graph_process(toLinear_.get(), &in, &lin, tmp, nullptr, nullptr, nullptr,
                                nullptr) != ZIMG_ERROR_SUCCESS)
    return false;
  if (cl_) {
    for (int y = 0; y < h_; y++)
      for (size_t x = 0, at = size_t(y) * step; x < size_t(w_); x++, at++)
        ConstantLuminance::decode(w[0][at], w[1][at], w[2][at]);
    zimg_image_buffer_const rgb = {ZIMG_API_VERSION, {}};
    for (int c = 0; c < 3; c++) {
      rgb.plane[c] = {w[c], ptrdiff_t(stride_), ZIMG_BUFFER_MAX};
      lin.plane[c] = {p[c], ptrdiff_t(stride_), ZIMG_BUFFER_MAX};
    }
    if (zimg_filter_graph_process(fromRgb_.get(), &rgb, &lin, tmp, nullptr, nullptr, nullptr,
                                  nullptr) != ZIMG_ERROR_SUCCESS)
      return false;
  }

  ToneCurve curve(peak / referenceWhite);
  for (int y = 0; y < h_; y++) {
    float* r = p[0] + size_t(y) * step;
    float* g = p[1] + size_t(y) * step;
    float* b = p[2] + size_t(y) * step;
    for (int x = 0; x < w_; x++) curve.apply(r[x], g[x], b[x]);
  }

  zimg_image_buffer_const from = {ZIMG_API_VERSION, {}};
  zimg_image_buffer out = {ZIMG_API_VERSION, {}};
  for (int c = 0; c < 3; c++) {
    from.plane[c].data = p[c];
    from.plane[c].stride = ptrdiff_t(stride_);
    from.plane[c].mask = ZIMG_BUFFER_MAX;
    out.plane[c].data = dst->data[c];
    out.plane[c].stride = dst->linesize[c];
    out.plane[c].mask = ZIMG_BUFFER_MAX;
  }
  return zimg_filter_graph_process(toSdr_.get(), &from, &out, tmp, nullptr, nullptr, nullptr,
                                   nullptr) == ZIMG_ERROR_SUCCESS;
}

}  // namespace media::ff
