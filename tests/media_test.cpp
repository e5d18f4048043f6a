// The media boundary on small generated files.
#include "media/media.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <fstream>

#include "media/asset_testing.h"
#include "util.h"

namespace {

using media::Type;

// Spells a four-character code as text, high byte first, so 0x61616320 gives "aac " with its
// trailing space. Padding stays in, which is why the expected codes in SubtypeCodes are written at
// their full four characters.
std::string code(uint32_t c) {
  std::string s;
  // The shift binds tighter than the mask: each pass moves one byte down to the low end and then
  // cuts off the rest.
  for (int shift = 24; shift >= 0; shift -= 8) s += char(c >> shift & 0xFF);
  return s;
}

TEST(Media, TracksInContainerOrderWithoutCoverArt) {
  auto f = test::fixture("three.mkv",
                         "-f lavfi -i sine=d=1 -f lavfi -i testsrc2=s=160x120:d=1 "
                         "-f lavfi -i sine=f=880:d=1 -f lavfi -i sine=f=220:d=1 "
                         "-map 0 -map 1 -map 2 -map 3 -c:a flac -c:v mpeg4");
  auto a = media::open(f);
  ASSERT_EQ(a.tracks.size(), 4u);
  EXPECT_TRUE(a.readable);
  auto audio = a.of(Type::audio);
  // The indexes count through the whole container, not per type: the picture sits second in the
  // file, so it takes 1 and the sounds get 0, 2 and 3.
  ASSERT_EQ(audio.size(), 3u);
  EXPECT_EQ(audio[0]->index, 0);
  EXPECT_EQ(audio[1]->index, 2);
  EXPECT_EQ(audio[2]->index, 3);
  EXPECT_EQ(a.of(Type::video).at(0)->index, 1);

  auto png = test::fixture("cover.png", "-f lavfi -i testsrc2=s=64x64 -frames:v 1");
  // The PNG is copied in as a second stream flagged attached_pic. FFmpeg presents such a stream as
  // video, so the flag is what tells it from a real picture track.
  auto mp3 = test::fixture("cover.mp3", "-f lavfi -i sine=d=1 -i " + test::quote(png) +
                                            " -map 0 -map 1 -c:a libmp3lame -c:v copy "
                                            "-disposition:v attached_pic -id3v2_version 3");
  auto c = media::open(mp3);
  EXPECT_EQ(c.of(Type::audio).size(), 1u);
  EXPECT_TRUE(c.of(Type::video).empty());
}

TEST(Media, Language) {
  // One track has a language, one has no tag and one says "und"; the last two must come out alike,
  // as no language at all.
  auto f = test::fixture("langs.mkv",
                         "-f lavfi -i sine=d=0.5 -f lavfi -i sine=d=0.5 -f lavfi -i sine=d=0.5 "
                         "-map 0 -map 1 -map 2 -c:a flac -metadata:s:a:0 language=fra "
                         "-metadata:s:a:2 language=und");
  auto asset = media::open(f);
  auto audio = asset.of(Type::audio);
  ASSERT_EQ(audio.size(), 3u);
  EXPECT_EQ(audio[0]->language, "fra");
  EXPECT_EQ(audio[1]->language, std::nullopt);
  EXPECT_EQ(audio[2]->language, std::nullopt);
  // MPEG-4 and QuickTime store "und" for a track without a language, as
  // ffmpeg and most tools write it: the label says nothing of it.
  for (const char* name : {"nolang.mp4", "nolang.mov", "nolang.m4a"}) {
    SCOPED_TRACE(name);
    auto g = test::fixture(name, "-f lavfi -i sine=d=0.5 -f lavfi -i sine=d=0.5 -map 0 -map 1 "
                                 "-c:a aac -metadata:s:a:1 language=eng");
    // Guards the fixture: if only "eng" were listed, the first track would carry no tag and the
    // label check below would no longer exercise a stored "und".
    ASSERT_NE(test::shOut("ffprobe -v error -show_entries stream_tags=language -of csv=p=0 " +
                          test::quote(g)),
              "eng\n") << "the file says nothing of the first track's language";
    auto p = test::tessivo({"probe", g});
    ASSERT_EQ(p.status, 0) << p.err;
    auto report = nlohmann::json::parse(p.out);
    // The sine source is mono at 44100 Hz by default, hence the figures. Without a language the
    // parenthesis is dropped altogether, not left empty.
    EXPECT_EQ(report["audio"][0]["label"], "Piste 1 — aac, 44100 Hz, 1 ch");
    EXPECT_EQ(report["audio"][1]["label"], "Piste 2 (eng) — aac, 44100 Hz, 1 ch");
  }
}

TEST(Media, SizeAndTransform) {
  // Anamorphic: 720 stored columns with pixels 16/15 wide display as 720 * 16 / 15 = 768, while
  // the height stays 576.
  auto ana = test::fixture("ana.mp4",
                           "-f lavfi -i testsrc2=s=720x576:d=0.2 -vf setsar=16/15 -c:v libx264 "
                           "-preset ultrafast");
  auto asset = media::open(ana);
  auto v = asset.of(Type::video).at(0);
  EXPECT_DOUBLE_EQ(v->size.w, 768);
  EXPECT_DOUBLE_EQ(v->size.h, 576);
  EXPECT_EQ(v->transform, media::Transform{});

  auto rotated = media::open(test::rotated());
  auto r = rotated.of(Type::video).at(0);
  EXPECT_DOUBLE_EQ(r->size.w, 320);  // stored size, before any rotation
  EXPECT_DOUBLE_EQ(r->size.h, 180);
  // Zeros on the diagonal and ones of either sign beside it make a quarter turn; the absolute
  // values let it go in either direction.
  EXPECT_DOUBLE_EQ(r->transform.a, 0);
  EXPECT_DOUBLE_EQ(std::fabs(r->transform.b), 1);
  EXPECT_DOUBLE_EQ(std::fabs(r->transform.c), 1);
  EXPECT_DOUBLE_EQ(r->transform.d, 0);
}

// Bytes this process has read so far.
int64_t bytesRead() {
  // The kernel lists "key: value" pairs here. rchar counts what read calls returned, even when
  // served from the page cache, so a file just written or opened before still counts in full.
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    int64_t v = 0;
    io >> v;
    if (key == "rchar:") return v;
  }
  return 0;
}

// A video track whose size only its pictures tell, whose first picture lies
// far into the file behind another track's packets (a Blu-ray recording with
// 7.1 PCM): the search stops at its bound in bytes read, whatever the
// demuxer does between the packets it gives, and the size stays unknown.
TEST(Media, FirstPictureSearchStopsAtItsBound) {
  // Eight channels of 16-bit sound at 48000 Hz for 60 s come to about 46 MB, all ahead of the
  // picture, which -itsoffset delays by 60 s.
  auto f = test::fixture("far-picture.m2ts",
                         "-f lavfi -i sine=r=48000:d=60 -filter_complex "
                         "'[0]pan=7.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0|c6=c0|c7=c0' "
                         "-itsoffset 60 -f lavfi -i testsrc2=s=640x360:r=25:d=1 -map 0 -map 1 "
                         "-c:a pcm_bluray -c:v libx264 -preset ultrafast -mpegts_m2ts_mode 1 "
                         "-f mpegts");
  auto far = media::open(f);
  ASSERT_EQ(far.of(Type::video).size(), 1u);
  // Shows that the picture can be found when the reach suffices, so the zero width further down is
  // due to the bound alone.
  EXPECT_EQ(far.of(Type::video)[0]->size.w, 640);  // within the usual bound
  media::sizeReachForTesting(4 << 20);
  // Sampled after the first open, so that the difference covers the bounded one only.
  int64_t before = bytesRead();
  auto bounded = media::open(f);
  int64_t read = bytesRead() - before;
  // Put back before the assertions: a failing ASSERT_EQ leaves the test at once, and later opens
  // in this process would keep the 4 MiB reach.
  media::sizeReachForTesting(int64_t(256) << 20);
  ASSERT_EQ(bounded.of(Type::video).size(), 1u);
  EXPECT_EQ(bounded.of(Type::video)[0]->size.w, 0);
  EXPECT_EQ(bounded.of(Type::audio).size(), 1u);
  // The bound, what the stream information and the look for joined
  // recordings read, and no more.
  EXPECT_LT(read, 16 << 20) << "of " << std::filesystem::file_size(f);
  // With the file above 40 MiB, a read below 16 MiB cannot have gone through all of it.
  EXPECT_GT(std::filesystem::file_size(f), 40u << 20);
}

TEST(Media, DurationOfAnMp3WithoutHeaderFrameIsCounted) {
  // Loud noise then silence: the bit rate of the start says nothing of the rest.
  auto f = test::fixture("vbr.mp3",
                         "-f lavfi -i anoisesrc=d=1:r=44100 -f lavfi -i anullsrc=r=44100:cl=mono "
                         "-filter_complex [0][1]concat=v=0:a=1,atrim=0:6 -c:a libmp3lame "
                         "-q:a 0 -write_xing 0");
  double estimate =
      std::stod(test::shOut("ffprobe -v error -show_entries format=duration -of "
                            "csv=p=0 " +
                            test::quote(f)));
  double packets =
      std::stod(test::shOut("ffprobe -v error -count_packets -show_entries "
                            "stream=nb_read_packets -of csv=p=0 " +
                            test::quote(f)));
  // An MPEG-1 Layer III frame holds 1152 samples and each packet is one frame: 230 packets would
  // give 230 * 1152 / 44100 = 6.008 s.
  double exact = packets * 1152 / 44100;
  double d = media::seconds(media::open(f).duration);
  EXPECT_GT(std::fabs(estimate - exact), 0.5) << "the fixture should fool the estimate";
  // One frame lasts about 26 ms, so a count off by one still passes and one off by two does not.
  EXPECT_NEAR(d, exact, 0.03);
}

TEST(Media, NotMedia) {
  test::spit(test::dir() + "/notes.txt", "bonjour\n");
  test::spit(test::dir() + "/empty.mp4", "");
  for (auto name : {"notes.txt", "empty.mp4"}) {
    // Neither file makes open fail outright: the result is an asset marked unreadable, without
    // tracks and with a duration that converts to NaN.
    auto a = media::open(test::dir() + "/" + name);
    EXPECT_FALSE(a.readable) << name;
    EXPECT_TRUE(a.tracks.empty()) << name;
    EXPECT_TRUE(std::isnan(media::seconds(a.duration))) << name;
  }
}

struct CodeCase {
  const char* file;
  const char* args;
  const char* code;
};

TEST(Media, SubtypeCodes) {
  const std::string a = "-f lavfi -i sine=d=0.3:r=48000 ";
  const std::string v = "-f lavfi -i testsrc2=s=320x240:d=0.2 ";
  // The code follows the container as well as the codec: HEVC in MP4 gives "hev1" or "hvc1" by its
  // tag, and "hvc1" in Matroska. Uncompressed PCM gives "lpcm" whatever its width or byte order.
  const std::vector<CodeCase> cases = {
      {"aac.m4a", "-c:a aac", "aac "},
      {"s16.wav", "-c:a pcm_s16le", "lpcm"},
      {"f32.mov", "-c:a pcm_f32le", "lpcm"},
      {"s24be.aif", "-c:a pcm_s24be", "lpcm"},
      {"u8.wav", "-c:a pcm_u8", "lpcm"},
      {"mp3.mp3", "-c:a libmp3lame", ".mp3"},
      {"mp2.mp2", "-c:a mp2", ".mp2"},
      {"alac.m4a", "-c:a alac", "alac"},
      {"flac.flac", "-c:a flac", "flac"},
      {"opus.ogg", "-c:a libopus", "opus"},
      {"vorbis.ogg", "-c:a libvorbis", "vorb"},
      {"ac3.ac3", "-c:a ac3", "ac-3"},
      {"eac3.mka", "-c:a eac3", "ec-3"},
      {"ulaw.wav", "-ar 8000 -c:a pcm_mulaw", "ulaw"},
      {"alaw.wav", "-ar 8000 -c:a pcm_alaw", "alaw"},
      {"ima4.mov", "-c:a adpcm_ima_qt", "ima4"},
      {"h264.mp4", "-c:v libx264 -preset ultrafast", "avc1"},
      {"h264.mkv", "-c:v libx264 -preset ultrafast", "avc1"},
      {"hevc.mp4", "-c:v libx265 -preset ultrafast -x265-params log-level=error", "hev1"},
      {"hevc-tag.mp4", "-c:v libx265 -preset ultrafast -x265-params log-level=error -tag:v hvc1",
       "hvc1"},
      {"hevc.mkv", "-c:v libx265 -preset ultrafast -x265-params log-level=error", "hvc1"},
      {"prores.mov", "-c:v prores_ks -profile:v 2", "apcn"},
      {"prores-hq.mkv", "-c:v prores_ks -profile:v 3", "apch"},
      {"mpeg4.mp4", "-c:v mpeg4", "mp4v"},
      {"mpeg4.mkv", "-c:v mpeg4", "mp4v"},
      {"mpeg2.mpg", "-c:v mpeg2video", "mp2v"},
      {"mpeg1.mpg", "-c:v mpeg1video", "mp1v"},
      {"mjpeg.mkv", "-c:v mjpeg", "jpeg"},
      {"vp8.webm", "-c:v libvpx", "vp08"},
      {"vp9.webm", "-c:v libvpx-vp9 -deadline realtime", "vp09"},
      {"dnxhd.mkv", "-vf scale=1920:1080 -c:v dnxhd -b:v 36M -pix_fmt yuv422p", "AVdn"},
      {"dv.mkv", "-vf scale=720:576 -c:v dvvideo -pix_fmt yuv420p -r 25", "dvc "},
      {"ffv1.mkv", "-c:v ffv1", "FFV1"},
      {"huffyuv.avi", "-c:v huffyuv", "HFYU"},
      {"h261.h261", "-vf scale=352:288 -c:v h261", "h261"},
      {"wavpack.wv", "-c:a wavpack", "wavp"},
  };
  for (const CodeCase& c : cases) {
    std::string args(c.args);
    // The arguments themselves choose the input and the track type: a row naming an audio codec
    // gets the sine, any other the test picture.
    bool audio = args.find("-c:a") != std::string::npos;
    auto f = test::fixture(c.file, (audio ? a : v) + args);
    auto t = media::open(f);
    auto tracks = t.of(audio ? Type::audio : Type::video);
    ASSERT_EQ(tracks.size(), 1u) << c.file;
    // ASSERT here, as the next line dereferences the description; a wrong code is only an EXPECT,
    // so the remaining rows still run.
    ASSERT_TRUE(tracks[0]->desc) << c.file;
    EXPECT_EQ(code(tracks[0]->desc->subtype), c.code) << c.file;
    if (audio) {
      ASSERT_TRUE(tracks[0]->desc->audio) << c.file;
      EXPECT_EQ(tracks[0]->desc->audio->channels, 1u) << c.file;
    }
  }
}

}  // namespace
