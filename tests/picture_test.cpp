// The proxy's picture against sources of other sizes, depths, chroma forms
// and ranges: fitted size, colour tags that describe the pixels, the same
// levels as the source, and a picture at least as close to a Lanczos-scaled
// source as the ffmpeg command's (same encoder and settings, FFmpeg's scaler).
#include <gtest/gtest.h>

#include <cmath>

#include "util.h"

namespace {

struct Source {
  const char* name;  // also the fixture's file name
  std::string size;  // testsrc2 size
  std::string encode;
  int w, h;                // expected proxy size
  const char* range;       // expected color_range tag
  const char* space = "";  // expected color_space tag, if any
};

void PrintTo(const Source& s, std::ostream* os) { *os << s.name; }

// clang-format off
const std::vector<Source> sources = {
    {"h264-10bit.mp4", "1920x1080", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p10le", 960, 540, "tv"},
    {"hevc-10bit.mp4", "1280x720", "-c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p10le", 960, 540, "tv"},
    // Reduced 4:1: decoded without the loop filter of unreferenced frames.
    {"hevc-4k.mp4", "3840x2160", "-c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p10le", 960, 540, "tv"},
    // Reduced 2:1 from codecs that could decode at half size themselves
    // (lowres): neither does, as the picture would lose (MJPEG's sharp edges
    // alias, MPEG-2's motion compensation drifts).
    {"mjpeg-1080.avi", "1920x1080", "-c:v mjpeg -pix_fmt yuvj420p -q:v 3", 960, 540, "pc"},
    {"mpeg2-1080.ts", "1920x1080", "-c:v mpeg2video -b:v 25M", 960, 540, "tv"},
    {"prores-422.mov", "1920x1080", "-c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le", 960, 540, "tv"},
    {"mjpeg-full.avi", "1280x720", "-c:v mjpeg -pix_fmt yuvj422p -q:v 3", 960, 540, "pc"},
    {"h264-full.mp4", "1920x1080", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -color_range pc", 960, 540, "pc"},
    {"720p.mp4", "1280x720", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p", 960, 540, "tv"},
    {"anamorphic.mp4", "1440x1080", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -aspect 16:9", 960, 540, "tv"},
    {"bt709-444.mp4", "1280x720", "-c:v libx264 -preset ultrafast -pix_fmt yuv444p -colorspace bt709 -color_primaries bt709 -color_trc bt709", 960, 540, "tv", "bt709"},
    {"rgb.mov", "640x480", "-c:v png -pix_fmt rgb24", 640, 480, "tv", "smpte170m"},
    {"yuyv.avi", "640x360", "-c:v rawvideo -pix_fmt yuyv422", 640, 360, "tv"},
    {"gray.mkv", "640x360", "-c:v ffv1 -pix_fmt gray", 640, 360, "tv"},
};
// clang-format on

std::string tag(const std::string& file, const std::string& entry) {
  std::string v = test::shOut("ffprobe -v error -select_streams v:0 -show_entries stream=" + entry +
                              " -of csv=p=0 " + test::quote(file));
  while (!v.empty() && (v.back() == '\n' || v.back() == ',')) v.pop_back();
  return v;
}

class Pictures : public testing::TestWithParam<Source> {};

TEST_P(Pictures, LikeTheSource) {
  const Source& s = GetParam();
  std::string in =
      test::fixture(s.name, "-f lavfi -i testsrc2=s=" + s.size + ":r=25:d=0.4 " + s.encode);
  std::string out = test::dir() + "/" + s.name + ".proxy.mp4";
  auto r = test::tessivo({"proxy", in, "mix", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::pictureSize(out), std::make_pair(s.w, s.h));
  EXPECT_EQ(tag(out, "pix_fmt"), std::string(s.range) == "pc" ? "yuvj420p" : "yuv420p");
  // Limited range may go unsaid: it is what YUV means without a tag.
  std::string range = tag(out, "color_range");
  EXPECT_EQ(range == "pc" ? "pc" : "tv", std::string(s.range)) << range;
  if (*s.space) {
    EXPECT_EQ(tag(out, "color_space"), s.space);
  }

  // Same levels on every plane: a range or matrix taken wrongly moves them
  // by several codes.
  auto ours = test::planeMeans(out, s.w, s.h), ref = test::planeMeans(in, s.w, s.h);
  ASSERT_EQ(ours.size(), 3u);
  ASSERT_EQ(ref.size(), 3u);
  for (int p = 0; p < 3; p++) EXPECT_NEAR(ours[p], ref[p], 1.0) << "plane " << p;

  // The ffmpeg command of the benchmarks, told the same size, as the oracle.
  std::string theirs = test::dir() + "/" + s.name + ".ffmpeg.mp4";
  ASSERT_EQ(
      test::sh("ffmpeg -nostdin -v error -y -i " + test::quote(in) +
               " -vf scale=" + std::to_string(s.w) + ":" + std::to_string(s.h) +
               ",format=yuv420p -c:v libx264 -preset veryfast -crf 23 " + test::quote(theirs)),
      0);
  double a = test::ssim(out, in), b = test::ssim(theirs, in);
  EXPECT_GE(a, b - 0.002) << "ours " << a << ", ffmpeg's " << b;
}

INSTANTIATE_TEST_SUITE_P(Sources, Pictures, testing::ValuesIn(sources),
                         [](const testing::TestParamInfo<Source>& i) {
                           return test::caseName(i.param.name);
                         });

// A 10-bit ramp of four codes across the picture: brought to 8 bits by
// truncation its mean falls by 3/8 of a code, by plain rounding it rises by
// 1/8; dithered it stays where it was.
TEST(PictureDepth, DeepSourcesAreDitheredNotTruncated) {
  std::string in = test::fixture(
      "ramp10.mkv",
      "-f lavfi -i "
      "nullsrc=s=1920x1080:r=25:d=1,format=yuv420p10le,geq=lum='256+4*X/W':cb=512:cr=512"
      " -c:v libx264 -qp 0 -pix_fmt yuv420p10le");
  std::string out = test::dir() + "/ramp10.proxy.mp4";
  auto r = test::tessivo({"proxy", in, "mix", out});
  ASSERT_EQ(r.status, 0) << r.err;
  // The proxy's own codes, not brought through another scaler.
  std::string raw = test::shOut("ffmpeg -nostdin -v error -i " + test::quote(out) +
                                " -f rawvideo -pix_fmt yuv420p -");
  size_t luma = 960 * 540, frame = luma * 3 / 2;
  ASSERT_GE(raw.size(), frame);
  double sum = 0;
  size_t frames = raw.size() / frame;
  for (size_t f = 0; f < frames; f++)
    for (size_t i = 0; i < luma; i++) sum += static_cast<unsigned char>(raw[f * frame + i]);
  // The ramp holds the codes 256 to 259 in equal parts: 64.375 in 8 bits.
  EXPECT_NEAR(sum / double(frames * luma), 64.375, 0.06);
}

}  // namespace

namespace {

// Mean absolute difference, per byte, between two raw RGB files' common part.
double rgbDistance(const std::string& a, const std::string& b) {
  std::string x = test::slurp(a), y = test::slurp(b);
  size_t n = std::min(x.size(), y.size());
  if (n == 0) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < n; i++)
    sum += std::abs(int(static_cast<unsigned char>(x[i])) - int(static_cast<unsigned char>(y[i])));
  return sum / double(n);
}

}  // namespace

// A file whose second half is BT.601 after a BT.709 first half: the proxy is
// tagged BT.709, so its second half must be converted to BT.709, not copied.
TEST(PictureMatrix, AChangeMidwayIsConverted) {
  const std::string d = test::dir() + "/", src = "testsrc2=s=640x360:r=25:d=1,format=rgb24";
  auto half = [&](const std::string& name, const std::string& matrix, const std::string& tag,
                  const std::string& offset) {
    return test::sh("ffmpeg -nostdin -v error -y -f lavfi -i " + src +
                    " -vf scale=out_color_matrix=" + matrix +
                    ":out_range=tv,format=yuv420p -c:v libx264 -preset ultrafast -colorspace " +
                    tag + " -output_ts_offset " + offset + " -f mpegts " + d + name);
  };
  ASSERT_EQ(half("m709.ts", "bt709", "bt709", "0"), 0);
  ASSERT_EQ(half("m601.ts", "bt601", "smpte170m", "1"), 0);
  ASSERT_EQ(test::sh("cat " + d + "m709.ts " + d + "m601.ts > " + d + "matrix.ts"), 0);
  auto r = test::tessivo({"proxy", d + "matrix.ts", "mix", d + "matrix.mp4"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(test::sh("ffmpeg -nostdin -v error -y -f lavfi -i " + src + " -f rawvideo " + d +
                     "source.rgb"),
            0);
  for (int second : {0, 1}) {
    std::string rgb = d + "matrix" + std::to_string(second) + ".rgb";
    ASSERT_EQ(test::sh("ffmpeg -nostdin -v error -y -ss " + std::to_string(second) + " -t 1 -i " +
                       d + "matrix.mp4 -f rawvideo -pix_fmt rgb24 " + rgb),
              0);
    // About 4 per byte either way; the second half copied unconverted is 10.7.
    EXPECT_LT(rgbDistance(rgb, d + "source.rgb"), 6.0) << "second " << second;
  }
}
