// One long track read in legs side by side must give, byte for byte, the
// WAV that reading it from the start alone gives, however many legs; where
// two legs do not agree where they meet, the one before reads on and the
// result is the same again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "extract/extract.h"
#include "media/media.h"
#include "media/sound/reader_testing.h"
#include "util.h"

namespace fs = std::filesystem;

namespace {

struct Extracted {
  tessivo::Pumped result = tessivo::Pumped::writeFailed;
  std::string wav, progress;
  media::Split split = media::Split::none;
  std::string error;
};

// extract's reading and writing of the file's first audio track, in legs
// as media::reader takes them.
Extracted extract(const std::string& file, double rate, const media::Parting& parting) {
  Extracted x;
  media::Asset asset = media::open(file);
  media::Error err;
  auto reader = media::reader(asset, err, parting);
  if (!reader) {
    x.error = err.text;
    return x;
  }
  auto audio = asset.of(media::Type::audio);
  if (audio.empty() || !reader->add({audio.front()}, rate) || !reader->start()) {
    x.error = "did not start";
    return x;
  }
  std::string path = test::dir() + "/relay-out.wav";
  fs::remove(path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  std::FILE* out = std::tmpfile();
  x.result = tessivo::pump(*reader, fd, rate, media::seconds(asset.duration), out);
  x.split = media::splitForTesting(*reader);
  if (auto e = reader->outcome().error) x.error = e->text;
  reader.reset();
  ::close(fd);
  x.progress.resize(size_t(std::ftell(out)));
  std::rewind(out);
  EXPECT_EQ(std::fread(x.progress.data(), 1, x.progress.size(), out), x.progress.size());
  std::fclose(out);
  x.wav = test::slurp(path);
  return x;
}

const media::Parting alone{1, 1};

// Legs of at least a third of a second, so that short files split.
media::Parting legs(size_t n) { return {0.3, n}; }

// Progress lines rise, by at least half a percent each, up to at most 1.
void risesInSteps(const std::string& progress, bool complete) {
  double last = -1, widest = 0;
  for (double f : test::progress(progress, complete)) {
    EXPECT_GE(f - last, 0.005 - 1e-4) << progress;
    EXPECT_LE(f, 1.0);
    if (last >= 0) widest = std::max(widest, f - last);
    last = f;
  }
  // Every leg counts, as one reading from the start would: no jump where a
  // leg's share is added at once.
  EXPECT_LE(widest, 0.03) << progress;
}

struct Case {
  const char* name;
  const char* make;  // ffmpeg arguments giving the file
  double rate;       // of the output
  media::Split want;
  bool aac = false;  // read in legs only where the decoder counts noise bands
};

// Stereo sound with something in it at every moment, of so many seconds.
std::string soundOf(int seconds) {
  std::string d = std::to_string(seconds);
  return "-f lavfi -i anoisesrc=d=" + d + ":c=pink:a=0.3:r=48000 -f lavfi -i sine=f=330:d=" + d +
         ":r=48000 -filter_complex [0][1]amerge=inputs=2 ";
}
const std::string sound = soundOf(6);
// Long enough for eight legs to meet where they start.
constexpr int longSeconds = 24;

const Case cases[] = {
    // AAC's noise substitution draws from a generator that runs from the
    // first frame: a file that uses it is read alone, found so at once.
    {"aac.m4a", "-c:a aac -aac_pns 0", 48000, media::Split::joined, true},
    {"aac.aac", "-ar 44100 -c:a aac -aac_pns 0 -f adts", 48000, media::Split::joined, true},
    {"aac-pns.m4a", "-c:a aac -aac_pns 1", 48000, media::Split::unsettled, true},
    // AAC Main's predictors and LTP's history: the legs give up as soon as
    // their decoders say which profile it is.
    {"aac-main.m4a", "-c:a aac -profile:a aac_main -aac_pns 0", 48000, media::Split::unsettled,
     true},
    {"aac-ltp.m4a", "-c:a aac -profile:a aac_ltp -strict -2 -aac_pns 0", 48000,
     media::Split::unsettled, true},
    {"mp3.mp3", "-ar 44100 -c:a libmp3lame -b:a 128k", 48000, media::Split::joined},
    {"mp3-noxing.mp3", "-ar 44100 -c:a libmp3lame -b:a 128k -write_xing 0", 48000,
     media::Split::joined},
    {"mp3-vbr.mp3", "-ar 22050 -c:a libmp3lame -q:a 7", 48000, media::Split::joined},
    {"vorbis.ogg", "-ar 44100 -c:a libvorbis", 48000, media::Split::joined},
    {"flac.flac", "-c:a flac", 48000, media::Split::joined},
    {"flac-to441.flac", "-c:a flac", 44100, media::Split::joined},
    {"alac.m4a", "-c:a alac", 48000, media::Split::joined},
    {"wavpack.wv", "-c:a wavpack", 48000, media::Split::joined},
    {"pcm.wav", "-c:a pcm_s16le", 48000, media::Split::joined},
    {"pcm-to441.wav", "-c:a pcm_s24le", 44100, media::Split::joined},
    {"flac.mka", "-c:a flac", 48000, media::Split::none},  // stamps in milliseconds
    // Decoders whose state never settles: read alone.
    {"opus.ogg", "-c:a libopus", 48000, media::Split::none},
    {"mp2.mp2", "-c:a mp2 -b:a 192k", 48000, media::Split::none},
    {"ac3.ac3", "-c:a ac3", 48000, media::Split::none},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Legs, whatever the cores: a leg waits for no core of its own.
const size_t legCounts[] = {2, 3, 5, 8};

template <typename T>
std::string nameWithLegs(const testing::TestParamInfo<std::tuple<T, size_t>>& p) {
  return test::caseName(std::get<0>(p.param).name) + "_" + std::to_string(std::get<1>(p.param)) +
         "legs";
}

class Relay : public testing::TestWithParam<std::tuple<Case, size_t>> {};

TEST_P(Relay, SameAsReadingAlone) {
  const auto& [c, n] = GetParam();
  std::string f = test::fixture(c.name, soundOf(longSeconds) + c.make);
  auto once = extract(f, c.rate, alone);
  auto relay = extract(f, c.rate, legs(n));
  ASSERT_EQ(once.result, tessivo::Pumped::done) << once.error;
  ASSERT_EQ(relay.result, tessivo::Pumped::done) << relay.error;
  EXPECT_EQ(once.split, media::Split::none);
  EXPECT_EQ(relay.split, c.aac && !media::noiseCountedForTesting() ? media::Split::none : c.want);
  ASSERT_GT(once.wav.size(), 44u + (longSeconds - 1) * size_t(c.rate) * 6);
  EXPECT_EQ(relay.wav.size(), once.wav.size());
  EXPECT_TRUE(relay.wav == once.wav);
  risesInSteps(relay.progress, false);
}

INSTANTIATE_TEST_SUITE_P(Codecs, Relay,
                         testing::Combine(testing::ValuesIn(cases), testing::ValuesIn(legCounts)),
                         nameWithLegs<Case>);

// Files that make legs disagree, stop early, or must not be split at all;
// each made at test time.
struct Fault {
  std::string name;
  std::function<std::string()> make;
  double rate = 48000;  // of the output
  double seconds = 0.3;  // the least a leg reads
  bool split = true;    // split (joined or refused) rather than read alone
  size_t least = 0;     // frames the reading must give at least
  bool steps = true;    // progress in steps, where the duration is what is read
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

std::string joined(const std::string& name, const std::vector<std::string>& parts) {
  std::string bytes;
  for (const std::string& p : parts) bytes += test::slurp(p);
  test::spit(test::dir() + "/" + name, bytes);
  return test::dir() + "/" + name;
}

std::string cutAt(const std::string& name, const std::string& from, double fraction) {
  std::string bytes = test::slurp(from);
  test::spit(test::dir() + "/" + name, bytes.substr(0, size_t(double(bytes.size()) * fraction)));
  return test::dir() + "/" + name;
}

std::string longFirstFrame(const std::string& name, int rate, int seconds, int moved) {
  std::string r = std::to_string(rate), d = std::to_string(seconds);
  std::string frame = rate >= 8000 ? "1024" : "128";
  return test::fixture(
      name,
      "-f lavfi -i sine=r=" + r + ":f=440:d=" + d +
          " -filter_complex \"[0]asplit[a][b];[a]atrim=0:3,asetnsamples=n=" +
          std::to_string(3 * rate) + "[x];[b]atrim=3:" + d +
          ",asetpts=PTS-STARTPTS,asetnsamples=n=" + frame +
          "[y];[x][y]concat=v=0:"
          "a=1[s];anullsrc=r=" +
          r + ":cl=mono:d=" + std::to_string(seconds + 1) +
          "[z]\" -map \"[s]\" -map \"[z]\" -c:a pcm_s16le -bsf:a:0 \"setts=ts=if(gte(PTS*TB\\," +
          std::to_string(moved) + ")\\,PTS+0.5/TB\\,PTS)\"");
}

// A whole FLAC file of sound, damaged by change at a share of its length:
// bytes zeroed, bytes cut, or garbage put between two frames.
std::string damagedFlac(const std::string& name, double at, const std::string& how) {
  std::string bytes = test::slurp(test::fixture("damage-src.flac", sound + "-c:a flac"));
  size_t from = size_t(double(bytes.size()) * at);
  if (how == "zeroed") {
    std::fill(bytes.begin() + long(from), bytes.begin() + long(from) + 2000, '\0');
  } else if (how == "cut") {
    bytes.erase(from, 5000);
  } else {
    size_t frame = bytes.find("\xff\xf8", from);
    std::string garbage(3000, '\0');
    for (size_t i = 0; i < garbage.size(); i++) garbage[i] = char((i * 7919 + 13) % 251);
    bytes.insert(frame, garbage);
  }
  test::spit(test::dir() + "/" + name, bytes);
  return test::dir() + "/" + name;
}

// WavPack whose blocks from a share of them to another have their bodies
// made noise, headers kept: the decoder refuses them, and a track of which
// more than half is refused has no sound, however it is read.
std::string refusedBlocks(const std::string& name, double from, double to) {
  std::string bytes = test::slurp(test::fixture("refused-src.wv", soundOf(10) + "-c:a wavpack"));
  std::vector<std::pair<size_t, size_t>> blocks;
  for (size_t at = bytes.find("wvpk"); at != std::string::npos && at + 8 <= bytes.size();
       at = bytes.find("wvpk", at + 1)) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (size_t(size) + 8 > bytes.size() - at) break;
    blocks.push_back({at, size_t(size) + 8});
    at += size_t(size) + 7;
  }
  uint32_t noise = 1;
  for (size_t j = 0; j < blocks.size(); j++) {
    double share = double(j) / double(blocks.size());
    if (share < from || share >= to) continue;
    auto [at, size] = blocks[j];
    for (size_t k = at + 48; k + 4 < at + size; k++) {
      noise = noise * 1103515245u + 12345u;
      bytes[k] = char(noise >> 16);
    }
  }
  test::spit(test::dir() + "/" + name, bytes);
  return test::dir() + "/" + name;
}

const std::string clicks =
    "-f lavfi -i \"aevalsrc='0.02*sin(2*PI*220*t)+0.8*exp(-200*mod(t\\,0.37))*"
    "sin(2*PI*1500*t)':s=44100:d=6\" -ac 2 -c:a libvorbis";

std::vector<Fault> faults() {
  return {
      // Each AAC frame (1024 samples) stamped 1000 samples after the one
      // before. The AAC files here fill no band with noise, so that legs meet.
      {"lying.m4a",
       [] {
         return test::fixture("lying.m4a", sound + "-c:a aac -aac_pns 0 -bsf:a setts=ts=N*1000");
       }},
      // Sound that is the same wherever it is cut (a steady level) where the
      // legs meet, in a file whose stamps lie: the sound there agrees
      // whatever the places, the state does not.
      {"lying-steady.nut",
       [] {
         return test::fixture(
             "lying-steady.nut",
             "-f lavfi -i "
             "'aevalsrc=if(between(t\\,1.5\\,3.5)\\,0.25\\,sin(2*PI*330*t)):d=6:s=48000' "
             "-ac 2 -c:a pcm_s16le -bsf:a setts=ts=N*1000");
       }},
      // The packets around 2.1 s, where a leg's sound starts to stand with
      // two legs, overwritten with noise.
      {"damaged.mp3",
       [] {
         std::string bytes =
             test::slurp(test::fixture("damaged-src.mp3", sound + "-ar 44100 -c:a libmp3lame"));
         size_t at = bytes.size() * 21 / 60;
         for (size_t i = 0; i < 1500; i++) bytes[at + i] = char((i * 7919) % 251);
         test::spit(test::dir() + "/damaged.mp3", bytes);
         return test::dir() + "/damaged.mp3";
       }},
      // An MPEG-4 file with its index first, cut at four fifths.
      {"cut.m4a",
       [] {
         return cutAt(
             "cut.m4a",
             test::fixture("cut-src.m4a", sound + "-c:a aac -aac_pns 0 -movflags +faststart"), 0.8);
       }},
      // WavPack cut past the middle: the read fails there, and the file left
      // holds what came before the failure, however it was read.
      {"cut.wv",
       [] {
         return cutAt("cut.wv",
                      test::fixture("cut-src.wv",
                                    "-f lavfi -i anoisesrc=d=48:c=pink:a=0.3:r=48000 -f lavfi -i "
                                    "sine=f=330:d=48:r=48000 -filter_complex [0][1]amerge=inputs=2 "
                                    "-c:a wavpack"),
                      0.52);
       }},
      // 44.1 kHz for one second, then 48 kHz, in one ADTS stream.
      {"changes.aac",
       [] {
         return joined(
             "changes.aac",
             {test::fixture("first.aac",
                            "-f lavfi -i sine=f=440:d=1:r=44100 -c:a aac -aac_pns 0 -f adts"),
              test::fixture("rest.aac", sound + "-c:a aac -aac_pns 0 -f adts")});
       }},
      // Vorbis whose block switches make the Ogg demuxer's packet times
      // wobble: a real sound from Debian's sound-theme-freedesktop, and clicks.
      {"alarm-clock-elapsed.oga",
       [] { return test::debian("/usr/share/sounds/freedesktop/stereo/alarm-clock-elapsed.oga"); }},
      {"clicks-halves.ogg", [] { return test::fixture("clicks-halves.ogg", clicks); }},
      // A first frame of 3 s, then short frames whose stamps move 0.5 s
      // later from 45 s on, beside a silent track: the longest frame so far,
      // how far stamps may stray, differs between the legs, so they must
      // not join. Matroska at 1 kHz the same.
      {"long-first-frame.nut",
       [] { return longFirstFrame("long-first-frame.nut", 48000, 60, 45); }},
      {"long-first-frame.mkv", [] { return longFirstFrame("long-first-frame.mkv", 1000, 60, 45); }},
      // Raw FLAC damaged before where legs meet and after: a leg that meets
      // damage is not taken, even once joined, and the one before reads on
      // from where it stands. The input the
      // differential fuzz target once found is kept.
      {"flac-zeroed-early.flac",
       [] { return damagedFlac("flac-zeroed-early.flac", 0.4, "zeroed"); }, 48000, 0.3, true, 5 * 48000},
      {"flac-zeroed-late.flac",
       [] { return damagedFlac("flac-zeroed-late.flac", 0.75, "zeroed"); }, 48000, 0.3, true, 5 * 48000},
      {"flac-cut.flac", [] { return damagedFlac("flac-cut.flac", 0.7, "cut"); }, 48000, 0.3, true,
       5 * 48000},
      {"flac-garbage.flac", [] { return damagedFlac("flac-garbage.flac", 0.6, "garbage"); }, 48000,
       0.3, true, 5 * 48000},
      // Refused packets are counted over the whole track, as reading alone
      // counts them: 40 % refused at the end is a track read, 60 % at the
      // start is none, whichever leg meets them.
      {"refused-end.wv", [] { return refusedBlocks("refused-end.wv", 0.6, 1); }, 48000, 0.3, true,
       5 * 48000},
      {"refused-start.wv", [] { return refusedBlocks("refused-start.wv", 0, 0.6); }, 48000, 0.3,
       true, 0, false},
      {"flac-fuzz.flac",
       [] { return std::string(TESSIVO_SOURCE_DIR) + "/fuzz/regress/halves-flac-parser-after-seek.flac"; },
       8000, 0.3, true, 0, false},
      // AAC encodes joined without re-encoding, in MPEG-4 by ffmpeg's concat
      // demuxer and as ADTS by copying, as long as the command would split
      // them: the first encode's noise substitution draws from a generator
      // whose state the legs do not share, the second's none.
      {"join.m4a",
       [] {
         std::string p1 = test::fixture(
             "join1.m4a", "-f lavfi -i anoisesrc=d=15:c=pink:r=44100:seed=1 -ac 2 -c:a aac");
         std::string p2 =
             test::fixture("join2.m4a", "-f lavfi -i sine=f=330:d=10:r=44100 -ac 2 -c:a aac");
         test::spit(test::dir() + "/join.txt", "file '" + p1 + "'\nfile '" + p2 + "'\n");
         return test::fixture("join.m4a", "-f concat -safe 0 -i " +
                                              test::quote(test::dir() + "/join.txt") + " -c copy");
       },
       44100, 0.3, true, 24 * 44100},
      {"join.aac",
       [] {
         std::string p1 = test::fixture(
             "join1.m4a", "-f lavfi -i anoisesrc=d=15:c=pink:r=44100:seed=1 -ac 2 -c:a aac");
         std::string p2 =
             test::fixture("join2.m4a", "-f lavfi -i sine=f=330:d=10:r=44100 -ac 2 -c:a aac");
         return joined("join.aac",
                       {test::fixture("join1.aac", "-i " + test::quote(p1) + " -c copy -f adts"),
                        test::fixture("join2.aac", "-i " + test::quote(p2) + " -c copy -f adts")});
       },
       44100, 0.3, true, 24 * 44100},
      // Several streams laid end to end, whose stamps start over where each
      // begins, are read alone.
      {"chained.ogg",
       [] {
         return joined("chained.ogg",
                       {test::fixture("ha.ogg", sound + "-ar 44100 -c:a libvorbis"),
                        test::fixture("hb.ogg", "-f lavfi -i sine=d=6:r=48000 -c:a libvorbis")});
       },
       48000, 0.3, false, 11 * 48000},
      {"joined.flac",
       [] {
         return joined("joined.flac",
                       {test::fixture("ha.flac", sound + "-sample_fmt s16 -c:a flac"),
                        test::fixture("hb.flac", "-f lavfi -i sine=d=6:r=48000 -c:a flac")});
       },
       48000, 0.3, false, 11 * 48000},
  };
}

class RelayFaults : public testing::TestWithParam<std::tuple<Fault, size_t>> {};

TEST_P(RelayFaults, SameAsReadingAlone) {
  const auto& [c, n] = GetParam();
  std::string f = c.make();
  auto once = extract(f, c.rate, alone);
  auto relay = extract(f, c.rate, {c.seconds, n});
  EXPECT_EQ(relay.result, once.result);
  EXPECT_EQ(relay.error, once.error);
  EXPECT_GE(once.wav.size(), 44 + 6 * c.least);
  EXPECT_EQ(relay.wav.size(), once.wav.size());
  EXPECT_TRUE(relay.wav == once.wav);
  bool aac = f.ends_with(".m4a") || f.ends_with(".aac");
  if (c.split && (!aac || media::noiseCountedForTesting())) {
    EXPECT_NE(relay.split, media::Split::none);
  } else {
    EXPECT_EQ(relay.split, media::Split::none);
  }
  if (c.steps) risesInSteps(relay.progress, false);
}

INSTANTIATE_TEST_SUITE_P(Files, RelayFaults,
                         testing::Combine(testing::ValuesIn(faults()), testing::ValuesIn(legCounts)),
                         nameWithLegs<Fault>);

// A codec whose decoder carries state from the first frame on (MPEG layer
// II's rounding residue) never settles: taken as one that does, each leg
// after the first finds out from its own decoders and gives up before it
// is met, and the reading is reading alone.
TEST(RelayFaults, AStateThatNeverSettlesIsFoundEarly) {
  std::string f = test::fixture("settle.mp2", sound + "-c:a mp2 -b:a 192k");
  media::settleAfterForTesting("mp2", 2);
  auto once = extract(f, 48000, alone);
  auto relay = extract(f, 48000, legs(4));
  media::settleAfterForTesting("mp2", -1);
  ASSERT_EQ(once.result, tessivo::Pumped::done) << once.error;
  EXPECT_EQ(relay.split, media::Split::unsettled);
  EXPECT_TRUE(relay.wav == once.wav);
}

// The command itself on a track long enough to be read in legs: the WAV is
// the one reading alone gives, the progress rises to "p=1".
TEST(RelayCommand, LongTrack) {
  std::string f = test::fixture(
      "long.mp3", "-f lavfi -i anoisesrc=d=25:c=pink:a=0.3:r=44100 -ac 2 -c:a libmp3lame");
  std::string out = test::dir() + "/long-out.wav";
  auto r = test::tessivo({"extract", f, "0", "48000", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  risesInSteps(r.out, true);
  EXPECT_TRUE(test::slurp(out) == extract(f, 48000, alone).wav);
  // The command's own parting does read this track in legs (on two cores):
  // the comparison above would hold as well if nothing were split.
  if (std::thread::hardware_concurrency() >= 2) {
    EXPECT_EQ(extract(f, 48000, {}).split, media::Split::joined);
  }
}

}  // namespace

// A read error that the last leg meets once it has been joined (a disk that
// slows past 60 % of the file and fails past 95 %, a stand-in preloaded):
// it is the run's, not lost with the leg. The run fails, the
// WAV keeps its provisional header and the sound read before the failure.
TEST(RelayCommand, AFailureAfterTheJoin) {
  if (test::sanitized) GTEST_SKIP() << "the sanitizers' runtimes must come first among libraries";
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: one leg";
  std::string f = test::fixture("late-failure.wav",
                                "-f lavfi -i anoisesrc=d=120:c=pink:r=48000 -ac 2 -c:a pcm_s16le");
  for (const char* fail : {"0.7", "0.95"}) {
    SCOPED_TRACE(fail);
    const std::vector<std::string> env = {std::string("LD_PRELOAD=") + TESSIVO_BADREAD,
                                          "BADREAD_INPUT=" + f, "BADREAD_SLOW=0.6",
                                          std::string("BADREAD_FAIL=") + fail};
    std::string out = test::dir() + "/late-failure-out.wav";
    auto r = test::launch({TESSIVO_BIN, env}, {"extract", f, "0", "48000", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "lecture interrompue : erreur de lecture du fichier (erreur d'entrée-sortie)\n");
    EXPECT_EQ(r.out.find("p=1\n"), std::string::npos);
    std::string wav = test::slurp(out);
    ASSERT_GE(wav.size(), 44u);
    auto provisional = tessivo::header(0, 48000);
    EXPECT_TRUE(wav.substr(0, 44) == std::string(provisional.begin(), provisional.end()));
    // Most of the sound, not the first legs alone: the very bytes that
    // reading alone (on one core) keeps before the same failure.
    EXPECT_GT(wav.size() - 44, size_t((std::stod(fail) - 0.1) * 120 * 48000 * 6));
    std::string aloneOut = test::dir() + "/late-failure-alone.wav";
    test::Program one{TESSIVO_BIN, env};
    one.oneCore = true;
    auto once = test::launch(one, {"extract", f, "0", "48000", aloneOut});
    EXPECT_EQ(once.status, 1);
    EXPECT_EQ(once.err, r.err);
    std::string alone = test::slurp(aloneOut);
    EXPECT_TRUE(alone == wav) << alone.size() << " alone, " << wav.size() << " in legs";
  }
}
