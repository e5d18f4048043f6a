// Scaling of decoded pictures to the proxy's 8-bit 4:2:0 form.
#pragma once

#include <memory>
#include <vector>

#include "media/ff.h"

struct zimg_filter_graph;

namespace media::ff {

class Scaler {
 public:
  // The output's size, range and matrix (unspecified: the source's).
  Scaler(int w, int h, AVColorRange range, AVColorSpace space)
      : w_(w), h_(h), range_(range), space_(space) {}
  ~Scaler();
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;

  // Scales src into dst (YUV 4:2:0, 8 bits, buffers allocated): zimg for
  // planar YUV, swscale for anything else. The way is chosen again whenever
  // the source changes size or form.
  bool run(const AVFrame* src, AVFrame* dst);

 private:
  struct GraphFree {
    void operator()(zimg_filter_graph* g) const;
  };
  bool build(const AVFrame* src, bool zimg);

  int w_, h_;
  AVColorRange range_;
  AVColorSpace space_;
  // The form the scaler was made for.
  int srcW_ = 0, srcH_ = 0, srcFmt_ = -1, srcRange_ = -1, srcSpace_ = -1;
  std::unique_ptr<zimg_filter_graph, GraphFree> graph_;
  std::vector<unsigned char> tmp_;
  Sws sws_;
};

bool fullRange(const AVFrame* fr);
bool rgb(int format);

}  // namespace media::ff
