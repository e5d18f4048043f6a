// Interlaced pictures made whole before scaling: each shows its first
// field's moment, one picture out for each picture in, at its time.
#pragma once

#include <functional>
#include <memory>

#include "media/ff.h"

struct AVFilterGraph;
struct AVFilterContext;

namespace media::ff {

class Fields {
 public:
  using Out = std::function<bool(AVFrame* fr)>;  // false stops
  // Whether a picture is shown from one field only, with nothing to rebuild.
  using OneField = std::function<bool(const AVFrame* fr)>;

  // The stream's field order, and whether its decoder marks each picture
  // interlaced or not (else the stream's order stands for every picture).
  Fields(const AVStream* st, Out out, OneField oneField);
  ~Fields();
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  // One decoded picture (its pts set); it may come out later. Pictures pass
  // as they are until the first interlaced one.
  bool put(AVFrame* fr);
  // The end: what is held comes out.
  bool drain();

 private:
  struct GraphFree {
    void operator()(AVFilterGraph* g) const;
  };
  bool build(const AVFrame* fr);
  bool pull();

  bool marks_;
  AVFieldOrder order_;
  AVRational tb_;
  Out out_;
  OneField oneField_;
  std::unique_ptr<AVFilterGraph, GraphFree> graph_;
  AVFilterContext* in_ = nullptr;
  AVFilterContext* sink_ = nullptr;
  int w_ = 0, h_ = 0, fmt_ = -1;
  Frame got_;
  bool broken_ = false;  // no deinterlacer for this form: pictures pass
};

}  // namespace media::ff
