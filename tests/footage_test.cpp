// Proxies of camera and broadcast footage: HDR brought to SDR, interlaced
// pictures made whole, pictures of another shape boxed, a size found past
// the first key frame. Each fixture is made from a known SDR or progressive
// picture, which the proxy is compared with.
#include <gtest/gtest.h>

#include <cmath>

#include "util.h"

namespace {

std::string tag(const std::string& file, const std::string& entry) {
  std::string v = test::shOut("ffprobe -v error -select_streams v:0 -show_entries stream=" + entry +
                              " -of csv=p=0 " + test::quote(file) + " 2>/dev/null");
  while (!v.empty() && (v.back() == '\n' || v.back() == ',')) v.pop_back();
  return v;
}

using test::frames;

// SSIM of two videos of the same form frame by frame, whatever their time
// bases; b is brought to a's size by Lanczos first.
double ssimByFrame(const std::string& a, const std::string& b) {
  auto [w, h] = test::pictureSize(a);
  std::string norm = "settb=AVTB,setpts=N";
  std::string log =
      test::shOut("ffmpeg -nostdin -v info -i " + test::quote(a) + " -i " + test::quote(b) +
                  " -lavfi \"[0:v]" + norm + "[a];[1:v]scale=" + std::to_string(w) + ":" +
                  std::to_string(h) + ":flags=lanczos," + norm + "[b];[a][b]ssim\" -f null - 2>&1");
  size_t at = log.find("All:");
  return at == std::string::npos ? 0 : std::atof(log.c_str() + at + 4);
}

std::string proxy(const std::string& in, const std::string& name) {
  std::string out = test::dir() + "/" + name + ".proxy.mp4";
  auto r = test::tessivo({"proxy", in, "mix", out});
  EXPECT_EQ(r.status, 0) << name << ": " << r.err;
  return out;
}

// SDR white goes to HDR's reference white, 203 cd/m², as broadcast practice
// converts it.
std::string toHdr(const char* transfer) {
  return std::string("zscale=tin=709:min=709:pin=709:rin=limited:t=linear:npl=203,") +
         "format=gbrpf32le,zscale=p=2020:t=" + transfer +
         ":m=2020_ncl:r=limited:npl=203,format=yuv420p10le";
}

std::string x265(const char* transfer, const std::string& more = "") {
  return std::string(
             "-c:v libx265 -x265-params 'log-level=error:crf=14:colorprim=bt2020:transfer=") +
         transfer + ":colormatrix=bt2020nc" + more + "' -color_primaries bt2020 -color_trc " +
         transfer + " -colorspace bt2020nc";
}

const std::string sdr = "-f lavfi -i testsrc2=s=1280x720:r=25:d=1,format=yuv420p";

struct Hdr {
  const char* name;
  const char* transfer;
  std::string metadata;
};

void PrintTo(const Hdr& h, std::ostream* os) { *os << h.name; }

class HdrSources : public testing::TestWithParam<Hdr> {};

// A proxy of HDR against the SDR picture it was made from.
void looksLike(const std::string& out, const std::string& ref) {
  // Tagged as what it now is: ordinary SDR video.
  EXPECT_EQ(tag(out, "color_transfer"), "bt709");
  EXPECT_EQ(tag(out, "color_primaries"), "bt709");
  EXPECT_EQ(tag(out, "color_space"), "bt709");
  EXPECT_EQ(tag(out, "pix_fmt"), "yuv420p");
  // The build that kept the HDR tags on 8 bits scored 0.83-0.88 here.
  EXPECT_GE(ssimByFrame(out, ref), 0.955);
  auto ours = test::planeMeans(out, 960, 540), theirs = test::planeMeans(ref, 960, 540);
  ASSERT_EQ(ours.size(), 3u);
  ASSERT_EQ(theirs.size(), 3u);
  for (int p = 0; p < 3; p++) EXPECT_NEAR(ours[p], theirs[p], 4.0) << "plane " << p;
}

TEST_P(HdrSources, LookLikeTheSdrPictureTheyWereMadeFrom) {
  const Hdr& h = GetParam();
  std::string ref = test::fixture(
      "sdr.mkv", sdr + " -c:v ffv1 -colorspace bt709 -color_primaries bt709 -color_trc bt709");
  std::string in = test::fixture(h.name, "-i " + test::quote(ref) + " -vf " + toHdr(h.transfer) +
                                             " " + x265(h.transfer, h.metadata));
  looksLike(proxy(in, h.name), ref);
}

// PQ with BT.2020's constant-luminance matrix, which zimg does not take with
// that transfer. Made here as players read it: the PQ signal of the SDR
// picture's light in BT.2020, through the matrix of BT.2020's table 4,
// worked in BT.2020's own transfer; chroma the mean of four, at their centre.
TEST(HdrSources, ConstantLuminancePq) {
  std::string ref = test::fixture("sdr-cl.mkv", sdr +
                                                    " -t 0.4 -c:v ffv1 -colorspace bt709 "
                                                    "-color_primaries bt709 -color_trc bt709");
  std::string signal = test::dir() + "/cl-pq.raw";
  ASSERT_EQ(test::sh("ffmpeg -nostdin -v error -y -i " + test::quote(ref) +
                     " -vf zscale=tin=709:min=709:pin=709:rin=limited:t=linear:npl=203,"
                     "format=gbrpf32le,zscale=p=2020:t=smpte2084:npl=203,format=gbrpf32le "
                     "-f rawvideo " +
                     test::quote(signal)),
            0);
  const double alpha = 1.09929682680944, beta = 0.018053968510807;
  auto oetf = [&](double l) {
    return l < beta ? 4.5 * l : alpha * std::pow(l, 0.45) - (alpha - 1);
  };
  auto eotf = [&](double e) {
    return e < 4.5 * beta ? e / 4.5 : std::pow((e + alpha - 1) / alpha, 1 / 0.45);
  };
  const int w = 1280, h = 720;
  std::string rgb = test::slurp(signal), yuv;
  size_t plane = size_t(w) * h, frames = rgb.size() / (plane * 12);
  ASSERT_EQ(frames, 10u);
  std::vector<uint16_t> out(plane * 3 / 2);
  std::vector<double> cb(plane), cr(plane);
  for (size_t f = 0; f < frames; f++) {
    const float* g = reinterpret_cast<const float*>(rgb.data()) + f * plane * 3;
    const float *b = g + plane, *r = b + plane;
    for (size_t i = 0; i < plane; i++) {
      double y = oetf(0.2627 * eotf(r[i]) + 0.6780 * eotf(g[i]) + 0.0593 * eotf(b[i]));
      double db = b[i] - y, dr = r[i] - y;
      cb[i] = db / (db <= 0 ? 1.9404 : 1.5816);
      cr[i] = dr / (dr <= 0 ? 1.7184 : 0.9936);
      out[i] = uint16_t(std::lround(64 + 876 * y));
    }
    for (int y = 0; y < h / 2; y++)
      for (int x = 0; x < w / 2; x++) {
        size_t at = size_t(2 * y) * w + size_t(2 * x), q = size_t(y) * (w / 2) + size_t(x);
        double mb = (cb[at] + cb[at + 1] + cb[at + w] + cb[at + w + 1]) / 4;
        double mr = (cr[at] + cr[at + 1] + cr[at + w] + cr[at + w + 1]) / 4;
        out[plane + q] = uint16_t(std::lround(512 + 896 * mb));
        out[plane + plane / 4 + q] = uint16_t(std::lround(512 + 896 * mr));
      }
    yuv.append(reinterpret_cast<const char*>(out.data()), out.size() * 2);
  }
  std::string raw = test::dir() + "/cl.yuv";
  test::spit(raw, yuv);
  std::string in = test::fixture(
      "pq-cl.mp4", "-f rawvideo -pix_fmt yuv420p10le -s 1280x720 -r 25 -i " + test::quote(raw) +
                       " -c:v libx265 -x265-params "
                       "'log-level=error:crf=14:colorprim=bt2020:transfer=smpte2084:"
                       "colormatrix=bt2020c' -color_primaries bt2020 -color_trc smpte2084 "
                       "-colorspace bt2020c -color_range tv");
  ASSERT_EQ(tag(in, "color_space"), "bt2020c");
  looksLike(proxy(in, "pq-cl"), ref);
}

INSTANTIATE_TEST_SUITE_P(
    Footage, HdrSources,
    testing::Values(Hdr{"pq-metadata.mp4", "smpte2084",
                        ":master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,"
                        "16450)L(10000000,1):max-cll=1000,400"},
                    Hdr{"pq-bare.mp4", "smpte2084", ""}, Hdr{"hlg.mp4", "arib-std-b67", ""}),
    [](const testing::TestParamInfo<Hdr>& i) { return test::caseName(i.param.name, true); });

// Luma across the middle row, in 32 blocks.
std::vector<double> rowBlocks(const std::string& file, int w, int h) {
  std::string raw = test::shOut("ffmpeg -nostdin -v error -i " + test::quote(file) +
                                " -frames:v 1 -vf crop=" + std::to_string(w) +
                                ":2:0:" + std::to_string(h / 2) + ",format=yuv420p -f rawvideo -");
  std::vector<double> blocks(32, 0);
  if (raw.size() < size_t(w)) return {};
  int per = w / 32;
  for (int x = 0; x < per * 32; x++)
    blocks[size_t(x / per)] += static_cast<unsigned char>(raw[size_t(x)]);
  for (double& b : blocks) b /= per;
  return blocks;
}

// A PQ ramp from black to 4000 cd/m², the stream saying so: light brought
// down smoothly, never turned back, white reached without a flat run.
TEST(HdrTone, APqRampRollsOffToWhite) {
  std::string in =
      test::fixture("pq-ramp.mp4",
                    "-f lavfi -i color=c=black:s=1280x720:r=25:d=0.2,format=yuv420p10le,"
                    "geq=lum='64+(855-64)*X/W':cb=512:cr=512 " +
                        x265("smpte2084", ":max-cll=4000,400"));
  auto b = rowBlocks(proxy(in, "pq-ramp"), 960, 540);
  ASSERT_EQ(b.size(), 32u);
  for (size_t i = 1; i < b.size(); i++) EXPECT_GE(b[i], b[i - 1] - 0.5) << "block " << i;
  EXPECT_GE(b.back(), 225);
  EXPECT_LE(b.back(), 236);
  // The top quarter of the ramp (about 1200 to 4000 cd/m²) still rises.
  EXPECT_GT(b.back(), b[24] + 1.5);
}

// A bright orange, well above reference white in PQ: brought down as a
// whole, it keeps its hue; a clip of each channel alone turns it yellow.
TEST(HdrTone, ABrightColourKeepsItsHue) {
  std::string ref =
      test::fixture("orange.mkv",
                    "-f lavfi -i color=c=0xF07820:s=640x360:r=25:d=0.2,format=yuv420p -c:v ffv1 "
                    "-colorspace bt709 -color_primaries bt709 -color_trc bt709");
  // SDR white at 800 cd/m²: four times reference white.
  std::string vf = toHdr("smpte2084");
  vf.replace(vf.rfind("npl=203"), 7, "npl=800");
  std::string in = test::fixture("orange-pq.mp4", "-i " + test::quote(ref) + " -vf " + vf + " " +
                                                      x265("smpte2084", ":max-cll=1000,400"));
  auto hue = [](const std::vector<double>& m) { return std::atan2(m[2] - 128, m[1] - 128); };
  auto ours = test::planeMeans(proxy(in, "orange"), 640, 360),
       theirs = test::planeMeans(ref, 640, 360);
  ASSERT_EQ(ours.size(), 3u);
  ASSERT_EQ(theirs.size(), 3u);
  EXPECT_NEAR(hue(ours), hue(theirs), 3 * M_PI / 180);
  EXPECT_GT(ours[0], theirs[0] - 10);  // still bright
}

struct Interlaced {
  const char* name;
  std::string size;  // of the progressive original
  const char* scan;  // the field shown first
  std::string encode;
  double line;  // SSIM against the original; deinterlaced or not
};

void PrintTo(const Interlaced& i, std::ostream* os) { *os << i.name; }

class InterlacedSources : public testing::TestWithParam<Interlaced> {};

// A moving, detailed picture at 50 pictures a second, woven into 10 frames
// of two fields each: each proxy frame must show the moment of its first
// field, whole.
TEST_P(InterlacedSources, ShowEachFrameAtItsFirstField) {
  const Interlaced& s = GetParam();
  std::string motion =
      "-f lavfi -i mandelbrot=s=" + s.size + ":r=50,scroll=h=0.004:v=0.002,format=yuv420p -t 0.4";
  std::string in = test::fixture(
      s.name, motion + " -vf interlace=scan=" + s.scan + ":lowpass=off " + s.encode + " -r 25");
  std::string out = proxy(in, s.name);
  auto [w, h] = test::pictureSize(out);
  std::string ref = test::fixture(std::string(s.name) + ".ref.mkv",
                                  motion + " -vf framestep=2,scale=" + std::to_string(w) + ":" +
                                      std::to_string(h) + ":flags=lanczos -c:v ffv1");
  EXPECT_EQ(frames(out), 10);
  EXPECT_NEAR(std::atof(tag(out, "duration").c_str()), 0.4, 0.02);
  EXPECT_GE(ssimByFrame(out, ref), s.line);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Footage, InterlacedSources, testing::Values(
    // Without deinterlacing these score 0.953, 0.952, 0.932.
    Interlaced{"h264-mbaff.ts", "1920x1080", "tff", "-c:v libx264 -preset veryfast -crf 16 -flags +ildct+ilme -x264-params tff=1", 0.975},
    Interlaced{"mpeg2-tff.ts", "1920x1080", "tff", "-c:v mpeg2video -b:v 20M -maxrate 25M -bufsize 10M -flags +ildct+ilme -top 1", 0.975},
    Interlaced{"dv-bff.dv", "720x576", "bff", "-c:v dvvideo -pix_fmt yuv420p -aspect 4:3", 0.955}),
    [](const testing::TestParamInfo<Interlaced>& i) { return test::caseName(i.param.name, true); });
// clang-format on

// Progressive frames in a stream whose container says it is interlaced are
// left as they are: deinterlacing them would halve their detail.
TEST(InterlacedSources, FramesMarkedProgressiveAreLeftAlone) {
  std::string motion = "-f lavfi -i mandelbrot=s=1920x1080:r=25,format=yuv420p -t 0.4";
  std::string in =
      test::fixture("progressive-tt.mkv", motion + " -c:v mpeg2video -b:v 20M -field_order tt");
  ASSERT_EQ(tag(in, "field_order"), "tt");
  std::string out = proxy(in, "progressive-tt");
  std::string ref = test::fixture("progressive-tt.ref.mkv",
                                  motion + " -vf scale=960:540:flags=lanczos -c:v ffv1");
  EXPECT_EQ(frames(out), 10);
  EXPECT_GE(ssimByFrame(out, ref), 0.98);
}

// A broadcast going from 16:9 to 4:3: the 4:3 pictures get bars at the
// sides, never a stretch.
TEST(Shapes, APictureOfAnotherShapeIsBoxed) {
  std::string wide = test::fixture("wide.ts",
                                   "-f lavfi -i color=c=white:s=720x576:r=25:d=1 "
                                   "-c:v mpeg2video -aspect 16:9 -q:v 2");
  std::string narrow = test::fixture("narrow.ts",
                                     "-f lavfi -i color=c=white:s=720x576:r=25:d=1 "
                                     "-c:v mpeg2video -aspect 4:3 -q:v 2");
  std::string list = test::dir() + "/shapes.txt";
  test::spit(list, "file '" + wide + "'\nfile '" + narrow + "'\n");
  std::string in =
      test::fixture("shapes.ts", "-f concat -safe 0 -i " + test::quote(list) + " -c copy");
  std::string out = proxy(in, "shapes");
  ASSERT_EQ(test::pictureSize(out), std::make_pair(960, 540));
  auto column = [&](double at, int x) {
    std::string raw = test::shOut(
        "ffmpeg -nostdin -v error -ss " + std::to_string(at) + " -i " + test::quote(out) +
        " -frames:v 1 -vf crop=8:8:" + std::to_string(x) + ":266 -f rawvideo -pix_fmt gray -");
    double sum = 0;
    for (char c : raw) sum += static_cast<unsigned char>(c);
    return raw.empty() ? -1 : sum / double(raw.size());
  };
  // 16:9 fills the picture; 4:3 is 720 wide in the middle, black at the sides.
  EXPECT_GT(column(0.5, 40), 200);
  EXPECT_LT(column(1.5, 40), 20);
  EXPECT_GT(column(1.5, 140), 200);
  EXPECT_LT(column(1.5, 900), 20);
}

// A capture that starts 7.8 s before its first key frame: the size is read
// from the first picture, and the proxy keeps every picture from there.
TEST(LateKeyFrame, SizeFromTheFirstPicture) {
  std::string full =
      test::fixture("keyframe8.ts",
                    "-f lavfi -i testsrc2=s=640x360:r=25:d=16 -f lavfi -i sine=d=16 -c:v libx264 "
                    "-preset veryfast -x264-params keyint=400:min-keyint=400:scenecut=0 "
                    "-force_key_frames 0,8 -c:a mp2");
  std::string in = test::dir() + "/cut.ts";
  std::string bytes = test::slurp(full);
  size_t skip = bytes.size() / 188 / 40 * 188;  // a fortieth: 0.2 s in
  test::spit(in, bytes.substr(skip));
  auto r = test::tessivo({"probe", in});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"desc\":\"avc1 640x360\""), std::string::npos) << r.out;
  std::string out = proxy(in, "cut");
  EXPECT_EQ(test::pictureSize(out), std::make_pair(640, 360));
  EXPECT_EQ(frames(out), frames(in));
  // Each picture the one ffmpeg decodes at its place.
  EXPECT_GT(test::worstSsim(out, in), 0.95);
}

}  // namespace
