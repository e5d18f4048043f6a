// The FFmpeg linked into tessivo reads what Debian's FFmpeg reads: every
// codec Debian's libavcodec can decode and every demuxer of Debian's
// libavformat, but those named below with the reason they are left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "media/media.h"
#include "util.h"

namespace {

// Names from a listing of Debian's ffmpeg: the column after the flags, or
// for decoders the codec they name in "(codec x)".
std::set<std::string> listed(const std::string& what, bool codecs) {
  std::istringstream in(test::shOut("ffmpeg -hide_banner -" + what + " 2>/dev/null"));
  std::set<std::string> out;
  std::string line;
  bool body = false;
  while (std::getline(in, line)) {
    if (line.starts_with(" --") || line.starts_with(" ------")) {
      body = true;
      continue;
    }
    if (!body || line.size() < 4) continue;
    std::istringstream words(line);
    std::string flags, name;
    words >> flags >> name;
    if (codecs) {
      if (flags[0] == 'S') continue;  // subtitles are no track of ours
      size_t at = line.find("(codec ");
      if (at != std::string::npos) name = line.substr(at + 7, line.find(')', at) - at - 7);
    }
    out.insert(name);
  }
  return out;
}

// clang-format off
const std::map<std::string, std::string> codecsLeftOut = {
    {"jpegxl", "image-only codec, from libjxl"},
    {"svg", "image-only codec, from librsvg"},
};

const std::map<std::string, std::string> containersLeftOut = {
    {"alsa", "capture device, not a file"},
    {"fbdev", "capture device, not a file"},
    {"iec61883", "capture device, not a file"},
    {"jack", "capture device, not a file"},
    {"kmsgrab", "capture device, not a file"},
    {"lavfi", "filter graph input, not a file"},
    {"libcdio", "audio CD drive, not a file"},
    {"libdc1394", "capture device, not a file"},
    {"openal", "capture device, not a file"},
    {"oss", "capture device, not a file"},
    {"pulse", "capture device, not a file"},
    {"video4linux2,v4l2", "capture device, not a file"},
    {"x11grab", "capture device, not a file"},
    {"rtp", "network protocol"},
    {"rtsp", "network protocol"},
    {"sap", "network protocol"},
    {"sdp", "network session description"},
    {"dash", "streaming manifest of network segments; needs libxml2"},
    {"imf", "package of other files named in XML; needs libxml2"},
};
// clang-format on

void expectAll(const std::set<std::string>& debian, const std::vector<std::string>& linked,
               const std::map<std::string, std::string>& leftOut, const char* what) {
  ASSERT_GT(debian.size(), 100u) << "no listing of Debian's ffmpeg";
  std::set<std::string> have(linked.begin(), linked.end());
  for (const auto& name : debian)
    if (!have.count(name) && !leftOut.count(name)) ADD_FAILURE() << what << " missing: " << name;
  // What is named as left out must still be something Debian's FFmpeg has.
  for (const auto& [name, reason] : leftOut)
    EXPECT_TRUE(debian.count(name)) << what << " listed as left out but unknown: " << name;
}

TEST(Parity, DecodesEveryCodecDebianDecodes) {
  expectAll(listed("decoders", true), media::decodableCodecs(), codecsLeftOut, "decoder");
}

TEST(Parity, ReadsEveryContainerDebianReads) {
  expectAll(listed("demuxers", false), media::containers(), containersLeftOut, "demuxer");
}

// The outside libraries the lean build links in decode what Debian's ffmpeg,
// on its own shared ones, decodes: a tracker module (libopenmpt), a chip tune
// (libgme), Codec 2 speech and AV1 pictures (dav1d). ffmpeg cannot write the
// first two, so they are written here.
void put16be(std::string& s, unsigned v) { s += char(v >> 8), s += char(v & 0xff); }
void put32le(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = char(v >> 8 * i & 0xff);
}

// A ProTracker module: a looping sawtooth played at eight pitches over one
// pattern at speed 2 (2.56 s).
std::string trackerModule() {
  std::string m = "tessivo test";
  m.resize(20);
  const unsigned words = 16;
  for (int i = 0; i < 31; i++) {
    std::string name = i == 0 ? "saw" : "";
    name.resize(22);
    m += name;
    put16be(m, i == 0 ? words : 0);
    m += char(0), m += char(i == 0 ? 64 : 0);
    put16be(m, 0);
    put16be(m, i == 0 ? words : 1);
  }
  m += char(1), m += char(127);
  m += std::string(128, '\0');
  m += "M.K.";
  std::string pattern(64 * 4 * 4, '\0');
  const unsigned periods[] = {428, 381, 339, 320, 285, 254, 226, 214};
  for (int n = 0; n < 8; n++) {
    size_t at = size_t(n * 8 * 4 + n % 4) * 4;
    pattern[at] = char(periods[n] >> 8);
    pattern[at + 1] = char(periods[n] & 0xff);
    pattern[at + 2] = char(n == 0 ? 0x1f : 0x10);  // sample 1; speed 2 on the first row
    pattern[at + 3] = char(n == 0 ? 2 : 0);
  }
  m += pattern;
  for (unsigned i = 0; i < words * 2; i++) m += char(i * 8 - 128);
  return m;
}

// A VGM file for the SN76489 sound chip: three tones of a second each.
std::string chipTune() {
  std::string c;
  for (unsigned n : {254u, 226u, 190u}) {
    c += {'\x50', char(0x80 | (n & 0xf)), '\x50', char(n >> 4), '\x50', '\x90'};
    c += {'\x61', char(44100 & 0xff), char(44100 >> 8)};
  }
  c += '\x66';
  std::string v(0x40, '\0');
  v.replace(0, 4, "Vgm ");
  put32le(v, 0x04, uint32_t(v.size() + c.size() - 4));
  put32le(v, 0x08, 0x150);
  put32le(v, 0x0c, 3579545);
  put32le(v, 0x18, 3 * 44100);
  put32le(v, 0x24, 60);
  v[0x28] = 9, v[0x2a] = 16;
  put32le(v, 0x34, 0x40 - 0x34);
  return v + c;
}

struct Outside {
  const char* name;
  std::string (*make)();
  int rate;
  int channels;
  bool exact;  // Codec 2's decoder takes its noise from one generator for the process
};

std::string codec2Speech() {
  return test::fixture("speech.c2",
                       "-f lavfi -i sine=f=440:d=2:sample_rate=8000 -c:a libcodec2 -mode 3200 -f codec2");
}

std::string written(const char* name, std::string (*bytes)()) {
  std::string path = test::dir() + "/" + name;
  test::spit(path, bytes());
  return path;
}

class OutsideLibraries : public ::testing::TestWithParam<Outside> {};

TEST_P(OutsideLibraries, DecodeAsDebiansFFmpeg) {
  const Outside& o = GetParam();
  std::string f = o.make();
  std::string out = test::dir() + "/" + o.name + ".wav";
  auto e = test::tessivo({"extract", f, "0", std::to_string(o.rate), out});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_TRUE(e.out.ends_with("p=1\n"));
  std::vector<float> got = test::left(test::wav24(out));
  std::vector<float> all = test::decodeF32("-i " + test::quote(f));
  std::vector<float> ref(all.size() / o.channels);
  for (size_t i = 0; i < ref.size(); i++)  // the WAV holds full scale at most
    ref[i] = std::clamp(all[i * o.channels], -1.0f, 1.0f - 0x1p-23f);
  ASSERT_GT(ref.size(), size_t(o.rate));
  ASSERT_EQ(got.size(), ref.size());
  if (o.exact) {
    for (size_t i = 0; i < ref.size(); i++)
      ASSERT_NEAR(got[i], ref[i], 0x1p-22) << "sample " << i;
    return;
  }
  // The same sound in every 20 ms, give or take 1.5 dB.
  size_t w = size_t(o.rate) / 50;
  for (size_t at = w; at + w <= ref.size(); at += w) {
    double a = 0, b = 0;
    for (size_t i = at; i < at + w; i++) a += double(got[i]) * got[i], b += double(ref[i]) * ref[i];
    ASSERT_NEAR(10 * std::log10(a / b), 0, 1.5) << "at " << at;
  }
}

const Outside outside[] = {
    {"module", [] { return written("tune.mod", trackerModule); }, 48000, 2, true},
    {"chip", [] { return written("tune.vgm", chipTune); }, 44100, 2, true},
    {"codec2", codec2Speech, 8000, 1, false},
};
INSTANTIATE_TEST_SUITE_P(Parity, OutsideLibraries, ::testing::ValuesIn(outside),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Parity, AV1PicturesDecode) {
  std::string f = test::fixture(
      "av1.webm", "-f lavfi -i testsrc2=s=128x72:d=0.5:r=10 -c:v libaom-av1 -cpu-used 8 -crf 30");
  auto p = test::tessivo({"probe", f});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(nlohmann::json::parse(p.out)["video"]["desc"], "av01 128x72");
  std::string out = test::dir() + "/av1.mp4";
  auto x = test::tessivo({"proxy", f, "mix", out});
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(test::frames(out), 5);
  EXPECT_GT(test::ssim(out, f), 0.95);
}

}  // namespace
