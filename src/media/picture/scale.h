// Scaling of decoded pictures to the proxy's 8-bit 4:2:0 form.
#pragma once

#include <memory>

#include "media/picture/zimg.h"

namespace media::ff {

class Tone;

// Output pictures with planes and lines on this boundary (and sources so
// laid out, as FFmpeg's decoders give them) take zimg's 512-bit code.
constexpr int scaledAlign = wideAlign;

class Scaler {
 public:
  // The output's size, range and matrix (unspecified: the source's).
  Scaler(int w, int h, AVColorRange range, AVColorSpace space);
  ~Scaler();
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;

  // Scales src into dst (YUV 4:2:0, 8 bits, buffers allocated): zimg for
  // planar YUV, swscale for anything else; HDR is brought to SDR on the way.
  // An interlaced picture reduced by half or more is scaled from its first
  // field: each field is a whole picture at that height.
  // The way is chosen again whenever the source changes size or form.
  bool run(const AVFrame* src, AVFrame* dst);
  // Whether src, interlaced, is scaled from its first field alone.
  bool field(const AVFrame* src) const;
  // The brightest light of the stream in cd/m², for HDR pictures that do not
  // say their own.
  void setPeak(double nits) { peak_ = nits; }

 private:
  bool build(const AVFrame* src, const AVFrame* dst, bool zimg);
  bool toSdr(const AVFrame* src, AVFrame* dst);

  int w_, h_;
  AVColorRange range_;
  AVColorSpace space_;
  // The form the scaler was made for.
  int srcW_ = 0, srcH_ = 0, srcFmt_ = -1, srcRange_ = -1, srcSpace_ = -1;
  int srcField_ = 0;  // 0 the whole picture, 1 its bottom field, 2 its top
  Graph graph_;
  bool wide_ = false;  // the graph's planes on 64-byte boundaries
  Scratch tmp_;
  Sws sws_;
  std::unique_ptr<Tone> tone_;
  Frame copy_;  // an HDR picture moved onto the boundaries zimg needs
  double peak_ = 0;
};

}  // namespace media::ff
