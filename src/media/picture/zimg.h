// What the picture code shares about pixel forms and zimg: a planar YUV
// layout zimg reads as it is, a frame's form as zimg describes it, the one
// colour-matrix map, the resampling filter, and the graph's owner.
#pragma once

#include <zimg.h>

#include <memory>
#include <optional>
#include <vector>

#include "media/ff.h"

namespace media::ff {

// zimg wants planes and strides on 32-byte boundaries; on 64-byte ones it
// takes its 512-bit code, where the CPU has it.
constexpr int zimgAlign = 32;
constexpr int wideAlign = 64;

// p moved up to the next multiple of boundary bytes.
template <class T>
T* alignedUp(T* p, size_t boundary) {
  auto base = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<T*>(base + (boundary - base % boundary) % boundary);
}

struct GraphFree {
  void operator()(zimg_filter_graph* g) const { zimg_filter_graph_free(g); }
};
using Graph = std::unique_ptr<zimg_filter_graph, GraphFree>;

// A planar YUV layout zimg reads as it is: three planes, one sample per
// step, 8 to 16 bits, native byte order.
struct Yuv {
  int depth = 8;
  int sw = 0, sh = 0;  // chroma subsampling, log2
};
std::optional<Yuv> planarYuv(int format);

bool fullRange(const AVFrame* fr);
bool rgb(int format);

// The matrix zimg knows by FFmpeg's name for it; unspecified for any other.
zimg_matrix_coefficients_e matrixOf(int space);

// A frame's planes as zimg reads them: size, depth, subsampling and range
// of a planar YUV picture. Chroma samples are taken as centred on both
// sides, as FFmpeg's own scaler takes them: the siting is kept relative to
// the picture.
zimg_image_format yuvFormat(const AVFrame* fr, const Yuv& layout);

// The proxy's picture, w x h, 8-bit 4:2:0 YUV in the range given.
zimg_image_format proxyFormat(int w, int h, bool full);

// zimg's defaults with the proxy's resampling filter on every plane.
void bicubic(zimg_graph_builder_params* p);

// Whether a frame's three planes and lines lie on the boundary.
bool aligned(const AVFrame* fr, int boundary);

// A scratch buffer for a graph, with the slack to put it on the boundary.
class Scratch {
 public:
  bool fit(const zimg_filter_graph* g);
  void* at();

 private:
  std::vector<unsigned char> bytes_;
};

}  // namespace media::ff
