// The proxy command: its failures, the files it writes (read back with
// ffprobe), its progress lines, and the wait over a scripted session.
#include "proxy/proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "media/write/output.h"
#include "util.h"

namespace {

using nlohmann::json;

using test::ffprobe;
using test::stream;

const std::string usage = "usage : tessivo proxy <fichier> <piste|mix> <sortie.mp4>\n";

std::string clip(const std::string& name, const std::string& video, const std::string& more = "") {
  return test::fixture(name, "-f lavfi -i " + video + " " + more);
}

TEST(Proxy, Failures) {
  const std::string d = test::dir();
  auto av = clip("pav.mp4", "testsrc2=s=320x240:d=0.5",
                 "-f lavfi -i sine=d=0.5 -c:v libx264 -preset ultrafast -c:a aac");
  auto sound = test::fixture("psound.m4a", "-f lavfi -i sine=d=0.5 -c:a aac");
  auto silent = clip("psilent.mp4", "testsrc2=s=320x240:d=0.5", "-c:v libx264 -preset ultrafast");
  test::spit(d + "/ptext.txt", "rien\n");
  std::filesystem::create_directory(d + "/adir");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{d + "/absent.mp4"}, "fichier introuvable : " + d + "/absent.mp4\n"},
      {{av}, usage},
      {{av, "0"}, usage},
      {{sound, "0", d + "/x.mp4"}, "aucune piste vidéo\n"},
      {{sound, "zz", d + "/x.mp4"}, "aucune piste vidéo\n"},
      {{d + "/ptext.txt", "mix", d + "/x.mp4"}, "aucune piste vidéo\n"},
      {{av, "5", d + "/x.mp4"}, "piste audio 5 absente\n"},
      {{av, "MIX", d + "/x.mp4"}, "piste audio MIX absente\n"},
      {{silent, "0", d + "/x.mp4"}, "piste audio 0 absente\n"},
      {{av, "0", av}, "copie impossible : la sortie est le fichier d'entrée\n"},
  };
  std::string before = test::slurp(av);
  for (const Case& c : cases) {
    std::vector<std::string> args{"proxy"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = test::tessivo(args);
    EXPECT_EQ(r.err, c.err) << args.size();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(d + "/x.mp4"));
  }
  EXPECT_EQ(test::slurp(av), before);

  // A directory as output is never removed: the export itself fails.
  auto r = test::tessivo({"proxy", av, "0", d + "/adir"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "copie impossible : la sortie n'est pas un fichier ordinaire\n");
  EXPECT_TRUE(std::filesystem::is_directory(d + "/adir"));
}

json proxy(const std::string& in, const std::string& sel, const std::string& name,
           const std::string& cwd = "") {
  std::string out = name.starts_with("/") || !cwd.empty() ? name : test::dir() + "/" + name;
  auto r = test::tessivo({"proxy", in, sel, out}, cwd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("p=1\n")) << r.out;
  return ffprobe(cwd.empty() ? out : cwd + "/" + out);
}

TEST(Proxy, PictureSizes) {
  struct Case {
    const char* name;
    std::string source;
    int w, h;
  };
  const std::vector<Case> cases = {
      {"s1080.mp4", "testsrc2=s=1920x1080:d=0.4", 960, 540},
      {"s1440.mp4", "testsrc2=s=1440x1080:d=0.4", 720, 540},
      {"s360.mp4", "testsrc2=s=640x360:d=0.4", 640, 360},
      // Truly odd: FFV1 keeps any size, where x264 would round it.
      {"sodd.mkv", "testsrc2=s=642x362:d=0.4 -vf format=yuv444p,crop=641:361:0:0 -c:v ffv1", 640,
       360},
      {"sana.mp4", "testsrc2=s=720x576:d=0.4 -vf setsar=16/15", 720, 540},
      {"s10bit.mkv", "testsrc2=s=320x240:d=0.4 -pix_fmt yuv420p10le", 320, 240},
      {"sportrait.mp4", "testsrc2=s=1080x1920:d=0.4", 304, 540},
  };
  for (const Case& c : cases) {
    bool coded = c.source.find("-c:v") != std::string::npos;
    auto in = test::fixture(
        c.name, "-f lavfi -i " + c.source + (coded ? "" : " -c:v libx264 -preset ultrafast"));
    if (coded) {
      EXPECT_EQ(test::pictureSize(in), std::make_pair(641, 361));  // the source really is odd
    }
    std::string out = std::string("out-") + c.name + ".mp4";
    auto v = stream(proxy(in, "mix", out), "video");
    EXPECT_GT(test::ssim(test::dir() + "/" + out, in), 0.9) << c.name;
    EXPECT_EQ(v["width"], c.w) << c.name;
    EXPECT_EQ(v["height"], c.h) << c.name;
    EXPECT_EQ(v["pix_fmt"], "yuv420p") << c.name;
    EXPECT_EQ(v["codec_name"], "h264") << c.name;
    EXPECT_EQ(v["profile"], "High") << c.name;
    std::string sar = v.value("sample_aspect_ratio", "1:1");
    EXPECT_TRUE(sar == "1:1" || sar == "0:1") << c.name << " " << sar;
  }
}

// The turn a file's display matrix gives its pictures, in degrees, as
// ffprobe reads it; 0 for none.
int rotation(const json& video) {
  for (auto& sd : video.value("side_data_list", json::array()))
    if (sd.contains("rotation")) return sd["rotation"].get<int>();
  return 0;
}

// A phone's picture stored on its side: the proxy keeps the pictures as
// stored and carries the same turn, clockwise or not, on its track.
TEST(Proxy, RotationIsKeptOnTheTrack) {
  for (bool clockwise : {true, false}) {
    SCOPED_TRACE(clockwise);
    std::string name = clockwise ? "prot-cw.mp4" : "prot-ccw.mp4";
    auto in = test::rotated(name, "-f lavfi -i testsrc2=s=320x180:d=0.4", clockwise);
    int turn = rotation(stream(ffprobe(in), "video"));
    ASSERT_EQ(turn, clockwise ? -90 : 90);
    auto v = stream(proxy(in, "mix", name + ".proxy.mp4"), "video");
    EXPECT_EQ(v["width"], 320);  // the picture is not turned
    EXPECT_EQ(rotation(v), turn);
    // A player shows it as the source: the same picture, turned alike.
    std::string shown = test::dir() + "/" + name + ".shown.mp4";
    EXPECT_EQ(test::sh("ffmpeg -nostdin -v error -y -i " +
                       test::quote(test::dir() + "/" + name + ".proxy.mp4") +
                       " -c:v libx264 -preset ultrafast " + test::quote(shown)),
              0);
    EXPECT_EQ(test::pictureSize(shown), std::make_pair(180, 320));
    EXPECT_GT(test::ssim(shown, in), 0.9);
    // A picture that is scaled: the turn's translation follows it, in
    // the proxy's own size.
    std::string big = clockwise ? "prot-cw-720.mp4" : "prot-ccw-720.mp4";
    auto in720 = test::rotated(big, "-f lavfi -i testsrc2=s=1280x720:d=0.2", clockwise);
    proxy(in720, "mix", big + ".proxy.mp4");
    const std::vector<int32_t> cw = {0, 0x10000, 0, -0x10000, 0, 0, 540 << 16, 0, 1 << 30},
                               ccw = {0, -0x10000, 0, 0x10000, 0, 0, 0, 960 << 16, 1 << 30};
    EXPECT_EQ(test::trackMatrix(test::dir() + "/" + big + ".proxy.mp4"), clockwise ? cw : ccw);
  }
}

TEST(Proxy, TracksDurationAndLayout) {
  auto in = test::fixture("p3a.mov",
                          "-f lavfi -i testsrc2=s=640x360:r=25:d=2 "
                          "-f lavfi -i sine=f=500:r=44100:d=2 -f lavfi -i sine=f=700:r=37800:d=2 "
                          "-f lavfi -i sine=f=900:d=2 -map 0 -map 1 -map 2 -map 3 "
                          "-c:v libx264 -preset ultrafast -c:a pcm_s16le -ac:a:1 2 -ac:a:2 2");
  auto probe = proxy(in, "mix", "p3a-out");  // no .mp4: still MPEG-4
  int audio = 0;
  for (auto& s : probe.value("streams", json::array())) audio += s["codec_type"] == "audio";
  EXPECT_EQ(audio, 1);
  auto a = stream(probe, "audio");
  EXPECT_EQ(a["codec_name"], "aac");
  EXPECT_EQ(a["profile"], "LC");
  EXPECT_EQ(a["channels"], 1);  // the first track, mono, stays mono
  EXPECT_EQ(a["sample_rate"], "44100");
  EXPECT_NE(probe["format"]["format_name"].get<std::string>().find("mp4"), std::string::npos);
  double d = std::stod(probe["format"]["duration"].get<std::string>());
  EXPECT_NEAR(d, 2.0, 0.04 + 1e-9);

  auto second = stream(proxy(in, "1", "p3a-1.mp4"), "audio");
  EXPECT_EQ(second["channels"], 2);
  EXPECT_EQ(second["sample_rate"], "48000");  // 37800 Hz is no AAC rate

  // The index comes before the media data.
  std::string bytes = test::slurp(test::dir() + "/p3a-out");
  ASSERT_NE(bytes.find("moov"), std::string::npos);
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));

  // Video only with "mix" on an input without sound.
  auto mute = clip("pmute.mp4", "testsrc2=s=320x240:d=0.4", "-c:v libx264 -preset ultrafast");
  EXPECT_TRUE(stream(proxy(mute, "mix", "pmute-out.mp4"), "audio").is_null());
}

TEST(Proxy, ReplacesAnOldOutputAndTakesRelativePaths) {
  std::filesystem::copy_file(
      clip("prel.mp4", "testsrc2=s=320x240:d=0.4", "-c:v libx264 -preset ultrafast"),
      test::dir() + "/prel.mp4");
  test::spit(test::dir() + "/old.mp4", "old contents");
  auto probe = proxy("prel.mp4", "mix", "old.mp4", test::dir());
  EXPECT_EQ(stream(probe, "video")["width"], 320);
  EXPECT_NE(test::slurp(test::dir() + "/old.mp4"), "old contents");
}

TEST(Proxy, ProgressWhileItRuns) {
  auto longer = test::fixture("plong.mp4",
                              "-f lavfi -i testsrc2=s=1920x1080:r=30:d=8 "
                              "-f lavfi -i sine=d=8 -c:v libx264 -preset ultrafast "
                              "-c:a aac");
  const test::Program held{TESSIVO_BIN, {}, true};
  auto r = test::launch(held, {"proxy", longer, "0", test::dir() + "/plong-out.mp4"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<double> values = test::progress(r.out);
  ASSERT_GE(values.size(), 2u) << r.out;
  for (size_t i = 1; i < values.size(); i++) EXPECT_GE(values[i], values[i - 1]);
  EXPECT_LT(values.front(), values.back());
  EXPECT_LT(values.back(), 1.0);  // 1 only once the file is complete
  // A header that gives a quarter of the real length: the work goes on past
  // it, and its lines stay below 1 until the file is complete.
  {
    std::string bytes = test::slurp(longer);
    size_t at = bytes.find("mvhd");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes[at + 4], 0);  // version 0: the duration is 20 bytes in
    uint32_t dur = 0;
    for (int b = 0; b < 4; b++) dur = dur << 8 | uint8_t(bytes[at + 20 + size_t(b)]);
    dur /= 4;
    for (int b = 0; b < 4; b++) bytes[at + 20 + size_t(b)] = char(dur >> (24 - 8 * b));
    std::string lying = test::dir() + "/plong-lying.mp4";
    test::spit(lying, bytes);
    auto l = test::launch(held, {"proxy", lying, "0", test::dir() + "/plong-lying-out.mp4"});
    ASSERT_EQ(l.status, 0) << l.err;
    std::vector<double> past = test::progress(l.out);
    ASSERT_GE(past.size(), 2u) << l.out;
    for (double v : past) EXPECT_LT(v, 1.0) << l.out;
    EXPECT_EQ(past.back(), 0.999);
  }
  // The first line reached the reader long before the end, not all at once.
  EXPECT_LT(r.lineTimes.front(), r.ended - 0.4);

  // An editor can seek in it: a key frame at least every two seconds.
  std::string keys = test::shOut(
      "ffprobe -v error -select_streams v -skip_frame nokey -show_entries frame=pts_time "
      "-of csv=p=0 " +
      test::quote(test::dir() + "/plong-out.mp4"));
  std::vector<double> at;
  for (size_t i = 0; i < keys.size();) {
    size_t nl = keys.find('\n', i);
    std::string line = keys.substr(i, nl - i);
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
      at.push_back(std::stod(line));
    i = nl == std::string::npos ? keys.size() : nl + 1;
  }
  at.push_back(8.0);
  ASSERT_GE(at.size(), 5u) << keys;
  for (size_t i = 1; i < at.size(); i++) EXPECT_LE(at[i] - at[i - 1], 2.0 + 1e-6) << keys;

  auto brief = clip("pbrief.mp4", "testsrc2=s=160x120:d=0.2", "-c:v libx264 -preset ultrafast");
  auto b = test::tessivo({"proxy", brief, "mix", test::dir() + "/pbrief-out.mp4"});
  EXPECT_EQ(b.out, "p=1\n");
}

// A session that plays a script on a thread of its own.
class Scripted : public media::Export {
 public:
  std::vector<float> steps;  // progress values, one every 0.3 s
  media::Status end = media::Status::completed;
  std::atomic<bool> cancelled{false};
  std::optional<media::Error> err;
  std::chrono::milliseconds last{0};  // before it ends, after the steps

  ~Scripted() override {
    if (t_.joinable()) t_.join();
  }
  void start(std::function<void()> done) override {
    t_ = std::thread([this, done] {
      for (float s : steps) {
        if (cancelled) {
          end = media::Status::failed;
          break;
        }
        progress_ = s;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      std::this_thread::sleep_for(last);
      done();
    });
  }
  void cancel() override { cancelled = true; }
  float progress() const override { return progress_; }
  media::Status status() const override { return end; }
  std::optional<media::Error> error() const override { return err; }

 private:
  std::atomic<float> progress_{0};
  std::thread t_;
};

std::string waited(Scripted& s, std::optional<std::string>& message) {
  std::FILE* out = std::tmpfile();
  message = tessivo::await(s, out);
  std::string text(size_t(std::ftell(out)), '\0');
  std::rewind(out);
  EXPECT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
  std::fclose(out);
  return text;
}

TEST(Await, Outcomes) {
  std::optional<std::string> message;
  // A session that ends at once is seen to end at once, woken by its end,
  // not at the wait's next look half a second on (a 36 ms job took 0.51 s
  // when the end went unsignalled).
  Scripted quick;
  quick.last = std::chrono::milliseconds(50);  // once the wait has begun
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(waited(quick, message), "p=1\n");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(300));
  EXPECT_EQ(message, std::nullopt);

  Scripted cancelled;
  cancelled.end = media::Status::failed;
  EXPECT_EQ(waited(cancelled, message), "");
  EXPECT_EQ(message, "copie impossible : annulée");

  Scripted failing;
  failing.steps = {0.1f, 0.25f, 0.5f, 0.75f};
  failing.end = media::Status::failed;
  failing.err = media::Error{"disque plein"};
  std::string lines = waited(failing, message);
  EXPECT_EQ(message, "copie impossible : disque plein");
  EXPECT_EQ(lines.find("p=1\n"), std::string::npos);
  // About one line per half second of the 1.2 s script, each the session's
  // progress at that moment: values it held, rising.
  std::vector<double> values = test::progress(lines, false);
  EXPECT_GE(values.size(), 2u) << lines;
  for (size_t i = 0; i < values.size(); i++) {
    bool held = false;
    for (float step : failing.steps) held = held || std::abs(values[i] - double(step)) < 1e-6;
    EXPECT_TRUE(held) << values[i];
    if (i > 0) {
      EXPECT_GE(values[i], values[i - 1]) << lines;
    }
  }

  // A progress line that cannot be written cancels the session at once.
  Scripted unheard;
  unheard.steps = std::vector<float>(20, 0.5f);
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::setvbuf(full, nullptr, _IOLBF, 0);
  EXPECT_EQ(tessivo::await(unheard, full), "écriture impossible : sortie standard");
  std::fclose(full);
  EXPECT_TRUE(unheard.cancelled);
}

// Every picture the decoder gives is kept, at its time, to the end of the
// stream: the last picture of a stream with B-frames comes out of the
// decoder's drain without a stamp, and follows the one before; the
// container's duration may end before it; the last picture keeps its own
// duration.
TEST(Proxy, EveryPictureToTheEnd) {
  struct Source {
    std::string name, args;
    double seconds;  // as made
  };
  const std::vector<Source> sources = {
      {"es.m2v", "-f lavfi -i testsrc2=s=320x240:r=25:d=4 -c:v mpeg2video -bf 2", 4.0},
      {"xvid.avi", "-f lavfi -i testsrc2=s=320x240:r=25:d=4 -c:v mpeg4 -bf 2 -vtag XVID", 4.0},
      {"short.vob",
       "-f lavfi -i testsrc2=s=720x576:r=25:d=1.2 -f lavfi -i sine=d=1.2 -target pal-dvd", 1.2},
      // An animation whose last picture is held for 3 s.
      {"held.gif", "-f lavfi -i testsrc2=s=320x240:r=2:d=3 -final_delay 300", 5.5},
      {"bframes.mp4", "-f lavfi -i testsrc2=s=320x240:r=25:d=4 -c:v libx264 -bf 3", 4.0},
      {"interlaced.ts",
       "-f lavfi -i testsrc2=s=720x576:r=25:d=2 -c:v mpeg2video -flags +ildct+ilme -top 1", 2.0},
      // Two recordings laid end to end: the second one's stamps start over.
      {"joined.ts", "-f lavfi -i testsrc2=s=320x240:r=25:d=2 -c:v mpeg2video", 4.0},
  };
  for (const Source& s : sources) {
    std::string in = test::fixture(s.name, s.args), out = test::dir() + "/every-" + s.name + ".mp4";
    if (s.name == "joined.ts") {
      std::string bytes = test::slurp(in);
      in = test::dir() + "/" + s.name;
      test::spit(in, bytes + bytes);
    }
    auto r = test::tessivo({"proxy", in, "mix", out});
    ASSERT_EQ(r.status, 0) << s.name << ": " << r.err;
    auto probe = [](const std::string& f, const std::string& what) {
      return std::atof(test::shOut("ffprobe -v error -count_frames -select_streams v:0 "
                                   "-show_entries stream=" +
                                   what + " -of csv=p=0 " + test::quote(f))
                           .c_str());
    };
    EXPECT_EQ(probe(out, "nb_read_frames"), probe(in, "nb_read_frames")) << s.name;
    EXPECT_NEAR(probe(out, "duration"), s.seconds, 0.02) << s.name;
    // The pictures themselves, in their order: testsrc2 moves every frame,
    // so a picture shown in place of its neighbour scores about 0.92.
    double worst = test::worstSsim(out, in);
    EXPECT_GT(worst, 0.95) << s.name;
  }
}

// A proxy is the same file whatever machine makes it: on one core as on
// all of them, for sources whose decoders and filters work differently on
// more threads (B-frames and frame threads, interlaced fields, HEVC, DV with
// its sound), and whatever the heap held before (glibc fills what it gives
// with the byte MALLOC_PERTURB_ says).
TEST(Proxy, SameBytesOnOneCoreAsOnAll) {
  struct Source {
    const char* name;
    const char* args;
  };
  const Source sources[] = {
      {"cores-bframes.mp4",
       "-f lavfi -i testsrc2=s=1280x720:r=30:d=3 -f lavfi -i sine=d=3 -c:v libx264 "
       "-preset veryfast -bf 3 -c:a aac"},
      {"cores-interlaced.ts",
       "-f lavfi -i testsrc2=s=720x576:r=50:d=3 -f lavfi -i sine=d=3 "
       "-vf tinterlace=interleave_top,fieldorder=tff -c:v mpeg2video -flags +ilme+ildct "
       "-b:v 8M -c:a mp2"},
      {"cores-hevc.mkv",
       "-f lavfi -i testsrc2=s=1920x1080:r=25:d=2 -c:v libx265 -preset ultrafast "
       "-x265-params log-level=none"},
      {"cores-dv.dv",
       "-f lavfi -i testsrc2=s=720x576:r=25:d=4 -f lavfi -i sine=r=48000:d=4 "
       "-vf setfield=bff -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le -ac 2"},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.name);
    std::string in = test::fixture(s.name, s.args);
    std::string all = test::dir() + "/all-" + s.name + ".mp4", one = test::dir() + "/one-" + s.name + ".mp4";
    ASSERT_EQ(test::tessivo({"proxy", in, "mix", all}).status, 0);
    test::Program single{TESSIVO_BIN, {}, true};
    ASSERT_EQ(test::launch(single, {"proxy", in, "mix", one}).status, 0);
    EXPECT_TRUE(test::slurp(all) == test::slurp(one));
    for (const char* fill : {"77", "165"}) {
      test::Program filled{TESSIVO_BIN, {std::string("MALLOC_PERTURB_=") + fill}};
      ASSERT_EQ(test::launch(filled, {"proxy", in, "mix", one}).status, 0);
      EXPECT_TRUE(test::slurp(all) == test::slurp(one)) << "heap filled with " << fill;
    }
  }
}

// The preset serves only what it can: a composition with a picture track
// whose codec has a decoder, over a real input.
TEST(Await, NoSessionWhereThePresetCannotServe) {
  auto f = test::fixture("preset.mp4",
                         "-f lavfi -i testsrc2=s=320x240:r=25:d=1 -f lavfi -i sine=d=1 "
                         "-c:v libx264 -preset ultrafast -c:a aac");
  media::Asset asset = media::open(f);
  auto video = asset.of(media::Type::video);
  auto audio = asset.of(media::Type::audio);
  ASSERT_EQ(video.size(), 1u);
  ASSERT_EQ(audio.size(), 1u);
  auto compose = [&](const media::Track* picture, const media::Track* sound) {
    media::Composition c{&asset, {}};
    media::Error err;
    if (picture) {
      EXPECT_TRUE(c.insert(*c.add(media::Type::video), asset.duration, *picture, err));
    }
    if (sound) {
      EXPECT_TRUE(c.insert(*c.add(media::Type::audio), asset.duration, *sound, err));
    }
    return c;
  };
  media::Output out{test::dir() + "/preset-out.mp4", media::OutputFile::Mode::replace};
  EXPECT_NE(media::exportSession(compose(video[0], audio[0]), out), nullptr);
  EXPECT_EQ(media::exportSession(compose(nullptr, audio[0]), out), nullptr);  // no picture track
  media::Track undecodable = *video[0];
  undecodable.decodable = false;
  EXPECT_EQ(media::exportSession(compose(&undecodable, audio[0]), out), nullptr);
  media::Asset bare = asset;
  bare.input.reset();  // an asset made by hand
  media::Composition c = compose(video[0], nullptr);
  c.asset = &bare;
  EXPECT_EQ(media::exportSession(c, out), nullptr);
  EXPECT_FALSE(std::filesystem::exists(out.path));
  // A range that is not a valid positive one is refused.
  media::Error err;
  media::Composition d{&asset, {}};
  EXPECT_FALSE(d.insert(*d.add(media::Type::video), {}, *video[0], err));
  EXPECT_FALSE(err.text.empty());
  EXPECT_FALSE(d.insert(*d.add(media::Type::video), {0, 1, true}, *video[0], err));
}

}  // namespace

namespace {

// An MPEG-1 program stream whose packets carry no time stamp, as some
// encoders write them: each PES header's PTS, or PTS and DTS, becomes
// stuffing of the same length.
std::string withoutStamps(std::string b) {
  for (size_t i = b.find(std::string("\0\0\1", 3)); i != std::string::npos && i + 6 < b.size();
       i = b.find(std::string("\0\0\1", 3), i + 4)) {
    auto id = uint8_t(b[i + 3]);
    if (id < 0xC0 || id > 0xEF) continue;  // not a sound or picture packet
    size_t j = i + 6;
    while (j < b.size() && uint8_t(b[j]) == 0xFF) j++;
    if (j + 10 > b.size()) break;
    if ((uint8_t(b[j]) & 0xC0) == 0x40) j += 2;  // the STD buffer size
    size_t stamps = (uint8_t(b[j]) & 0xF0) == 0x20 ? 5 : (uint8_t(b[j]) & 0xF0) == 0x30 ? 10 : 0;
    if (stamps == 0) continue;
    b.replace(j, stamps, std::string(stamps - 1, '\xFF') + '\x0F');
  }
  return b;
}

}  // namespace

// Without a stamp anywhere, the pictures are timed as a raw stream is: laid
// end to end by their frame rate, every one of them kept.
TEST(Proxy, AProgramStreamWithoutStamps) {
  std::string made = test::fixture(
      "stamped.mpg", "-f lavfi -i testsrc2=s=320x240:r=25:d=1 -c:v mpeg1video -f mpeg");
  std::string in = test::dir() + "/stampless.mpg";
  test::spit(in, withoutStamps(test::slurp(made)));
  ASSERT_EQ(test::shOut("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " +
                        test::quote(in) + " | sort -u"),
            "N/A\n");
  auto p = test::tessivo({"probe", in});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(nlohmann::json::parse(p.out)["duration"], 1.0);
  auto v = stream(proxy(in, "mix", "stampless.mp4"), "video");
  EXPECT_EQ(test::frames(test::dir() + "/stampless.mp4"), 25);
  EXPECT_NEAR(std::atof(v.value("duration", "0").c_str()), 1.0, 0.01);
}
