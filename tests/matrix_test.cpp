// Every container and codec the tool is meant to read, through all three
// commands, against ffprobe and ffmpeg's own decode of the same file: the
// report's picture size is the decoded display size, the labels are clean,
// the WAV is as long as ffmpeg's decode and never later than it (exactly in
// place where the file records its priming), and the proxy has the fitted
// size and every frame of the source.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "util.h"

namespace {

using nlohmann::json;

struct Row {
  const char* name;        // also the fixture's file name
  std::string encode;      // ffmpeg output options; inputs come from the row
  int rate = 48000;        // of the noise encoded; 0: no sound
  std::string video = "";  // testsrc2 size, or none
  bool exact = false;      // the container records its priming: offset 0
  int channels = 1;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

const std::string v = "320x240";

// clang-format off
const std::vector<Row> rows = {
    {"mp4.mp4", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac", 48000, v, true},
    {"mov.mov", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a pcm_s16le", 48000, v, true},
    {"m4a.m4a", "-c:a aac", 44100, "", true},
    {"mkv.mkv", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a libvorbis", 44100, v, true},
    {"webm.webm", "-c:v libvpx -deadline realtime -c:a libopus", 48000, v, true},
    {"avi.avi", "-c:v mpeg4 -c:a libmp3lame", 44100, v},
    {"flv.flv", "-c:v flv -c:a libmp3lame", 44100, v},
    {"wmv.wmv", "-c:v wmv2 -c:a wmav2", 44100, v},
    {"asf.asf", "-c:v msmpeg4 -c:a wmav1", 44100, v},
    {"3gp.3gp", "-c:v h263 -c:a aac", 8000, "176x144", true},
    {"mpg.mpg", "-c:v mpeg1video -c:a mp2 -f mpeg", 44100, v},
    {"vob.vob", "-target pal-dvd", 48000, v},
    {"dv.dv", "-target pal-dv", 48000, v, true, 2},
    {"ts.ts", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a ac3", 48000, v},
    {"m2ts.m2ts", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac", 48000, v},
    {"mxf.mxf", "-c:v mpeg2video -pix_fmt yuv422p -b:v 10M -c:a pcm_s16le", 48000, "720x576", true},
    {"dnxhd.mxf", "-c:v dnxhd -pix_fmt yuv422p -b:v 36M -c:a pcm_s16le", 48000, "1920x1080", true},
    {"ogv.ogv", "-c:v libtheora -c:a libvorbis", 44100, v, true},
    {"nut.nut", "-c:v mpeg4 -c:a pcm_s16le", 48000, v, true},
    {"wav.wav", "-c:a pcm_s16le", 48000, "", true},
    {"w64.w64", "-c:a pcm_s24le", 48000, "", true},
    {"rf64.wav", "-c:a pcm_s16le -rf64 always", 48000, "", true},
    {"aiff.aiff", "-c:a pcm_s16be", 44100, "", true},
    {"caf.caf", "-c:a pcm_f32le", 48000, "", true},
    {"au.au", "-c:a pcm_mulaw", 8000, "", true},
    {"voc.voc", "-c:a pcm_u8", 8000, "", true},
    {"flac.flac", "-c:a flac", 96000, "", true},
    {"wv.wv", "-c:a wavpack", 48000, "", true},
    {"tta.tta", "-c:a tta", 48000, "", true},
    {"mp2.mp2", "-c:a mp2", 48000, ""},
    {"mp3.mp3", "-c:a libmp3lame", 44100, "", true},
    {"aac.aac", "-c:a aac", 48000, ""},
    {"ac3.ac3", "-c:a ac3", 48000, ""},
    {"eac3.eac3", "-c:a eac3", 48000, ""},
    {"opus.opus", "-c:a libopus", 48000, "", true},
    {"spx.spx", "-c:a libspeex", 16000, ""},
    {"gsm.gsm", "-c:a libgsm", 8000, "", true},
    {"adpcm.wav", "-c:a adpcm_ms", 48000, "", true},
};
// clang-format on

std::string noise(int rate) {
  return "anoisesrc=d=2:c=white:seed=7:a=0.3:r=" + std::to_string(rate);
}

std::string make(const Row& r) {
  std::string in;
  if (!r.video.empty()) in += "-f lavfi -i testsrc2=s=" + r.video + ":r=25:d=2 ";
  if (r.rate) in += "-f lavfi -i " + noise(r.rate) + " -ac " + std::to_string(r.channels) + " ";
  return test::fixture(r.name, in + r.encode);
}

// The size a decoder gives out, shown as displayed: ffprobe's width and
// height are the decoder's, its sample aspect ratio is applied to the width.
std::pair<int, int> displayed(const json& s) {
  double w = s["width"].get<int>(), h = s["height"].get<int>();
  std::string sar = s.value("sample_aspect_ratio", "1:1");
  int num = 0, den = 0;
  if (std::sscanf(sar.c_str(), "%d:%d", &num, &den) == 2 && num > 0 && den > 0) w = w * num / den;
  return {int(w), int(h)};
}

std::pair<int, int> fitted(int w, int h) {
  double s = std::min({960.0 / w, 540.0 / h, 1.0});
  return {int(w * s + 0.5) & ~1, int(h * s + 0.5) & ~1};
}

class Matrix : public ::testing::TestWithParam<Row> {};

TEST_P(Matrix, AllThreeCommands) {
  const Row& row = GetParam();
  std::string f = make(row);
  json theirs = test::ffprobe(f);

  auto p = test::tessivo({"probe", f});
  ASSERT_EQ(p.status, 0) << p.err;
  json ours = json::parse(p.out);
  for (auto& a : ours["audio"])
    for (unsigned char c : a["label"].get<std::string>()) EXPECT_GE(c, 0x20) << a["label"];
  json video = test::stream(theirs, "video");
  if (!row.video.empty()) {
    auto [w, h] = displayed(video);
    std::string size = std::to_string(w) + "x" + std::to_string(h);
    std::string desc = ours["video"]["desc"];
    EXPECT_TRUE(desc.ends_with(" " + size)) << desc << " against " << size;
  }

  std::optional<long> sourceAt;
  if (row.rate) {
    std::string out = test::dir() + "/" + row.name + ".wav";
    auto e = test::tessivo({"extract", f, "0", std::to_string(row.rate), out});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_TRUE(e.out.ends_with("p=1\n"));
    std::vector<float> got = test::left(test::wav24(out));
    std::vector<float> plain = test::decodeF32("-i " + test::quote(f) + " -map 0:a:0 -ac 1");
    std::vector<float> ref = test::decodeF32("-f lavfi -i " + noise(row.rate));
    // As long as ffmpeg's decode, give or take 50 ms of a differently cut end.
    EXPECT_NEAR(double(got.size()), double(plain.size()), row.rate * 0.05);
    auto ourAt = test::offset(got, ref), theirAt = test::offset(plain, ref);
    ASSERT_TRUE(ourAt && theirAt) << "no match against the encoded signal";
    EXPECT_LE(*ourAt, *theirAt) << "later than ffmpeg's decode";
    if (row.exact) {
      EXPECT_EQ(*ourAt, 0);
    }
    EXPECT_GE(test::covered(got.size(), *ourAt, ref.size()),
              test::covered(plain.size(), *theirAt, ref.size()));
    sourceAt = *ourAt;
  }

  if (!row.video.empty()) {
    std::string out = test::dir() + "/" + row.name + ".proxy.mp4";
    auto x = test::tessivo({"proxy", f, "mix", out});
    ASSERT_EQ(x.status, 0) << x.err;
    auto [w, h] = displayed(video);
    json pv = test::stream(test::ffprobe(out), "video");
    auto [fw, fh] = fitted(w, h);
    EXPECT_EQ(pv["width"], fw);
    EXPECT_EQ(pv["height"], fh);
    EXPECT_EQ(test::frames(out), test::frames(f));
    // The pictures themselves, frame by frame.
    EXPECT_GT(test::ssim(out, f), 0.9);
    if (sourceAt) {
      // The proxy's sound lies where the source's does.
      std::string back = out + ".wav";
      auto e = test::tessivo({"extract", out, "0", std::to_string(row.rate), back});
      ASSERT_EQ(e.status, 0) << e.err;
      auto at = test::offset(test::left(test::wav24(back)),
                             test::decodeF32("-f lavfi -i " + noise(row.rate)));
      EXPECT_EQ(at, sourceAt);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, Matrix, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& p) { return test::caseName(p.param.name); });

}  // namespace
