// HDR pictures (PQ or HLG) brought to the proxy's 8-bit BT.709 SDR form.
#pragma once

#include <vector>

#include "media/picture/zimg.h"

namespace media::ff {

// Whether a picture's transfer is one this converts.
bool hdr(const AVFrame* fr);

// The brightest light the pictures of a stream hold, in cd/m², from the
// stream's metadata; 0 when it says nothing.
double streamPeak(const AVStream* st);

// The peak an HDR picture is brought down from, in cd/m²: PQ's from the
// picture's metadata, else the stream's, else 1000; HLG's display, 1000.
double peakOf(const AVFrame* fr, double streamPeak);

// Light in SDR units (1 is the HDR reference white, 203 cd/m²) brought under
// SDR white: hue kept, highlights rolled off to white at the source's peak.
class ToneCurve {
 public:
  explicit ToneCurve(double peak);  // in SDR units
  // One pixel, linear BT.709 RGB in place.
  void apply(float& r, float& g, float& b) const;

 private:
  double knee_, span_;  // the roll-off's start and its reach to the peak
};

// BT.2020's constant-luminance form: luma is the transfer of the light's
// luminance, and each colour difference is scaled apart on either side of
// zero. zimg takes it only with BT.2020's own transfer. With HDR's (PQ or
// HLG), as players read it, the form is a matrix worked in BT.2020's
// transfer: it gives back R'G'B' in the picture's own, which zimg then takes
// as it takes any other HDR picture.
struct ConstantLuminance {
  // One pixel, from Y' in [0, 1] and Cb, Cr in [-0.5, 0.5] to R', G', B'.
  static void decode(float& y, float& cb, float& cr);
  // BT.2020's transfer, from light in [0, 1] to its signal, and back.
  static double signal(double light);
  static double light(double signal);
};

class Tone {
 public:
  Tone(int w, int h) : w_(w), h_(h) {}
  ~Tone();
  Tone(const Tone&) = delete;
  Tone& operator=(const Tone&) = delete;

  // Converts a planar YUV HDR picture on zimg's boundaries into dst (YUV
  // 4:2:0, 8 bits, BT.709, limited range, buffers allocated), from its peak
  // in cd/m².
  bool run(const AVFrame* src, AVFrame* dst, double peak);

 private:
  bool build(const AVFrame* src);

  int w_, h_;
  int srcW_ = 0, srcH_ = 0, srcFmt_ = -1, srcTrc_ = -1, srcSpace_ = -1, srcPrim_ = -1,
      srcRange_ = -1;
  Graph toLinear_, toSdr_;
  // Constant luminance: the picture as float Y'CbCr at the output size,
  // decoded here to R'G'B', and that brought to linear BT.709 light.
  bool cl_ = false;
  Graph fromRgb_;
  size_t stride_ = 0;  // of the float planes, in bytes
  std::vector<float> planes_, wide_;
  Scratch tmp_;
};

}  // namespace media::ff
