// The proxy's video made in stretches side by side: where the track is cut,
// how the decode times meet at a cut, how many stretches are made at once,
// and proxies of sources that are cut, frame by frame against the source
// and byte for byte across the number of cores.
#include "media/picture/stretches.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <thread>

#include "util.h"

namespace {

using media::ff::Crew;
using media::ff::crew;
using media::ff::cutsAt;
using media::ff::cuttable;
using media::ff::followingDts;

TEST(Stretches, CutAtKeyFramesFarEnoughApart) {
  struct Case {
    std::vector<int64_t> keys;
    int64_t least;
    std::vector<size_t> cuts;
  };
  const Case cases[] = {
      {{0, 25, 50, 75, 100, 125}, 50, {2, 4}},
      // Far apart: every key frame.
      {{0, 300, 600}, 50, {1, 2}},
      // Close at the end: the last stretch is short, not merged.
      {{0, 50, 60}, 50, {1}},
      {{0, 10, 20}, 50, {}},
      {{0}, 50, {}},
      {{}, 50, {}},
      // Times that do not rise: not cut at all.
      {{0, 100, 100, 200}, 50, {}},
      {{0, 100, 50, 200}, 50, {}},
  };
  for (const Case& c : cases) {
    std::ostringstream name;
    for (int64_t k : c.keys) name << k << ' ';
    EXPECT_EQ(cutsAt(c.keys, c.least), c.cuts) << name.str();
  }
}

TEST(Stretches, DecodeTimesGoOnAcrossACut) {
  struct Case {
    int64_t dts, pts;
    std::optional<int64_t> last, written;
  };
  const Case cases[] = {
      {-1024, 0, std::nullopt, -1024},  // the first packet keeps its own
      {5000, 6000, 4000, 5000},         // after the last one: its own
      {3000, 6000, 4000, 4001},         // the encoders' clocks overlap
      {4000, 6000, 4000, 4001},
      {4000, 4000, 4000, std::nullopt},  // it would be decoded after it shows
  };
  for (const Case& c : cases)
    EXPECT_EQ(followingDts(c.dts, c.pts, c.last), c.written) << c.dts << ' ' << c.pts;
}

// One worker a core up to 1080p, fewer on more threads for larger pictures,
// two at least, never more than the stretches, and the pictures they hold
// within the memory for them.
TEST(Stretches, CrewFollowsTheCoresThePicturesAndTheMemory) {
  const double hd = 1920 * 1080 * 1.5, uhd = 3840 * 2160 * 1.5, uhd10 = 2 * uhd;
  struct Case {
    size_t stretches;
    int cores;
    double bytes, index;
    size_t workers;
    int threads;
  };
  const Case cases[] = {
      {1, 15, hd, 0, 1, 15},
      {8, 15, hd, 0, 8, 1},
      {72, 15, hd, 0, 9, 1},
      {72, 8, hd, 0, 8, 1},
      {72, 2, hd, 0, 2, 1},
      {72, 1, hd, 0, 2, 1},
      // Three hours of 1080p and its sound in MPEG-4: each opening holds its
      // sample table.
      {5400, 15, hd, 53e6, 5, 1},
      {5, 15, uhd, 0, 3, 4},
      {5, 8, uhd, 0, 2, 4},
      {5, 2, uhd, 0, 2, 2},
      {3, 15, 640 * 360 * 1.5, 0, 3, 1},
  };
  for (const Case& c : cases) {
    Crew got = crew(c.stretches, c.cores, c.bytes, c.index);
    EXPECT_EQ(got.workers, c.workers) << c.stretches << " on " << c.cores << ", " << c.bytes;
    EXPECT_EQ(got.cores, c.threads) << c.stretches << " on " << c.cores << ", " << c.bytes;
  }
  EXPECT_TRUE(cuttable(hd));
  EXPECT_TRUE(cuttable(uhd));
  EXPECT_FALSE(cuttable(uhd10));
}

struct Source {
  const char* name;
  const char* args;
  // Where the proxy's stretches begin after the first, in seconds: a key
  // frame of the proxy at each.
  std::vector<double> cuts;
  // The worst SSIM of a picture against the source's: testsrc2 moves every
  // frame, so that one shown in place of its neighbour scores about 0.92.
  // None where the picture is not the source's (HDR made SDR, whose
  // likeness the footage tests check).
  std::optional<double> likeness = 0.95;
};

std::ostream& operator<<(std::ostream& os, const Source& s) { return os << s.name; }

class Cut : public testing::TestWithParam<Source> {};

// The times of a file's pictures, in seconds from its first, in order of
// showing; with keys, its key frames' only.
std::vector<double> times(const std::string& file, bool keys = false) {
  std::string out = test::shOut(
      "ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time" +
      std::string(keys ? ",key_frame" : "") + " -of csv=p=0 " + test::quote(file));
  std::vector<double> t;
  std::istringstream lines(out);
  // ffprobe writes the key frame flag first.
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (keys && line.substr(0, 2) != "1,") continue;
    t.push_back(std::stod(keys ? line.substr(2) : line));
  }
  std::sort(t.begin(), t.end());
  return t;
}

// Every picture of the source once, at its time, and no other; a key frame
// where each stretch begins; the pictures themselves; the same file on one
// core as on all of them, and with the heap filled otherwise.
TEST_P(Cut, EveryPictureOnceAtItsTimeAndTheSameFileOnEveryCore) {
  const Source& s = GetParam();
  std::string in = test::fixture(s.name, s.args);
  std::string out = test::dir() + "/cut-" + s.name + ".mp4";
  auto r = test::tessivo({"proxy", in, "mix", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("p=1\n"), std::string::npos);

  std::vector<double> source = times(in), proxy = times(out);
  ASSERT_EQ(proxy.size(), source.size());
  for (size_t i = 0; i < source.size(); i++)
    ASSERT_NEAR(proxy[i] - proxy[0], source[i] - source[0], 1e-4) << "picture " << i;
  // The track ends where the source's last picture does, with its own
  // duration.
  auto end = [](const std::string& file) {
    std::istringstream lines(test::shOut(
        "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,duration_time "
        "-of csv=p=0 " + test::quote(file)));
    double most = 0;
    for (std::string line; std::getline(lines, line);)
      if (auto comma = line.find(','); comma != std::string::npos && line.find("N/A") == std::string::npos)
        most = std::max(most, std::stod(line) + std::stod(line.substr(comma + 1)));
    return most;
  };
  auto duration = test::shOut("ffprobe -v error -select_streams v:0 -show_entries "
                              "stream=duration -of csv=p=0 " + test::quote(out));
  EXPECT_NEAR(std::stod(duration), end(in) - source[0], 1e-3);
  std::vector<double> keys = times(out, true);
  for (double cut : s.cuts) {
    bool found = std::any_of(keys.begin(), keys.end(),
                             [&](double k) { return std::abs(k - keys[0] - cut) < 1e-3; });
    EXPECT_TRUE(found) << "no key frame at " << cut << " s";
  }
  if (s.likeness) {
    EXPECT_GT(test::worstSsim(out, in), *s.likeness);
  }

  test::Program one{TESSIVO_BIN, {}, true};
  std::string single = test::dir() + "/cut-one-" + s.name + ".mp4";
  ASSERT_EQ(test::launch(one, {"proxy", in, "mix", single}).status, 0);
  EXPECT_TRUE(test::slurp(single) == test::slurp(out)) << "one core";
  test::Program filled{TESSIVO_BIN, {"MALLOC_PERTURB_=165"}};
  ASSERT_EQ(test::launch(filled, {"proxy", in, "mix", single}).status, 0);
  EXPECT_TRUE(test::slurp(single) == test::slurp(out)) << "heap filled";
}

const Source sources[] = {
    // B-frames that refer across a key frame that is not an IDR picture.
    {"cut-open-gop.mp4",
     "-f lavfi -i testsrc2=s=320x240:r=25:d=8 -f lavfi -i sine=d=8 -c:v libx264 -bf 3 -g 37 "
     "-x264-params open-gop=1:scenecut=0 -c:a aac",
     {2.96, 5.92}},
    {"cut-closed-gop.mp4",
     "-f lavfi -i testsrc2=s=320x240:r=30:d=7 -c:v libx264 -bf 3 -g 30 -x264-params scenecut=0",
     {2, 4, 6}},
    // Clean random access pictures, and leading pictures that refer before them.
    {"cut-hevc.mp4",
     "-f lavfi -i testsrc2=s=320x240:r=25:d=6 -c:v libx265 -preset ultrafast -tag:v hvc1 "
     "-x265-params log-level=none:keyint=25:min-keyint=25:scenecut=0",
     {2, 4}},
    {"cut-interlaced.mov",
     "-f lavfi -i testsrc2=s=720x576:r=25:d=6 -vf tinterlace=interleave_top,fieldorder=tff "
     "-c:v mpeg2video -flags +ildct+ilme -top 1 -g 25 -b:v 6M",
     {2.0833, 4.1667},
     // Made whole from its fields, against the source as it is: 0.944 made
     // whole in one go.
     0.93},
    // A phone held upright; HDR; a clip whose pictures come irregularly.
    {"cut-rotated.mp4",
     "-f lavfi -i testsrc2=s=480x270:r=30:d=5 -f lavfi -i sine=d=5 -c:v libx264 -g 30 "
     "-metadata:s:v:0 rotate=90 -c:a aac",
     {2, 4}},
    {"cut-pq.mp4",
     "-f lavfi -i testsrc2=s=640x360:r=25:d=5 -c:v libx265 -preset ultrafast -tag:v hvc1 "
     "-pix_fmt yuv420p10le -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc "
     "-x265-params log-level=none:keyint=25:min-keyint=25:scenecut=0",
     {2, 4},
     std::nullopt},
    {"cut-vfr.mp4",
     "-f lavfi -i testsrc2=s=320x240:r=30:d=6 -vf select='not(eq(mod(n\\,7)\\,3))' "
     "-fps_mode vfr -c:v libx264 -g 20 -x264-params scenecut=0",
     {2.3333, 4.6667}},
    // Pictures far apart at the end: the last stretch's encoder delays its
    // decode times by more than the first's.
    {"cut-vfr-slow-end.mp4",
     "-f lavfi -i testsrc2=s=320x240:r=30:d=8 "
     "-vf setpts='if(lt(N\\,120)\\,N/30\\,4+(N-120)/7+0.013*mod(N\\,3))/TB' "
     "-fps_mode vfr -c:v libx264 -g 40 -x264-params scenecut=0",
     {}},
    // Key frames far apart: long stretches. Every picture a key frame.
    {"cut-far-keys.mp4",
     "-f lavfi -i testsrc2=s=320x240:r=25:d=12 -c:v libx264 -g 125 -x264-params scenecut=0",
     {5, 10}},
    {"cut-mjpeg.mov", "-f lavfi -i testsrc2=s=320x240:r=25:d=5 -c:v mjpeg -q:v 4", {1.88, 3.76}},
    // The video starts after the sound: its times counted from the file's start.
    {"cut-late-video.mp4",
     "-f lavfi -i sine=d=6 -itsoffset 0.5 -f lavfi -i testsrc2=s=320x240:r=25:d=5 -map 0 -map 1 "
     "-c:a aac -c:v libx264 -g 25 -x264-params scenecut=0",
     {2, 4}},
    // Not cut: too short, and a container that does not seek to each key frame.
    {"cut-short.mp4", "-f lavfi -i testsrc2=s=320x240:r=25:d=1.5 -c:v libx264 -g 10", {}},
    {"cut-not.mkv", "-f lavfi -i testsrc2=s=320x240:r=25:d=5 -c:v libx264 -g 25", {}},
};

INSTANTIATE_TEST_SUITE_P(Sources, Cut, testing::ValuesIn(sources),
                         [](const auto& p) { return test::caseName(p.param.name, true); });

}  // namespace

namespace {

// A damaged H.264 file made in stretches: where a decoder conceals the
// damage on several threads, its pictures differ from run to run; each
// stretch decodes on one, and the proxy is the same file on every run, on
// one core as on all, however loaded the machine (four runs at once).
TEST(CutCommand, DamagedPicturesAreTheSameOnEveryRun) {
  std::string f = test::fixture("cut-damaged.mp4",
                                "-f lavfi -i testsrc2=s=640x360:r=25:d=8 -c:v libx264 "
                                "-preset ultrafast -g 25 -bf 2");
  std::string bytes = test::slurp(f);
  // Past the index at the end of the file's first part: in the pictures of
  // the second and third stretches.
  for (size_t at = bytes.size() * 3 / 8; at < bytes.size() * 5 / 8; at += 997) bytes[at] ^= 0x5A;
  std::string broken = test::dir() + "/cut-damaged-broken.mp4";
  test::spit(broken, bytes);
  std::string first = test::dir() + "/cut-damaged-0.mp4";
  auto r = test::tessivo({"proxy", broken, "mix", first});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::frames(first), test::frames(broken));
  std::vector<std::thread> runs;
  std::vector<int> status(4, -1);
  for (int i = 1; i <= 4; i++)
    runs.emplace_back([&, i] {
      test::Program p{TESSIVO_BIN, {}, i == 4};
      status[size_t(i - 1)] = test::launch(p, {"proxy", broken, "mix",
                                               test::dir() + "/cut-damaged-" +
                                                   std::to_string(i) + ".mp4"})
                                  .status;
    });
  for (auto& t : runs) t.join();
  std::string want = test::slurp(first);
  for (int i = 1; i <= 4; i++) {
    EXPECT_EQ(status[size_t(i - 1)], 0) << i;
    EXPECT_TRUE(test::slurp(test::dir() + "/cut-damaged-" + std::to_string(i) + ".mp4") == want)
        << "run " << i << (i == 4 ? " (one core)" : "");
  }
}

}  // namespace

namespace {

// An index that calls a picture a key frame that is none (MPEG-4's sync
// samples are what the muxer wrote): a stretch that started there would
// lose the pictures up to the next key frame. The codec's own headers are
// asked, and the track is cut only where they agree.
TEST(CutCommand, AKeyFrameTheIndexMakesUp) {
  std::string f = test::fixture(
      "cut-lying.mp4",
      "-f lavfi -i testsrc2=s=320x240:r=25:d=8 -c:v libx265 -preset ultrafast -tag:v hvc1 "
      "-x265-params log-level=none:keyint=50:min-keyint=50:scenecut=0:bframes=4");
  std::string bytes = test::slurp(f);
  size_t stss = bytes.find("stss");
  ASSERT_NE(stss, std::string::npos);
  // The second entry (the key frame at 2 s) names a picture 29 samples on,
  // one that refers to others.
  size_t second = stss + 12 + 4;
  ASSERT_LT(uint8_t(bytes[second + 3]), 200);
  bytes[second + 3] = char(uint8_t(bytes[second + 3]) + 29);
  std::string lying = test::dir() + "/cut-lying-index.mp4";
  test::spit(lying, bytes);
  std::string out = test::dir() + "/cut-lying.mp4.mp4";
  auto r = test::tessivo({"proxy", lying, "mix", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(times(out).size(), times(f).size());
  EXPECT_GT(test::worstSsim(out, f), 0.95);
}

}  // namespace
