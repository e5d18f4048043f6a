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
  size_t stride_ = 0;  // of the float planes, in bytes
  std::vector<float> planes_;
  Scratch tmp_;
};

}  // namespace media::ff
