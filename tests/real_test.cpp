// Shapes met in real videos that Debian packages ship, each made here with
// its fault in it: a Theora picture with a left offset, an MPEG-4 sample
// description that keeps the coded height, a first picture that is not on a
// millisecond. Then the real files themselves, where their packages are
// installed.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "util.h"

namespace {

namespace fs = std::filesystem;

// Ogg's page checksum: CRC-32 with the polynomial 0x04c11db7, no reflection,
// over the page with its checksum field zeroed.
uint32_t oggCrc(const std::string& page) {
  uint32_t crc = 0;
  for (unsigned char c : page) {
    crc ^= uint32_t(c) << 24;
    for (int b = 0; b < 8; b++) crc = crc & 0x80000000u ? crc << 1 ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

// A Theora stream stored 224 wide and shown 214 wide from column 5: the
// encoder writes its picture at column 0, so its identification header (the
// first page) is given an offset, and the page its checksum again.
std::string theoraWithOffset() {
  std::string path = test::fixture("offset-src.ogv",
                                   "-f lavfi -i testsrc2=s=214x160:r=25:d=1 -c:v libtheora -q:v 7");
  std::string bytes = test::slurp(path);
  size_t segments = uint8_t(bytes[26]), header = 27 + segments, length = 0;
  for (size_t i = 0; i < segments; i++) length += uint8_t(bytes[27 + i]);
  EXPECT_EQ(bytes.substr(header + 1, 6), "theora");
  bytes[header + 20] = 5;  // PICX
  std::string page = bytes.substr(0, header + length);
  for (int i = 22; i < 26; i++) page[size_t(i)] = 0;
  uint32_t crc = oggCrc(page);
  for (int i = 0; i < 4; i++) bytes[size_t(22 + i)] = char(crc >> (8 * i));
  std::string out = test::dir() + "/offset.ogv";
  test::spit(out, bytes);
  return out;
}

// The mean luma of each of the first columns of a file's first picture,
// decoded by ffmpeg, cropping where the stream says however unaligned.
std::vector<double> leftColumns(const std::string& file, int columns) {
  auto [w, h] = test::pictureSize(file);
  std::string raw = test::shOut("ffmpeg -nostdin -v error -flags unaligned -i " +
                                test::quote(file) + " -frames:v 1 -vf format=gray -f rawvideo -");
  std::vector<double> out(size_t(columns), 0);
  if (raw.size() < size_t(w) * size_t(h)) return {};
  for (int y = 0; y < h; y++)
    for (int x = 0; x < columns; x++) out[size_t(x)] += uint8_t(raw[size_t(y) * w + x]) / double(h);
  return out;
}

TEST(RealShapes, TheoraWithALeftOffset) {
  std::string in = theoraWithOffset();
  auto p = test::tessivo({"probe", in});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(nlohmann::json::parse(p.out)["video"]["desc"], "theo 214x160");
  std::string out = test::dir() + "/offset.mp4";
  auto x = test::tessivo({"proxy", in, "mix", out});
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(test::pictureSize(out), std::make_pair(214, 160));
  // The left columns are the picture's, not black padding.
  auto ours = leftColumns(out, 6), theirs = leftColumns(in, 6);
  ASSERT_EQ(ours.size(), theirs.size());
  for (size_t i = 0; i < ours.size(); i++) EXPECT_NEAR(ours[i], theirs[i], 6) << "column " << i;
  EXPECT_GT(test::ssim(out, in), 0.95);
}

// The height of a big-endian 16-bit field and a 16.16 one, at their places
// in an MPEG-4 file: the sample description's and the track header's.
void setHeights(std::string& bytes, uint16_t height) {
  size_t avc1 = bytes.find("avc1", bytes.find("stsd"));
  ASSERT_NE(avc1, std::string::npos);
  size_t at = avc1 + 4 + 6 + 2 + 16 + 2;  // reserved, reference index, pre-defined, width
  bytes[at] = char(height >> 8);
  bytes[at + 1] = char(height);
  size_t tkhd = bytes.find("tkhd");
  ASSERT_NE(tkhd, std::string::npos);
  ASSERT_EQ(bytes[tkhd + 4], 0);  // version 0
  size_t h = tkhd + 4 + 80;
  bytes[h] = char(height >> 8);
  bytes[h + 1] = char(height);
}

TEST(RealShapes, SizeAsTheStreamDecodes) {
  std::string src = test::fixture("tall-header.mp4",
                                  "-f lavfi -i testsrc2=s=960x540:r=25:d=1 -c:v libx264 "
                                  "-preset ultrafast -movflags +faststart");
  std::string bytes = test::slurp(src);
  setHeights(bytes, 546);
  std::string in = test::dir() + "/tall.mp4";
  test::spit(in, bytes);
  auto p = test::tessivo({"probe", in});
  ASSERT_EQ(p.status, 0) << p.err;
  // What every picture decodes to, and what the proxy holds.
  auto decoded = test::shOut("ffmpeg -nostdin -v info -i " + test::quote(in) +
                             " -vf showinfo -f null - 2>&1 | grep -o ' s:[0-9x]*' | sort -u");
  EXPECT_EQ(decoded, " s:960x540\n");
  EXPECT_EQ(nlohmann::json::parse(p.out)["video"]["desc"], "avc1 960x540");
  std::string out = test::dir() + "/tall-proxy.mp4";
  ASSERT_EQ(test::tessivo({"proxy", in, "mix", out}).status, 0);
  EXPECT_EQ(test::pictureSize(out), std::make_pair(960, 540));
}

// Each picture's time, as ffprobe tells it, from the file's start with
// fromStart (the timeline a proxy keeps); NaN where it has none.
std::vector<double> times(const std::string& file, bool fromStart) {
  auto j = nlohmann::json::parse(test::shOut(
      "ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time:"
      "format=start_time -of json " +
      test::quote(file)));
  double start = fromStart ? std::atof(j["format"].value("start_time", "0").c_str()) : 0;
  std::vector<double> out;
  for (auto& f : j["frames"]) {
    std::string t = f.value("best_effort_timestamp_time", "N/A");
    out.push_back(t == "N/A" ? NAN : std::atof(t.c_str()) - start);
  }
  return out;
}

void sameTimes(const std::vector<double>& proxy, const std::vector<double>& source) {
  ASSERT_EQ(proxy.size(), source.size());
  for (size_t i = 0; i < proxy.size(); i++)
    if (!std::isnan(source[i])) {
      EXPECT_NEAR(proxy[i], source[i], 2e-6) << "picture " << i;
    }
}

// Sources whose first picture comes a frame in (B-frames behind it), at a
// time that is not a whole millisecond: each proxy picture keeps its
// source's time to the tick, the first included.
TEST(RealShapes, PictureTimesToTheTick) {
  for (const char* name : {"xvid.avi", "bframes.mpg"}) {
    SCOPED_TRACE(name);
    std::string in = test::fixture(
        name, std::string(name) == "xvid.avi"
                  ? "-f lavfi -i testsrc2=s=320x240:r=24000/1001:d=2 -f lavfi -i sine=d=2 "
                    "-c:v mpeg4 -bf 2 -vtag XVID -c:a ac3"
                  : "-f lavfi -i testsrc2=s=352x288:r=30000/1001:d=2 -f lavfi -i sine=d=2 "
                    "-c:v mpeg2video -bf 2 -c:a mp2 -f mpeg");
    std::string out = test::dir() + "/" + name + ".mp4";
    ASSERT_EQ(test::tessivo({"proxy", in, "mix", out}).status, 0);
    auto source = times(in, true);
    ASSERT_FALSE(source.empty());
    ASSERT_GT(source.front() * 1000, std::floor(source.front() * 1000) + 0.1);  // off a millisecond
    sameTimes(times(out, false), source);
  }
}

// Real files of Debian packages: the picture sizes probe gives are those of
// every decoded picture and of the proxy, and the proxy's pictures are the
// source's, at their times.
TEST(RealFiles, FromDebianPackages) {
  const std::vector<std::string> files = {
      "/usr/share/doc/python-nbsphinx/html/www/wikimediacommons/"
      "Shepard_Calais_1906_FrenchGP.ogv.160p.ogv",
      "/usr/share/pampi/presentations/data/pampi-help/tour.mp4",
      "/usr/share/doc/opencv-doc/examples/data/Megamind.avi",
  };
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    std::string f = test::debian(path);
    auto p = test::tessivo({"probe", f});
    ASSERT_EQ(p.status, 0) << p.err;
    std::string desc = nlohmann::json::parse(p.out)["video"]["desc"];
    std::string out = test::dir() + "/real.mp4";
    ASSERT_EQ(test::tessivo({"proxy", f, "mix", out}).status, 0);
    auto [w, h] = test::pictureSize(out);
    std::string size = std::to_string(w) + "x" + std::to_string(h);
    EXPECT_EQ(desc.substr(desc.find(' ') + 1), size) << desc;
    sameTimes(times(out, false), times(f, true));
    EXPECT_GT(test::ssim(out, f), 0.9);
  }
}

// Real files whose stamps do not tell their length: a Matroska recording
// whose stamps go back to 0 at 2.26 s (its header gives 3.6 s, 5.87 s are
// written), a program stream without a single stamp (24 pictures), and
// screen recordings in Ogg whose last pages hold empty packets (frames that
// repeat the last picture) up to 2 s past it, which their granules count.
// The report gives what is written, progress rises to the end, and the
// proxy keeps every picture, ending where the report says (its last two
// pictures 1.47 s apart in one of them: the movie must not end later).
TEST(RealFiles, TimedAsWritten) {
  struct Case {
    std::string path;
    double seconds;
    int pictures;
    double within = 0.02;
  };
  const std::string help = "/usr/share/help/C/gnome-mahjongg/figures/";
  const std::vector<Case> cases = {
      {"/usr/share/gocode/src/github.com/gabriel-vasile/mimetype/testdata/mkv.mkv", 5.87, 147},
      {"/usr/share/doc/python-pygame-doc/examples/data/blue.mpg", 0.8, 24},
      {help + "mahjongg-video.ogv", 196.0 / 15, 110, 0.001},
      {help + "hints-video.ogv", 194.0 / 15, 99, 0.001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string f = test::debian(c.path);
    auto p = test::tessivo({"probe", f});
    ASSERT_EQ(p.status, 0) << p.err;
    auto report = nlohmann::json::parse(p.out);
    double dur = report["duration"];
    EXPECT_NEAR(dur, c.seconds, c.within);
    std::string out = test::dir() + "/timed.mp4";
    auto x = test::tessivo({"proxy", f, "mix", out});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(test::frames(out), c.pictures);
    // The track and the movie alike: a player shows the movie's.
    auto made = test::ffprobe(out);
    EXPECT_NEAR(std::stod(test::stream(made, "video")["duration"].get<std::string>()), dur,
                c.within);
    EXPECT_NEAR(std::stod(made["format"]["duration"].get<std::string>()), dur, c.within);
    for (double v : test::progress(x.out)) EXPECT_LT(v, 1.0);
    if (report["audio"].empty()) continue;
    std::string wav = test::dir() + "/timed.wav";
    auto e = test::tessivo({"extract", f, "0", "48000", wav});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_NEAR(double(test::wav24(wav).size() / 2) / 48000, dur, 0.02);
    std::vector<double> lines = test::progress(e.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_GT(lines.back(), 0.95);
    EXPECT_LT(lines.back(), 1.0);
  }
}

// FFmpeg's Theora decoder, on several threads, gives pictures that differ
// from run to run on this file (frames 6 to 57): every proxy of it must show
// the same pictures.
TEST(RealFiles, TheoraTheSameOnEveryRun) {
  const std::string f = test::debian("/usr/share/help/C/gnome-devel-demos/media/message-board.ogv");
  std::vector<std::string> outs;
  for (int i = 0; i < 3; i++) {
    outs.push_back(test::dir() + "/board" + std::to_string(i) + ".mp4");
    ASSERT_EQ(test::tessivo({"proxy", f, "mix", outs.back()}).status, 0);
  }
  for (int i = 1; i < 3; i++) EXPECT_GT(test::worstSsim(outs[size_t(i)], outs[0]), 0.999) << i;
}

}  // namespace
