// Sound laid down as the decoder gives it. Real files (block switches in
// Vorbis, transients in every lossy codec) must come out sample for sample as
// ffmpeg decodes them, with no hole where the container's estimated stamps
// wobble; chained and joined files are read to their end; stamps that start
// far from 0 still give a timeline from 0; a track the decoder mostly refuses
// fails rather than giving silence.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "extract/extract.h"
#include "media/write/wav.h"
#include "util.h"

namespace {

namespace fs = std::filesystem;

struct Wav {
  test::Result run;
  std::vector<int32_t> samples;  // interleaved stereo
};

Wav extract(const std::string& in, int rate, const std::string& name) {
  std::string out = test::dir() + "/" + name + ".out.wav";
  Wav w{test::tessivo({"extract", in, "0", std::to_string(rate), out}), {}};
  w.samples = test::wav24(out);
  return w;
}

// A field of ffprobe's view of the first audio track.
int audioField(const std::string& f, const std::string& field) {
  return std::atoi(test::shOut("ffprobe -v error -select_streams a:0 -show_entries stream=" +
                               field + " -of csv=p=0 " + test::quote(f))
                       .c_str());
}

// The longest run of exact zeros.
size_t longestSilence(const std::vector<float>& x) {
  size_t best = 0, run = 0;
  for (float v : x) {
    run = v == 0 ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// Real sounds from Debian's sound-theme-freedesktop (CC-BY-SA-3.0 and
// CC-BY-3.0; see its copyright file beside them): Vorbis
// whose block switches make the Ogg demuxer's packet times jump, and one at
// 96 kHz.
const std::string theme = "/usr/share/sounds/freedesktop/stereo/";
const std::vector<std::string> realFiles = {"alarm-clock-elapsed.oga", "phone-incoming-call.oga",
                                            "trash-empty.oga", "camera-shutter.oga"};

// Clicks over a quiet tone on the left, drum-like hits on the right: every
// encoder switches to short blocks at each.
const std::string transients =
    "-f lavfi -i \"aevalsrc='0.02*sin(2*PI*220*t)+0.8*exp(-200*mod(t\\,0.37))*sin(2*PI*1500*t)"
    "|0.3*exp(-50*mod(t\\,0.5))*sin(2*PI*300*t)':s=RATE:d=4\" ";

std::string made(const std::string& name, int rate, const std::string& codec) {
  std::string in = transients;
  in.replace(in.find("RATE"), 4, std::to_string(rate));
  return test::fixture(name, in + codec);
}

struct Real {
  std::string name;
  std::function<std::string()> file;
};

void PrintTo(const Real& r, std::ostream* os) { *os << r.name; }

std::vector<Real> reals() {
  std::vector<Real> out;
  for (const auto& f : realFiles) out.push_back({f, [f] { return test::debian(theme + f); }});
  out.push_back({"clicks.ogg", [] { return made("clicks.ogg", 44100, "-c:a libvorbis"); }});
  // Ogg Vorbis copied into Matroska keeps the Ogg demuxer's estimated times
  // as its own stamps, wobbling by up to half a block.
  out.push_back({"alarm.mka", [] {
                   return test::fixture(
                       "alarm.mka",
                       "-i " + test::quote(test::debian(theme + realFiles[0])) + " -c copy");
                 }});
  out.push_back({"clicks.opus", [] { return made("clicks.opus", 48000, "-c:a libopus"); }});
  out.push_back({"clicks.m4a", [] { return made("clicks.m4a", 44100, "-c:a aac"); }});
  out.push_back({"clicks.aac", [] { return made("clicks.aac", 44100, "-c:a aac -f adts"); }});
  out.push_back({"clicks.mp3", [] { return made("clicks.mp3", 44100, "-c:a libmp3lame"); }});
  out.push_back(
      {"clicks.webm", [] { return made("clicks.webm", 48000, "-c:a libvorbis -vn -f webm"); }});
  return out;
}

class RealSound : public testing::TestWithParam<Real> {};

// At the source's own rate, nothing is resampled: every sample must be
// ffmpeg's, at its place, to the rounding of 24 bits.
TEST_P(RealSound, SampleForSampleAsFfmpegDecodes) {
  std::string f = GetParam().file();
  ASSERT_TRUE(fs::exists(f)) << f;
  int rate = audioField(f, "sample_rate");
  auto w = extract(f, rate, GetParam().name);
  ASSERT_EQ(w.run.status, 0) << w.run.err;
  bool mono = audioField(f, "channels") == 1;
  std::vector<float> ref = test::tableLength(
      test::decodeF32("-i " + test::quote(f) + " -map 0:a:0" + (mono ? " -ac 1" : "")), f,
      mono ? 1 : 2);
  size_t frames = mono ? ref.size() : ref.size() / 2;
  ASSERT_EQ(w.samples.size() / 2, frames);
  for (size_t i = 0; i < frames; i++)
    for (int c = 0; c < 2; c++) {
      float want = mono ? ref[i] : ref[2 * i + size_t(c)];
      ASSERT_LE(std::abs(w.samples[2 * i + size_t(c)] - media::sample24(want)), 1)
          << "sample " << i << " of " << frames << ", channel " << c;
    }
}

INSTANTIATE_TEST_SUITE_P(Timeline, RealSound, testing::ValuesIn(reals()),
                         [](const auto& p) { return test::caseName(p.param.name); });

struct Joined {
  const char* name;
  std::vector<std::string> parts;  // ffmpeg arguments of each part, joined by copying
  int rate;                        // of the output
  int frame;                       // the codec's longest frame, at the output rate
};

void PrintTo(const Joined& j, std::ostream* os) { *os << j.name; }

// Pink noise, a tone, speech-like bursts: parts that tell apart by content.
const std::string pink = "-f lavfi -i anoisesrc=d=D:c=pink:a=0.3:seed=7:r=R -ac 2 ";
const std::string tone = "-f lavfi -i sine=f=440:d=D:r=R ";

std::string part(std::string s, double d, int r) {
  s.replace(s.find("D"), 1, std::to_string(d));
  s.replace(s.find("R"), 1, std::to_string(r));
  return s;
}

const std::vector<Joined> joins = {
    {"chain.ogg",
     {part(pink, 8, 44100) + "-c:a libvorbis", part(tone, 8, 44100) + "-ac 2 -c:a libvorbis"},
     44100,
     2048},
    {"chain-change.ogg",
     {part(pink, 8, 44100) + "-c:a libvorbis", part(tone, 8, 48000) + "-c:a libvorbis"},
     48000,
     2048},
    {"joined.flac",
     {part(pink, 8, 48000) + "-sample_fmt s16 -c:a flac", part(tone, 8, 48000) + "-c:a flac"},
     48000,
     4608},
    {"joined.aac",
     {part(pink, 6, 44100) + "-c:a aac -f adts", part(tone, 6, 44100) + "-ac 2 -c:a aac -f adts"},
     44100,
     1024},
    {"joined.mp3",
     {part(pink, 6, 44100) + "-c:a libmp3lame", part(tone, 6, 44100) + "-c:a libmp3lame"},
     44100,
     1152},
    {"joined.ac3",
     {part(pink, 6, 48000) + "-c:a ac3", part(tone, 6, 48000) + "-ac 2 -c:a ac3"},
     48000,
     1536},
    {"rate.aac",
     {part(tone, 5, 44100) + "-c:a aac -f adts", part(pink, 5, 48000) + "-c:a aac -f adts"},
     48000,
     1115},
};

class Joins : public testing::TestWithParam<Joined> {};

// The WAV holds what ffmpeg's decode holds: as long within a frame, with the
// last part's sound where ffmpeg has it (ffmpeg loses the resampler's few
// samples where the rate changes), and no silence that ffmpeg's lacks. The
// report's duration covers every part.
TEST_P(Joins, ReadToTheEnd) {
  const Joined& j = GetParam();
  std::string bytes;
  for (size_t i = 0; i < j.parts.size(); i++)
    bytes += test::slurp(test::fixture(
        std::string(j.name) + ".part" + std::to_string(i) + fs::path(j.name).extension().string(),
        j.parts[i]));
  std::string f = test::dir() + "/" + j.name;
  test::spit(f, bytes);
  auto w = extract(f, j.rate, j.name);
  ASSERT_EQ(w.run.status, 0) << w.run.err;
  std::vector<float> ours = test::left(w.samples);
  std::vector<float> theirs = test::decodeF32(
      "-i " + test::quote(f) + " -map 0:a:0 -af aresample=" + std::to_string(j.rate) + " -ac 1");
  EXPECT_NEAR(double(ours.size()), double(theirs.size()), j.frame);
  EXPECT_GT(ours.size(), size_t(j.rate) * 9);
  auto early = test::offsetAt(ours, theirs, j.rate, 64);
  auto late = test::offsetAt(ours, theirs, long(theirs.size()) - 2 * j.rate, 64);
  ASSERT_TRUE(early && late);
  EXPECT_EQ(*early, 0);
  EXPECT_LE(std::abs(*late), 32);
  EXPECT_LE(longestSilence(ours), longestSilence(theirs) + 32);

  auto p = test::tessivo({"probe", f});
  ASSERT_EQ(p.status, 0) << p.err;
  double dur = nlohmann::json::parse(p.out)["duration"];
  // Within a few frames: a raw stream's joint has packets without durations,
  // and a chained Ogg's second part may keep counting at the first's rate.
  EXPECT_NEAR(dur, double(ours.size()) / j.rate, 0.05 * double(ours.size()) / j.rate);
}

INSTANTIATE_TEST_SUITE_P(Timeline, Joins, testing::ValuesIn(joins),
                         [](const auto& p) { return test::caseName(p.param.name); });

// Progress lines of a run that rise to its end: each at least half a percent
// past the one before, the last near 1, none past it.
void risesToTheEnd(const std::string& out) {
  std::vector<double> values = test::progress(out);
  ASSERT_FALSE(values.empty());
  for (size_t i = 1; i < values.size(); i++) EXPECT_GE(values[i] - values[i - 1], 0.005 - 1e-9);
  EXPECT_GT(values.back(), 0.95);
  EXPECT_LT(values.back(), 1.0);
}

// Files whose length is known from how they are made or from their bytes,
// where the container counts more than the sound (an AAC encoder's padded
// last frame, Opus's pre-skip in Ogg's granules, the header of a WAV cut
// short), and one that does not: the WAV holds that
// many samples, each ffmpeg's own, probe gives that length to the
// millisecond, and progress rises to the end.
// The same Opus file twice over, joined by copying: both links keep one
// serial number, and the second's headers come as data.
std::string joinedToItself() {
  std::string one = test::fixture("link.opus", "-f lavfi -i sine=r=48000:d=2.5 -c:a libopus");
  std::string path = test::dir() + "/joined-to-itself.opus";
  test::spit(path, test::slurp(one) + test::slurp(one));
  return path;
}

// GSM 6.10 in AIFF-C, whose header counts samples, as a common library
// writes it, where FFmpeg's reader takes the count for blocks of 160.
std::string gsmAiff() {
  std::string gsm = test::slurp(
      test::fixture("twenty-seconds.gsm", "-f lavfi -i sine=r=8000:d=20 -c:a libgsm -f gsm"));
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](const char* id, const std::string& body) {
    return id + be32(uint32_t(body.size())) + body + (body.size() % 2 ? "\0" : "");
  };
  // One channel, 160000 sample frames, 16 bits, 8000 Hz as an 80-bit float.
  std::string comm = std::string("\0\1", 2) + be32(160000) + std::string("\0\x10", 2) +
                     std::string("\x40\x0b\xfa\0\0\0\0\0\0\0", 10) + "GSM " +
                     std::string("\x08GSM 6.10\0", 10);
  std::string body = "AIFC" + chunk("FVER", be32(0xA2805140)) + chunk("COMM", comm) +
                     chunk("SSND", std::string(8, '\0') + gsm);
  std::string path = test::dir() + "/gsm.aiff";
  test::spit(path, chunk("FORM", body));
  return path;
}

TEST(Timeline, LengthIsWhatIsWritten) {
  struct Case {
    const char* name;
    std::string args;  // ffmpeg's, or the path of a Debian package's file
    double seconds;
    std::function<std::string()> make = {};  // the file, where not made from args
  };
  const std::vector<Case> cases = {
      {"aac.m4a", "-f lavfi -i sine=r=48000:d=3.3 -c:a aac", 3.3},
      {"aac-22k.m4a", "-f lavfi -i sine=r=22050:d=3.3 -c:a aac", 3.3},
      {"aac-cut.mp4", "-f lavfi -i sine=r=44100:d=2.5 -c:a aac -t 1.7", 1.7},
      {"opus.opus", "-f lavfi -i sine=r=48000:d=3.3 -c:a libopus", 3.3},
      {"opus-24k.opus", "-f lavfi -i sine=r=24000:d=2.5 -c:a libopus", 2.5},
      {"vorbis.ogg", "-f lavfi -i sine=r=44100:d=3.3 -c:a libvorbis", 3.3},
      // Matroska's duration counts the padding of Opus's last packet.
      {"opus.webm", "-f lavfi -i sine=r=48000:d=3.3 -c:a libopus", 3.3},
      // A browser's recording: live, without cues or a duration, the
      // pictures ending before the sound.
      {"live.webm",
       "-f lavfi -i testsrc2=s=160x120:r=30:d=4.5 -f lavfi -i sine=r=48000:d=5 -c:v libvpx "
       "-c:a libopus -live 1",
       5.0},
      // The second link's pre-skip is sound to the decoder, which goes on.
      {"joined-to-itself.opus", "", 5.0 + 312.0 / 48000, joinedToItself},
      {"gsm.aiff", "", 20.0, gsmAiff},
      // python3-scipy's: 944 bytes of 32-bit samples after its header, where
      // its fact chunk says 4410 samples.
      {"early-eof.wav",
       "/usr/lib/python3/dist-packages/scipy/io/tests/data/test-44100Hz-le-1ch-4bytes-early-eof.wav",
       236.0 / 44100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string f = c.make           ? c.make()
                    : c.args[0] == '/' ? test::debian(c.args)
                                       : test::fixture(c.name, c.args);
    int rate = audioField(f, "sample_rate");
    auto w = extract(f, rate, c.name);
    ASSERT_EQ(w.run.status, 0) << w.run.err;
    size_t frames = size_t(std::llround(c.seconds * rate));
    ASSERT_EQ(w.samples.size() / 2, frames);
    std::vector<float> ref = test::decodeF32("-i " + test::quote(f) + " -map 0:a:0 -ac 1");
    ASSERT_GE(ref.size(), frames);
    for (size_t i = 0; i < frames; i++)
      ASSERT_LE(std::abs(w.samples[2 * i] - media::sample24(ref[i])), 1) << "sample " << i;
    auto p = test::tessivo({"probe", f});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_NEAR(nlohmann::json::parse(p.out)["duration"].get<double>(), c.seconds, 0.001);
    // 5 ms of sound come in one block: its progress is its start, then the end.
    if (c.seconds >= 1) risesToTheEnd(w.run.out);
  }
}

// A Matroska recording of 4 s in one cluster whose blocks' stamps start
// over at 2 s, and whose header gives the second part's length alone: the
// shape of a recorder that restarted within a cluster.
// restamp: a block's new stamp from its own, in ms; seconds: the
// recording's length before.
std::string restartedMatroska(const std::string& name = "restart.mkv", int seconds = 4,
                              const std::function<int(int)>& restamp = [](int ms) {
                                return ms >= 2000 ? ms - 2000 : ms;
                              }) {
  std::string d = std::to_string(seconds);
  std::string bytes = test::slurp(test::fixture(
      "one-cluster-" + d + ".mkv", "-f lavfi -i testsrc2=s=160x120:r=25:d=" + d +
                                       " -f lavfi -i sine=d=" + d +
                                       " -c:v mpeg4 -g 250 -c:a "
                                       "pcm_s16le -cluster_time_limit 100000 -cluster_size_limit 100000000"));
  auto at = [&](size_t p) { return uint8_t(bytes.at(p)); };
  // An EBML number at p: its value (with its length marker when it is an
  // element's identifier) and its length.
  auto number = [&](size_t p, bool id) {
    size_t n = 1;
    while (n < 8 && !(at(p) & (0x80 >> (n - 1)))) n++;
    uint64_t v = id ? at(p) : at(p) & (0xFF >> n);
    for (size_t k = 1; k < n; k++) v = v << 8 | at(p + k);
    return std::pair{v, n};
  };
  size_t cluster = bytes.find("\x1f\x43\xb6\x75");
  EXPECT_NE(cluster, std::string::npos);
  auto [size, n] = number(cluster + 4, false);
  int moved = 0;
  for (size_t p = cluster + 4 + n, end = p + size; p < end;) {
    auto [id, idLength] = number(p, true);
    auto [length, lengthLength] = number(p + idLength, false);
    size_t body = p + idLength + lengthLength;
    if (id == 0xA3) {  // a SimpleBlock: its track, then its stamp in ms from the cluster's
      size_t t = body + number(body, false).second;
      int stamp = int16_t(at(t) << 8 | at(t + 1));
      int now = restamp(stamp);
      if (now != stamp) {
        bytes[t] = char(now >> 8);
        bytes[t + 1] = char(now);
        moved++;
      }
    }
    p = body + length;
  }
  EXPECT_GT(moved, 100);
  size_t duration = bytes.find("\x44\x89\x88");  // the segment's, an 8-byte float in ms
  EXPECT_NE(duration, std::string::npos);
  uint64_t two = std::bit_cast<uint64_t>(2000.0);
  for (int i = 0; i < 8; i++) bytes[duration + 3 + size_t(i)] = char(two >> (56 - 8 * i));
  std::string out = test::dir() + "/" + name;
  test::spit(out, bytes);
  return out;
}

// Files that are several recordings or streams laid end to end, whose
// numbers start over where each begins, in ways the start of the file does
// not tell: MPEG-TS and program stream recordings joined by copying,
// chained Ogg, and a FLAC file whose second part was cut from a longer one
// by copying, so that its frame numbers go on rising; and a Matroska
// recording whose stamps start over within a cluster. The report's duration
// is what extract writes, and the progress rises to the end.
TEST(Timeline, JoinedFilesTimedWhole) {
  const std::string d = test::dir();
  std::string a = test::fixture("rec-a.ts",
                                "-f lavfi -i testsrc2=s=320x240:r=25:d=3 -f lavfi -i sine=d=3 "
                                "-c:v libx264 -preset ultrafast -c:a aac");
  std::string b =
      test::fixture("rec-b.ts",
                    "-f lavfi -i testsrc2=s=320x240:r=25:d=3 -f lavfi -i sine=d=3:f=880 "
                    "-c:v libx264 -preset ultrafast -c:a aac");
  test::spit(d + "/recs.ts", test::slurp(a) + test::slurp(b) + test::slurp(a));
  std::string whole =
      test::fixture("long.flac", "-f lavfi -i anoisesrc=d=20:c=pink:a=0.3:r=48000 -ac 2 -c:a flac");
  std::string first =
      test::fixture("long-first.flac", "-i " + test::quote(whole) + " -t 6 -c:a flac");
  std::string rest = test::fixture("long-rest.flac", "-ss 6 -i " + test::quote(whole) + " -c copy");
  test::spit(d + "/cut-joined.flac", test::slurp(first) + test::slurp(rest));
  // Chained Ogg: a link of another rate and channel count, links that all
  // fit in the look's first window, and Opus links each with its own
  // priming.
  test::spit(d + "/rate-drop.ogg",
             test::slurp(test::fixture("drop-a.ogg",
                                       "-f lavfi -i sine=r=44100:d=20 -ac 2 -c:a libvorbis")) +
                 test::slurp(test::fixture("drop-b.ogg",
                                           "-f lavfi -i sine=r=22050:d=20:f=660 -c:a libvorbis")));
  std::string links, opus;
  for (int i = 0; i < 3; i++)
    links += test::slurp(test::fixture(
        "link" + std::to_string(i) + ".ogg",
        "-f lavfi -i sine=d=1:f=" + std::to_string(300 + 200 * i) + " -c:a libvorbis"));
  for (int i = 0; i < 12; i++)
    opus += test::slurp(test::fixture(
        "link" + std::to_string(i) + ".opus",
        "-f lavfi -i sine=d=0.3:f=" + std::to_string(300 + 50 * i) + " -c:a libopus"));
  // A program stream joined to itself, whose streams are found only as
  // its packets come.
  std::string vob = test::slurp(test::fixture(
      "rec.vob",
      "-f lavfi -i testsrc2=s=160x120:d=5 -f lavfi -i sine=d=5 -c:v mpeg2video -c:a mp2 "
      "-f vob"));
  test::spit(d + "/recs.vob", vob + vob);
  // FLAC files of another rate and channel count joined, and joined with
  // bytes between them that are no frame.
  std::string dropA =
      test::slurp(test::fixture("drop-a.flac", "-f lavfi -i sine=r=44100:d=5 -ac 2"));
  std::string dropB =
      test::slurp(test::fixture("drop-b.flac", "-f lavfi -i sine=r=22050:d=5:f=1000"));
  test::spit(d + "/rate-drop.flac", dropA + dropB);
  test::spit(d + "/junk-joined.flac", dropA + std::string(100, '\x5a') + dropB);
  test::spit(d + "/links.ogg", links);
  test::spit(d + "/links.opus", opus);
  for (auto [f, least] : {std::pair<std::string, double>{d + "/recs.ts", 8.9},
                          {d + "/cut-joined.flac", 19.9},
                          {d + "/rate-drop.ogg", 39.9},
                          {d + "/links.ogg", 2.9},
                          {d + "/links.opus", 3.5},
                          {d + "/recs.vob", 9.9},
                          {restartedMatroska(), 3.9},
                          // Restarted twice, with a gap of 0.5 s in the last part.
                          {restartedMatroska("restart-twice-gap.mkv", 6,
                                             [](int ms) {
                                               if (ms < 2000) return ms;
                                               if (ms < 4000) return ms - 2000;
                                               return ms - 4000 + (ms >= 5000 ? 500 : 0);
                                             }),
                           6.45},
                          {d + "/rate-drop.flac", 9.9},
                          {d + "/junk-joined.flac", 9.9}}) {
    SCOPED_TRACE(f);
    auto p = test::tessivo({"probe", f});
    ASSERT_EQ(p.status, 0) << p.err;
    double dur = nlohmann::json::parse(p.out)["duration"];
    auto w = extract(f, 48000, "joined-whole");
    ASSERT_EQ(w.run.status, 0) << w.run.err;
    double written = double(w.samples.size() / 2) / 48000;
    EXPECT_GT(written, least);
    EXPECT_LT(written, least + 0.3);
    EXPECT_NEAR(dur, written, 0.03);
    risesToTheEnd(w.run.out);
  }
  // Whole files shorter than the look's window are not joins: a FLAC file
  // probes to exactly its STREAMINFO length, and a short Ogg to its own.
  for (auto [name, args, seconds] :
       {std::tuple<std::string, std::string, double>{
            "short.flac", "-f lavfi -i sine=d=1.5:r=44100 -ac 2 -c:a flac", 1.5},
        {"short.ogg", "-f lavfi -i sine=d=1.5:r=44100 -c:a libvorbis", 1.5}}) {
    std::string f = test::fixture(name, args);
    auto p = test::tessivo({"probe", f});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(nlohmann::json::parse(p.out)["duration"].get<double>(), seconds) << name;
  }
  std::string proxy = d + "/recs.mp4";
  auto x = test::tessivo({"proxy", d + "/recs.ts", "0", proxy});
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(test::frames(proxy), 225);
  EXPECT_GT(test::worstSsim(proxy, d + "/recs.ts"), 0.95);
  test::progress(x.out);
}

// A raw stream has no stamps of its own: after a change of rate the parser
// keeps counting at the old one. The sound after the change starts exactly
// where the sound before it ends.
TEST(Timeline, RawStreamAcrossARateChange) {
  std::string a = test::fixture("r1.aac", part(tone, 5, 44100) + "-c:a aac -f adts");
  std::string b = test::fixture("r2.aac", part(pink, 5, 48000) + "-c:a aac -f adts");
  std::string f = test::dir() + "/rate-exact.aac";
  test::spit(f, test::slurp(a) + test::slurp(b));
  auto w = extract(f, 48000, "rate-exact");
  ASSERT_EQ(w.run.status, 0) << w.run.err;
  std::vector<float> ours = test::left(w.samples);
  size_t first = test::decodeF32("-i " + test::quote(a) + " -ac 1").size();
  std::vector<float> second = test::decodeF32("-i " + test::quote(b) + " -ac 1");
  double at = double(first) * 48000 / 44100;
  EXPECT_NEAR(double(ours.size()), at + double(second.size()), 2);
  // The second part, sample for sample from where the first ends.
  auto from = long(std::llround(at));
  std::vector<float> placed(size_t(from), 0.0f);
  placed.insert(placed.end(), second.begin(), second.end());
  auto lag = test::offsetAt(ours, placed, from + 4800, 16);
  ASSERT_TRUE(lag);
  EXPECT_LE(std::abs(*lag), 1);
}

// Stamps that start 25 hours in, or at 2^62 ns (where sums of times overflow
// unless they are kept apart): the report, the WAV, the progress and the
// proxy all count from the file's start.
TEST(Timeline, StampsFarFromZero) {
  for (const char* offset : {"90000", "4611686018"}) {
    SCOPED_TRACE(offset);
    auto f = test::fixture(std::string("late-stamps-") + offset + ".mkv",
                           "-f lavfi -i testsrc2=s=320x240:r=25:d=3 -f lavfi -i sine=d=3:r=48000 "
                           "-c:v libx264 -preset ultrafast -c:a flac -output_ts_offset " +
                               std::string(offset));
    auto p = test::tessivo({"probe", f});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_NEAR(nlohmann::json::parse(p.out)["duration"].get<double>(), 3.0, 0.05);
    auto w = extract(f, 48000, std::string("late-stamps-") + offset);
    ASSERT_EQ(w.run.status, 0) << w.run.err;
    // Lossless at its own rate: sample for sample what ffmpeg decodes, from
    // the WAV's first sample.
    std::vector<float> ours = test::left(w.samples);
    std::vector<float> theirs = test::decodeF32("-i " + test::quote(f) + " -map 0:a:0");
    ASSERT_EQ(ours.size(), theirs.size());
    for (size_t i = 0; i < ours.size(); i++)
      ASSERT_NEAR(ours[i], theirs[i], 1.5 / 8388608) << "sample " << i;
    // A line a block (4096 samples), rising through the run to its end.
    std::vector<double> values = test::progress(w.run.out);
    ASSERT_GT(values.size(), 30u) << w.run.out;
    EXPECT_EQ(values.front(), 0.0);
    for (size_t i = 1; i < values.size(); i++) EXPECT_GE(values[i] - values[i - 1], 0.005 - 1e-9);
    EXPECT_GT(values.back(), 0.95);
    std::string proxy = test::dir() + "/late-stamps-" + offset + ".mp4";
    auto x = test::tessivo({"proxy", f, "0", proxy});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(test::frames(proxy), 75);
    EXPECT_EQ(test::shOut("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time "
                          "-read_intervals %+#1 -of csv=p=0 " +
                          test::quote(proxy))
                  .substr(0, 8),
              "0.000000");
    EXPECT_GT(test::worstSsim(proxy, f), 0.95);
  }
}

// Every fifth packet of a Matroska track made one the decoder refuses: a
// Vorbis audio packet's first bit set (each packet's data follows a 4-byte
// block header).
std::string refuseEvery5th(const std::string& from, const std::string& name) {
  std::string bytes = test::slurp(from);
  std::istringstream pos(
      test::shOut("ffprobe -v error -select_streams a -show_entries "
                  "packet=pos -of csv=p=0 " +
                  test::quote(from)));
  int i = 0;
  for (std::string line; std::getline(pos, line); i++)
    if (i % 5 == 2) bytes[std::stoul(line) + 4] |= 1;
  std::string path = test::dir() + "/" + name;
  test::spit(path, bytes);
  return path;
}

// Where windows of x lie in ref, among those that lie anywhere within
// maxLag: x[from + i] matches ref[from + lag + i] to the 24-bit rounding.
std::vector<long> lags(const std::vector<float>& x, const std::vector<float>& ref, long maxLag) {
  std::vector<long> out;
  const long window = 512;
  for (long from = maxLag; from + window + maxLag < long(std::min(x.size(), ref.size()));
       from += 8192) {
    for (long lag = -maxLag; lag <= maxLag; lag++) {
      bool same = true;
      for (long i = 0; i < window && same; i += 4)
        same = std::abs(x[size_t(from + i)] - ref[size_t(from + lag + i)]) < 3e-7f &&
               x[size_t(from + i)] != 0;
      if (same) {
        out.push_back(lag);
        break;
      }
    }
  }
  return out;
}

// A Vorbis track with a fifth of its packets refused is still sound and is
// extracted, each lost packet silence in its place: the sound around it
// lies where the clean file's does, to the millisecond the container times
// packets in. With four fifths of its packets damaged, the track fails with
// one line.
TEST(Timeline, RefusedPackets) {
  auto clean = test::fixture("clean-vorbis.mka", part(pink, 10, 44100) + "-c:a libvorbis");
  auto some = refuseEvery5th(clean, "some-refused.mka");
  auto most = test::fixture("most-refused.mka",
                            "-i " + test::quote(clean) + " -c copy -bsf:a noise=amount=5");
  // How much ffmpeg decodes of each, whether or not it calls that a failure
  // (it does past two thirds refused).
  auto decoded = [](const std::string& f) {
    return std::stol(test::shOut("ffmpeg -nostdin -v quiet -i " + test::quote(f) +
                                 " -ac 1 -f f32le - | wc -c")) /
           4;
  };
  long full = decoded(clean);
  ASSERT_LT(decoded(some), full * 9 / 10);
  ASSERT_LT(decoded(most), full * 4 / 10);

  auto w = extract(some, 44100, "some-refused");
  EXPECT_EQ(w.run.status, 0) << w.run.err;
  EXPECT_NEAR(double(w.samples.size() / 2), double(full), 2048);
  std::vector<float> ours = test::left(w.samples);
  EXPECT_GT(longestSilence(ours), 1000u);
  size_t silent = size_t(std::count(ours.begin(), ours.end(), 0.0f));
  EXPECT_NEAR(double(silent), 0.2 * double(ours.size()), 0.03 * double(ours.size()));
  std::vector<long> at =
      lags(ours, test::decodeF32("-i " + test::quote(clean) + " -af 'pan=mono|c0=c0'"), 2048);
  ASSERT_GT(at.size(), 20u);
  size_t inPlace =
      size_t(std::count_if(at.begin(), at.end(), [](long l) { return std::abs(l) <= 23; }));
  EXPECT_GE(inPlace * 10, at.size() * 9) << inPlace << " of " << at.size();

  auto bad = extract(most, 44100, "most-refused");
  EXPECT_EQ(bad.run.status, 1);
  EXPECT_EQ(bad.run.err, "lecture interrompue : aucun son lisible dans la piste\n");
  EXPECT_EQ(bad.run.out.find("p=1\n"), std::string::npos);
  auto x = test::tessivo(
      {"proxy",
       test::fixture("most-refused.mkv", "-f lavfi -i testsrc2=s=320x240:r=25:d=10 -i " +
                                             test::quote(most) +
                                             " -map 0:v -map 1:a -c:v libx264 -preset "
                                             "ultrafast -c:a copy"),
       "0", test::dir() + "/most-refused.mp4"});
  EXPECT_EQ(x.status, 1);
  EXPECT_EQ(x.err, "copie impossible : aucun son lisible dans la piste\n");
}

}  // namespace

// Stamps that jump hours or days where no track has a packet (the shape of
// damaged and hostile files) are a recording paused, not hours of silence:
// what follows the hole goes on where everything before it ended, in the
// report, the WAV and the proxy alike. A pause of two minutes stays.
TEST(Timeline, HolesAreClosed) {
  struct Case {
    const char* name;
    std::string args;
    double wav, probe;  // seconds
  };
  auto jump = [](const char* seconds) {
    std::string at = std::string("PTS+if(gte(T\\,1)\\,") + seconds + "/TB\\,0)";
    return "-vf \"setpts=" + at + "\" -af \"asetpts=" + at + "\" -vsync 0 ";
  };
  const std::string both =
      "-f lavfi -i testsrc2=s=64x48:r=10:d=2 -f lavfi -i sine=r=8000:d=2 ";
  const std::vector<Case> cases = {
      // 45 days on, in FLV, whose packets have no durations: ADPCM's
      // blocks of 4096 samples.
      {"hole-45-days.flv", both + jump("3888000") + "-c:v flv1 -c:a adpcm_swf -ar 11025",
       6 * 4096 / 11025.0, 6 * 4096 / 11025.0},
      // 10 hours on, in Matroska: the sound before ends 24 ms after the
      // last picture, and the pictures after the hole follow it.
      {"hole-10-hours.mkv", both + jump("36000") + "-c:v mjpeg -c:a pcm_s16le", 2.0, 2.024},
      {"pause.mkv", "-f lavfi -i sine=r=8000:d=2 -af \"asetpts=PTS+if(gte(T\\,1)\\,120/TB\\,0)\" -c:a pcm_s16le",
       122.0, 122.0},
  };
  // A hole left open is hours of output: each run may write 64 MiB at most.
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct Restore {
    rlimit was;
    ~Restore() { ::setrlimit(RLIMIT_FSIZE, &was); }
  } restore{old};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string f = test::fixture(c.name, c.args);
    rlimit small = old;
    small.rlim_cur = std::min<rlim_t>(old.rlim_max, 64 << 20);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto p = test::tessivo({"probe", f});
    ASSERT_EQ(p.status, 0) << p.err;
    auto report = nlohmann::json::parse(p.out);
    EXPECT_NEAR(report["duration"].get<double>(), c.probe, 0.001);
    auto w = extract(f, 8000, c.name);
    ASSERT_EQ(w.run.status, 0) << w.run.err;
    EXPECT_NEAR(double(w.samples.size() / 2) / 8000, c.wav, 0.001);
    // At the track's own rate, the sound is ffmpeg's decode, sample for
    // sample, with a pause that stays as silence where it was: its first
    // and last half second as decoded, and as much silence between as the
    // WAV holds more.
    int rate = audioField(f, "sample_rate");
    auto native = extract(f, rate, std::string(c.name) + "-native");
    ASSERT_EQ(native.run.status, 0) << native.run.err;
    std::vector<float> ref = test::decodeF32("-i " + test::quote(f) + " -map 0:a:0 -ac 1");
    size_t n = native.samples.size() / 2, second = size_t(rate) / 2;
    ASSERT_GE(n, ref.size());
    ASSERT_GE(ref.size(), 2 * second);
    size_t gap = n - ref.size(), silent = 0, differ = 0;
    for (size_t i = 0; i < n; i++) {
      int32_t got = native.samples[2 * i];
      if (i < second) differ += std::abs(got - media::sample24(ref[i])) > 1;
      if (i >= n - second) differ += std::abs(got - media::sample24(ref[i - gap])) > 1;
      silent += i >= second && i < n - second && got == 0;
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_GE(silent, gap);
    if (gap == 0) {
      for (size_t i = 0; i < n; i++)
        differ += std::abs(native.samples[2 * i] - media::sample24(ref[i])) > 1;
      EXPECT_EQ(differ, 0u);
    }
    if (report["video"].is_null()) continue;
    std::string proxy = test::dir() + "/" + c.name + ".mp4";
    auto x = test::tessivo({"proxy", f, "mix", proxy});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_NEAR(std::stod(test::ffprobe(proxy)["format"]["duration"].get<std::string>()), c.probe,
                0.001);
  }
}

// A Matroska file of laced one-byte frames (8-bit PCM at 8 kHz, 256 to a
// block) whose blocks' stamps alternate between two clocks 30 s apart: the
// first jump is a gap, every later one the other clock going on. Probe
// and the WAV agree, and the WAV is the sound and that one gap, not 30 s
// of silence for every block.
std::string alternatingMatroska(int blocks) {
  auto vint = [](uint64_t n) {
    int len = 1;
    while (len < 8 && n >= (uint64_t(1) << (7 * len)) - 1) len++;
    std::string out(size_t(len), '\0');
    for (int k = len - 1; k >= 0; k--, n >>= 8) out[size_t(k)] = char(n & 0xFF);
    out[0] = char(uint8_t(out[0]) | (0x80 >> (len - 1)));
    return out;
  };
  auto el = [&](const std::string& id, const std::string& body) { return id + vint(body.size()) + body; };
  auto number = [&](const std::string& id, uint64_t v) {
    std::string b;
    do b.insert(b.begin(), char(v & 0xFF)); while (v >>= 8);
    return el(id, b);
  };
  const std::string rate8k("\x40\xbf\x40\x00\x00\x00\x00\x00", 8);  // 8000.0 as a double
  std::string header =
      el("\x1a\x45\xdf\xa3", el("\x42\x82", "matroska") + number("\x42\x87", 4) + number("\x42\x85", 2));
  std::string info = el("\x15\x49\xa9\x66", number(std::string("\x2a\xd7\xb1", 3), 1000000));
  std::string audio = el("\xe1", el("\xb5", rate8k) + number("\x9f", 1) + number("\x62\x64", 8));
  std::string tracks = el("\x16\x54\xae\x6b",
                          el("\xae", number("\xd7", 1) + number("\x73\xc5", 1) + number("\x83", 2) +
                                         el("\x86", "A_PCM/INT/LIT") + audio));
  std::string clusters, cluster;
  for (int k = 0; k < blocks; k++) {
    int rel = (k % 64) * 32 + (k % 2 ? 30000 : 0);  // milliseconds in the cluster
    std::string block = vint(1) + char(rel >> 8) + char(rel & 0xFF) + '\x02' + char(255) +
                        std::string(255, '\x01');  // Xiph lacing: 256 frames of 1 byte
    for (int i = 0; i < 256; i++) block += char(128 + ((k + i) % 64));
    cluster += el("\xa3", block);
    if (k % 64 == 63 || k == blocks - 1) {
      clusters += el(std::string("\x1f\x43\xb6\x75", 4), number("\xe7", uint64_t(k / 64) * 2048) + cluster);
      cluster.clear();
    }
  }
  std::string path = test::dir() + "/alternating.mkv";
  test::spit(path, header + el("\x18\x53\x80\x67", info + tracks + clusters));
  return path;
}

TEST(Timeline, StampsAlternatingBetweenTwoClocks) {
  const int blocks = 1000;  // 32 s of sound
  std::string f = alternatingMatroska(blocks);
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = std::min<rlim_t>(old.rlim_max, 64 << 20);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto p = test::tessivo({"probe", f});
  auto w = extract(f, 8000, "alternating");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_EQ(p.status, 0) << p.err;
  ASSERT_EQ(w.run.status, 0) << w.run.err;
  double written = double(w.samples.size() / 2) / 8000;
  EXPECT_NEAR(written, 30.0 + blocks * 256 / 8000.0, 0.04);
  EXPECT_NEAR(nlohmann::json::parse(p.out)["duration"].get<double>(), written, 0.001);
  risesToTheEnd(w.run.out);
  // The first block, 30 s of silence, then every other block in the order
  // the file holds them, each sample as ffmpeg decodes it.
  std::vector<float> ref = test::decodeF32("-i " + test::quote(f) + " -map 0:a:0 -ac 1");
  const size_t first = 256, gap = 30 * 8000;
  ASSERT_EQ(w.samples.size() / 2, ref.size() + gap);
  size_t differ = 0;
  for (size_t i = 0; i < w.samples.size() / 2; i++) {
    int32_t want = i < first ? media::sample24(ref[i])
                   : i < first + gap ? 0
                                     : media::sample24(ref[i - gap]);
    differ += std::abs(w.samples[2 * i] - want) > 1;
  }
  EXPECT_EQ(differ, 0u);
}
