// Track descriptions, the report, and the probe command end to end.
#include "probe/probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "main/tessivo.h"
#include "util.h"

namespace {

using nlohmann::json;

// Builds a track in memory, so the description tests need no media file. Only the descriptor is
// filled; a test sets language or size itself where it matters. Leaving out the audio part is what
// makes a track count as not audio for audioDesc.
media::Track withCode(uint32_t code, std::optional<media::AudioBasic> audio = std::nullopt) {
  media::Track t;
  t.desc = media::Desc{code, audio};
  return t;
}

// The code is read from its high byte down, so 0x61616320 is a, a, c, space and gives "aac".
// Spaces, tabs and 0xA0 go from both ends only: the two spaces inside "a  b" stay. Line feed,
// carriage return, NUL and 0x85 are not trimmed. A byte above 0x7F comes out as two bytes of
// UTF-8, as 0xE9 becomes C3 A9.
TEST(FourCC, BytesReadAsLatin1AndTrimmed) {
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0x61616320, "aac"},
      {0x61766331, "avc1"},
      {0x6C70636D, "lpcm"},
      {0x2E6D7033, ".mp3"},
      {0x20616263, "abc"},
      {0x61202062, "a  b"},
      {0x616263A0, "abc"},
      {0x61626385, "abc\xC2\x85"},
      {0x636166E9, "caf\xC3\xA9"},
      {0x20202020, ""},
      {0x09A02009, ""},
      {0x0A61620D, "\nab\r"},
      {0x00000018, std::string("\0\0\0\x18", 4)},
  };
  // The code is printed in hex on failure because the text may be empty or hold control
  // characters.
  for (auto& [c, text] : cases) EXPECT_EQ(tessivo::fourCC(withCode(c)), text) << std::hex << c;
}

// The rate is cut toward zero, not rounded: 22050.75 gives 22050 and -3.9 gives -3. A value that
// is not finite, or is too large such as 1e300, gives "?" in place of a number. A code that trims
// to nothing still keeps its comma, so the text then starts with ", ".
TEST(AudioDesc, RateTruncatedAndEdgeValues) {
  const uint32_t aac = 0x61616320;
  const std::vector<std::pair<media::Track, std::string>> cases = {
      {withCode(aac, media::AudioBasic{48000, 2}), "aac, 48000 Hz, 2 ch"},
      {withCode(aac, media::AudioBasic{22050.75, 1}), "aac, 22050 Hz, 1 ch"},
      {withCode(aac, media::AudioBasic{0.5, 0}), "aac, 0 Hz, 0 ch"},
      {withCode(aac, media::AudioBasic{-3.9, 2}), "aac, -3 Hz, 2 ch"},
      {withCode(aac, media::AudioBasic{NAN, 2}), "aac, ? Hz, 2 ch"},
      {withCode(aac, media::AudioBasic{1e300, 2}), "aac, ? Hz, 2 ch"},
      {withCode(aac, media::AudioBasic{INFINITY, 2}), "aac, ? Hz, 2 ch"},
      {withCode(0x20202020, media::AudioBasic{44100, 2}), ", 44100 Hz, 2 ch"},
      {withCode(media::fourcc("avc1")), "avc1"},  // not audio: no suffix
  };
  for (auto& [track, text] : cases) EXPECT_EQ(tessivo::audioDesc(track), text);
}

TEST(Report, Fields) {
  media::Track a1 = withCode(0x61616320, media::AudioBasic{48000, 2});
  a1.language = "fra";
  media::Track a2 = withCode(media::fourcc("lpcm"), media::AudioBasic{48000, 1});
  media::Track v = withCode(media::fourcc("avc1"));
  v.size = {1920, 1080};
  // The worked example, byte for byte in one member order.
  auto r = json::parse(tessivo::report(12.5, {&a1, &a2}, &v));
  // Both sides are parsed before they are compared, so the order of members in the report is free.
  // Note that n counts from 0 while the label counts from 1, and that a2, which has no language,
  // gets no parentheses.
  EXPECT_EQ(
      r,
      json::parse(
          R"({"duration":12.5,"audio":[{"n":0,"label":"Piste 1 (fra) — aac, 48000 Hz, 2 ch"},{"n":1,"label":"Piste 2 — lpcm, 48000 Hz, 1 ch"}],"video":{"codec":"avc1","desc":"avc1 1920x1080"}})"));

  media::Track odd = withCode(0x00000018);
  // Sizes lose their sign and their fraction: -853.33 by 480.9 must read 853x480.
  odd.size = {-853.33, 480.9};
  media::Track empty = withCode(0x61616320, media::AudioBasic{44100, 2});
  // A language that is present but empty is not the same as none: the label keeps its empty
  // parentheses.
  empty.language = "";
  media::Track bad = withCode(0x61616320, media::AudioBasic{44100, 2});
  // These bytes are not valid UTF-8. Each one must become a replacement character (EF BF BD), so
  // that the report stays valid JSON instead of failing.
  bad.language = "\xFF\xFE";
  std::string line = tessivo::report(NAN, {&empty, &bad}, &odd);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find(R"("codec":"\u0000\u0000\u0000\u0018")"), std::string::npos) << line;
  auto o = json::parse(line);
  // A duration that is not finite becomes the integer 0, so the type is checked as well as the
  // value.
  EXPECT_TRUE(o["duration"].is_number_integer());
  EXPECT_EQ(o["duration"], 0);
  // The length is given because the text begins with NUL bytes, where a plain literal would end: 4
  // bytes of code, a space and 7 of size make 12.
  EXPECT_EQ(o["video"]["desc"], std::string("\0\0\0\x18 853x480", 12));
  EXPECT_EQ(o["audio"][0]["label"], "Piste 1 () — aac, 44100 Hz, 2 ch");
  EXPECT_EQ(o["audio"][1]["label"], "Piste 2 (\xEF\xBF\xBD\xEF\xBF\xBD) — aac, 44100 Hz, 2 ch");

  media::Track huge = withCode(media::fourcc("avc1"));
  huge.size = {INFINITY, 1e30};
  auto h = json::parse(tessivo::report(INFINITY, {}, &huge));
  EXPECT_EQ(h["video"]["desc"], "avc1 ?x?");
  EXPECT_EQ(h["audio"], json::array());
  EXPECT_EQ(h["duration"], 0);
  // Without a picture track the video member is still there, as null. A negative duration passes
  // through unchanged, unlike one that is not finite.
  EXPECT_TRUE(json::parse(tessivo::report(-2, {}, nullptr))["video"].is_null());
  EXPECT_EQ(json::parse(tessivo::report(-2, {}, nullptr))["duration"], -2.0);
  // Durations read back as the same double.
  double d = 0.1 + 0.2;
  // Exact equality is meant: 0.1 + 0.2 is not the double nearest 0.3, so a report written with too
  // few digits would read back as another value.
  EXPECT_EQ(json::parse(tessivo::report(d, {}, nullptr))["duration"].get<double>(), d);
}

using test::ffprobe;

// Runs the command on a file that must succeed and returns its parsed report. Standard output must
// hold exactly one line and standard error nothing. The checks are EXPECT because ASSERT cannot be
// used in a function that returns a value; output that is not JSON makes the parse throw.
json probe(const std::string& f) {
  auto r = test::tessivo({"probe", f});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  return json::parse(r.out);
}

TEST(Probe, WorkedExampleAsMov) {
  auto f = test::fixture("example.mov",
                         "-f lavfi -i testsrc2=s=1920x1080:r=25:d=2 "
                         "-f lavfi -i sine=f=440:r=48000:d=2 -f lavfi -i sine=f=880:r=48000:d=2 "
                         "-map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast -c:a:0 aac "
                         "-ac:a:0 2 -c:a:1 pcm_s16le -metadata:s:a:0 language=fra");
  // Arguments after the file are ignored, not refused.
  auto r = test::tessivo({"probe", f, "extra", "args"});
  EXPECT_EQ(r.status, 0);
  auto j = json::parse(r.out);
  // The raw bytes of the labels: the em dash is written as UTF-8, not escaped.
  EXPECT_NE(r.out.find("\"Piste 1 (fra) \xE2\x80\x94 aac, 48000 Hz, 2 ch\""), std::string::npos);
  EXPECT_EQ(j["audio"], json::parse(R"([{"n":0,"label":"Piste 1 (fra) — aac, 48000 Hz, 2 ch"},)"
                                    R"({"n":1,"label":"Piste 2 — lpcm, 48000 Hz, 1 ch"}])"));
  EXPECT_EQ(j["video"], json::parse(R"({"codec":"avc1","desc":"avc1 1920x1080"})"));
  EXPECT_NEAR(j["duration"].get<double>(),
              std::stod(ffprobe(f)["format"]["duration"].get<std::string>()), 1e-3);
}

TEST(Probe, AgreesWithFfprobeAcrossContainers) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"av.mkv",
       "-f lavfi -i testsrc2=s=640x360:d=1 -f lavfi -i sine=d=1:r=44100 "
       "-c:v libx264 -preset ultrafast -c:a libvorbis -ac 2"},
      {"av.webm",
       "-f lavfi -i testsrc2=s=320x240:d=1 -f lavfi -i sine=d=1 -c:v libvpx "
       "-c:a libopus"},
      {"av.mpg",
       "-f lavfi -i testsrc2=s=352x288:d=1 -f lavfi -i sine=d=1:r=48000 "
       "-c:v mpeg2video -c:a mp2"},
      {"av.ts",
       "-f lavfi -i testsrc2=s=320x240:d=1 -f lavfi -i sine=d=1:r=48000 "
       "-c:v libx264 -preset ultrafast -c:a aac"},
      {"av.mxf",
       "-f lavfi -i testsrc2=s=320x240:d=1 -f lavfi -i sine=d=1:r=48000 "
       "-c:v mpeg2video -c:a pcm_s16le"},
      {"a.flac", "-f lavfi -i sine=d=1:r=96000 -c:a flac"},
      {"a.wav", "-f lavfi -i sine=d=1:r=22050 -ac 6 -c:a pcm_s24le"},
      {"a.ogg", "-f lavfi -i sine=d=1.5 -c:a libvorbis"},
      {"a.mp3", "-f lavfi -i sine=d=1 -c:a libmp3lame"},
  };
  for (auto& [name, args] : files) {
    auto f = test::fixture(name, args);
    auto ours = probe(f);
    auto theirs = ffprobe(f);
    double d = std::stod(theirs["format"]["duration"].get<std::string>());
    EXPECT_NEAR(ours["duration"].get<double>(), d, 0.05) << name;
    // Counts audio streams only, since our n is a place among the audio tracks and not ffprobe's
    // stream index: in a file with video first, stream 1 is our track 0.
    size_t n = 0;
    for (auto& s : theirs["streams"]) {
      if (s["codec_type"] == "audio") {
        // Only the end of the label is compared, so the codec's name, which the two tools may
        // write differently, plays no part.
        std::string tail = ", " + s["sample_rate"].get<std::string>() + " Hz, " +
                           std::to_string(s["channels"].get<int>()) + " ch";
        std::string label = ours["audio"][n]["label"];
        EXPECT_TRUE(label.ends_with(tail)) << name << ": " << label;
        EXPECT_EQ(ours["audio"][n]["n"], n);
        n++;
      } else if (s["codec_type"] == "video") {
        std::string size =
            std::to_string(s["width"].get<int>()) + "x" + std::to_string(s["height"].get<int>());
        // The space before the size keeps a longer width from matching: "1320x240" also ends with
        // "320x240".
        EXPECT_TRUE(ours["video"]["desc"].get<std::string>().ends_with(" " + size)) << name;
      }
    }
    // By now n is the number of audio streams ffprobe saw, so this catches tracks that we report
    // in excess.
    EXPECT_EQ(ours["audio"].size(), n) << name;
  }
}

TEST(Probe, Shapes) {
  auto audioOnly = probe(test::fixture("only.m4a", "-f lavfi -i sine=d=1 -c:a aac"));
  EXPECT_TRUE(audioOnly["video"].is_null());
  EXPECT_EQ(audioOnly["audio"].size(), 1u);

  auto videoOnly = probe(test::fixture("only.mp4",
                                       "-f lavfi -i testsrc2=s=320x240:d=1 "
                                       "-c:v libx264 -preset ultrafast"));
  EXPECT_EQ(videoOnly["audio"], json::array());
  EXPECT_EQ(videoOnly["video"]["desc"], "avc1 320x240");

  std::string ten;
  for (int i = 0; i < 10; i++)
    ten += "-f lavfi -i sine=d=0.3:f=" + std::to_string(300 + i * 50) + " ";
  // Without a map for each input, ffmpeg would keep a single audio stream of the ten.
  for (int i = 0; i < 10; i++) ten += "-map " + std::to_string(i) + " ";
  auto many = probe(test::fixture("ten.mka", ten + "-c:a flac"));
  ASSERT_EQ(many["audio"].size(), 10u);
  EXPECT_EQ(many["audio"][9]["n"], 9);
  EXPECT_TRUE(many["audio"][9]["label"].get<std::string>().starts_with("Piste 10 — flac"));

  auto turned = probe(test::rotated());
  EXPECT_EQ(turned["video"]["desc"], "avc1 320x180");
}

TEST(Probe, NotMediaFailsWithNothingOnStandardOutput) {
  test::spit(test::dir() + "/readme.txt", "pas une vidéo\n");
  auto r = test::tessivo({"probe", test::dir() + "/readme.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "format non lu par macOS (MXF, DNxHD et certains codecs ne sont pas pris en charge : "
            "exporte un MOV ou un WAV)\n");
}

// A selector is an optional sign and decimal digits, with nothing before or after, and its value
// must lie below the count: "7" is refused for 7 tracks while "00007" is 7 for 8. "-0" is accepted
// as 0. Values too large must be refused and not wrap: 18446744073709551617 is 2^64 + 1, which
// would wrap to 1, a valid place among 3.
TEST(Pick, Positions) {
  const std::vector<std::tuple<std::string, size_t, std::optional<size_t>>> cases = {
      {"0", 1, 0},
      {"1", 1, {}},
      {"+0", 1, 0},
      {"-0", 1, 0},
      {"00007", 8, 7},
      {"7", 7, {}},
      {"-1", 3, {}},
      {"", 3, {}},
      {" 0", 3, {}},
      {"0 ", 3, {}},
      {"1.0", 3, {}},
      {"0x1", 3, {}},
      {"+", 3, {}},
      {"-", 3, {}},
      {"+-1", 3, {}},
      {"--1", 3, {}},
      {"MIX", 3, {}},
      {"mix", 3, {}},
      {"\xD9\xA1", 3, {}},
      {"18446744073709551617", 3, {}},
      {"99999999999999999999", 3, {}},
      {"-9223372036854775808", 3, {}},
      {"9223372036854775807", 3, {}},
      {"2", 3, 2},
  };
  for (auto& [sel, count, want] : cases) EXPECT_EQ(tessivo::position(sel, count), want) << sel;
}

TEST(Pick, MixAndMessages) {
  media::Track t1, t2;
  // The track list is shared state that pick reads, and it holds pointers to this test's locals.
  // Results are compared by address, so the two identical tracks can still be told apart.
  tessivo::audio = {&t1, &t2};
  EXPECT_EQ(tessivo::pick("mix"), tessivo::audio);
  EXPECT_EQ(tessivo::pick("+1"), std::vector<const media::Track*>{&t2});
  // "mix" is matched whole and as written: nothing that starts, ends or
  // differs in case from it selects the mix.
  for (const char* near : {"mixx", "Mix", "mix ", "0mix", " mix", "mi", "MIX"})
    EXPECT_EXIT(tessivo::pick(near), ::testing::ExitedWithCode(1),
                std::string("^piste audio ") + near + " absente\n$")
        << near;
  // With no tracks the mix is an empty selection and no error, whereas a number, even 0, ends the
  // process. This also leaves no pointers to the locals in the shared list.
  tessivo::audio = {};
  EXPECT_TRUE(tessivo::pick("mix").empty());
  // The exit happens in a child process, so the test goes on after it. The empty selector is put
  // into the message as it is, hence the two spaces in a row.
  EXPECT_EXIT(tessivo::pick(""), ::testing::ExitedWithCode(1), "^piste audio  absente\n$");
  EXPECT_EXIT(tessivo::pick("0"), ::testing::ExitedWithCode(1), "^piste audio 0 absente\n$");
}

}  // namespace
