// The scaler on pictures made in memory: its faster code for buffers on
// 64-byte boundaries must give the bytes of its 32-byte code.
#include "media/picture/scale.h"
#include "media/picture/tone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

using media::ff::Frame;
using media::ff::Scaler;

struct Shape {
  std::string name;
  AVPixelFormat format;
  int w, h;
  bool interlaced;
};

// GoogleTest finds this by argument-dependent lookup and shows the name instead of the struct's
// raw bytes.
void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

// A picture with texture and edges; its planes start `offset` bytes past a
// 64-byte boundary, their strides a multiple of 64.
struct Picture {
  // The frame's planes point into store and it holds no buffer reference of its own, so the pixels
  // last only as long as this Picture does.
  Frame frame{av_frame_alloc()};
  std::vector<uint8_t> store;

  Picture(const Shape& s, int offset) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(s.format);
    int bytes = d->comp[0].depth > 8 ? 2 : 1;
    int max = (1 << d->comp[0].depth) - 1;
    AVFrame* f = frame.get();
    f->format = s.format;
    f->width = s.w;
    f->height = s.h;
    f->interlaced_frame = s.interlaced;
    f->top_field_first = s.interlaced;
    f->color_range = AVCOL_RANGE_MPEG;
    f->colorspace = AVCOL_SPC_BT709;
    int cw[3], ch[3];
    // Starting at 64 and adding whole strides plus 64 keeps every plane at the same offset past a
    // boundary. The gap after each plane takes up the shift, so planes never overlap.
    size_t at[3], total = 64;
    for (int p = 0; p < 3; p++) {
      cw[p] = p ? AV_CEIL_RSHIFT(s.w, d->log2_chroma_w) : s.w;
      ch[p] = p ? AV_CEIL_RSHIFT(s.h, d->log2_chroma_h) : s.h;
      // Rounded up to a multiple of 64 so that every row keeps its plane's alignment: 1366 samples
      // of 2 bytes are 2732 bytes, stored in 2752.
      f->linesize[p] = (cw[p] * bytes + 63) / 64 * 64;
      at[p] = total + size_t(offset);
      total += size_t(f->linesize[p]) * size_t(ch[p]) + 64;
    }
    // The extra 64 bytes make room for moving start up to the next boundary, at most 63 bytes on.
    store.resize(total + 64);
    auto base = reinterpret_cast<uintptr_t>(store.data());
    uint8_t* start = store.data() + (64 - base % 64) % 64;
    // A fixed seed, drawn once per sample in the same order, gives two Pictures of one Shape equal
    // samples whatever their offset.
    uint32_t noise = 12345;
    for (int p = 0; p < 3; p++) {
      f->data[p] = start + at[p];
      for (int y = 0; y < ch[p]; y++) {
        for (int x = 0; x < cw[p]; x++) {
          noise = noise * 1664525u + 1013904223u;
          // Blocks of 7 by 5 samples alternate between a quarter and three quarters of max, with
          // noise from -16 to 15 added; at 8 bits that is 47 to 206.
          int v = ((x / 7 + y / 5) % 2 ? max * 3 / 4 : max / 4) + int(noise >> 24) % 32 - 16;
          v = std::clamp(v, 0, max);
          uint8_t* q = f->data[p] + size_t(y) * size_t(f->linesize[p]) + size_t(x) * size_t(bytes);
          if (bytes == 2)
            AV_WN16(q, uint16_t(v));
          else
            *q = uint8_t(v);
        }
      }
    }
  }
};

// Reads 8-bit 4:2:0 pictures of even size, as output makes them. Rows are copied without their
// stride padding, whose content is not part of the picture.
std::string bytes(const AVFrame* f) {
  std::string s;
  for (int p = 0; p < 3; p++) {
    int w = p ? f->width / 2 : f->width, h = p ? f->height / 2 : f->height;
    for (int y = 0; y < h; y++)
      s.append(reinterpret_cast<const char*>(f->data[p] + size_t(y) * size_t(f->linesize[p])),
               size_t(w));
  }
  return s;
}

Frame output(int w, int h) {
  Frame f(av_frame_alloc());
  f->format = AV_PIX_FMT_YUV420P;
  f->width = w;
  f->height = h;
  EXPECT_EQ(av_frame_get_buffer(f.get(), 64), 0);
  return f;
}

class Alignment : public testing::TestWithParam<Shape> {};

TEST_P(Alignment, GivesTheSameBytes) {
  const Shape& s = GetParam();
  Picture wide(s, 0), narrow(s, 32);
  Frame out = output(480, 270);

  Scaler a(480, 270, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709);
  ASSERT_TRUE(a.run(wide.frame.get(), out.get()));
  std::string fromWide = bytes(out.get());
  // The same scaler given a picture off the wide boundary, as a decoder may
  // hand over midway.
  ASSERT_TRUE(a.run(narrow.frame.get(), out.get()));
  EXPECT_EQ(bytes(out.get()), fromWide);

  // A fresh scaler meets the two alignments in the opposite order, so neither result may depend on
  // which came first.
  Scaler b(480, 270, AVCOL_RANGE_MPEG, AVCOL_SPC_BT709);
  ASSERT_TRUE(b.run(narrow.frame.get(), out.get()));
  EXPECT_EQ(bytes(out.get()), fromWide);
  ASSERT_TRUE(b.run(wide.frame.get(), out.get()));
  EXPECT_EQ(bytes(out.get()), fromWide);
}

const Shape shapes[] = {
    {"yuv420p", AV_PIX_FMT_YUV420P, 960, 540, false},
    {"yuv420p10", AV_PIX_FMT_YUV420P10LE, 960, 540, false},
    {"yuv422p_fields", AV_PIX_FMT_YUV422P, 720, 576, true},
    {"yuv444p12_odd", AV_PIX_FMT_YUV444P12LE, 1366, 768, false},
};

INSTANTIATE_TEST_SUITE_P(Scaler, Alignment, testing::ValuesIn(shapes),
                         [](const auto& i) { return i.param.name; });

}  // namespace
