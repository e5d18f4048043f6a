// Scaling of decoded pictures to the proxy's 8-bit 4:2:0 form.
#pragma once

#include <memory>
#include <vector>

#include "media/ff.h"

struct zimg_filter_graph;
struct zimg_graph_builder_params;

namespace media::ff {

class Tone;

// Output pictures with planes and lines on this boundary (and sources so
// laid out, as FFmpeg's decoders give them) take zimg's 512-bit code.
constexpr int scaledAlign = 64;

class Scaler {
 public:
  // The output's size, range and matrix (unspecified: the source's).
  Scaler(int w, int h, AVColorRange range, AVColorSpace space)
      : w_(w), h_(h), range_(range), space_(space) {}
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
  struct GraphFree {
    void operator()(zimg_filter_graph* g) const;
  };
  bool build(const AVFrame* src, const AVFrame* dst, bool zimg);

  int w_, h_;
  AVColorRange range_;
  AVColorSpace space_;
  // The form the scaler was made for.
  int srcW_ = 0, srcH_ = 0, srcFmt_ = -1, srcRange_ = -1, srcSpace_ = -1;
  int srcField_ = 0;  // 0 the whole picture, 1 its bottom field, 2 its top
  std::unique_ptr<zimg_filter_graph, GraphFree> graph_;
  bool wide_ = false;  // the graph's planes on 64-byte boundaries
  std::vector<unsigned char> tmp_;
  Sws sws_;
  std::unique_ptr<Tone> tone_;
  Frame copy_;  // an HDR picture moved onto the boundaries zimg needs
  double peak_ = 0;
};

bool fullRange(const AVFrame* fr);
// A planar YUV layout zimg reads as it is: three planes, one sample per
// step, 8 to 16 bits, native byte order; with its bit depth and subsampling.
bool planarYuv(int format, int& depth, int& sw, int& sh);
bool rgb(int format);
// zimg's defaults with the proxy's resampling filter on every plane.
void bicubic(zimg_graph_builder_params* p);

}  // namespace media::ff
