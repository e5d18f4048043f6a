// Bad inputs, bad outputs and a hostile environment: every run ends with a
// clear message and status 1, or succeeds; none crashes or harms other files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "util.h"

namespace {

namespace fs = std::filesystem;

uint32_t le32(const std::string& b, size_t at) {
  auto p = reinterpret_cast<const uint8_t*>(b.data() + at);
  return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

// A finished run: status 0 with nothing on standard error, or status 1 with
// exactly one line there.
void expectOrderly(const test::Result& r, const std::string& what) {
  ASSERT_TRUE(r.status == 0 || r.status == 1) << what << " status " << r.status;
  if (r.status == 0) {
    EXPECT_EQ(r.err, "") << what;
  } else {
    ASSERT_FALSE(r.err.empty()) << what;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << what << ": " << r.err;
    EXPECT_EQ(r.out.find("p=1\n"), std::string::npos) << what;
  }
}

std::string av() {
  return test::fixture("fav.mp4",
                       "-f lavfi -i testsrc2=s=320x240:r=25:d=3 -f lavfi -i "
                       "sine=d=3 -c:v libx264 -preset ultrafast -c:a aac "
                       "-movflags +faststart");
}

std::string cut(const std::string& from, const std::string& name, double fraction) {
  std::string bytes = test::slurp(from);
  std::string path = test::dir() + "/" + name;
  test::spit(path, bytes.substr(0, size_t(double(bytes.size()) * fraction)));
  return path;
}

TEST(Faults, BadInputs) {
  const std::string d = test::dir();
  std::mt19937 rng(7);
  std::string noise(200000, '\0');
  for (char& c : noise) c = char(rng());
  test::spit(d + "/noise.mp4", noise);
  test::spit(d + "/noise.mp3", noise);
  test::spit(d + "/zero.mov", "");
  test::spit(d + "/words.wav", "ceci n'est pas un son\n");
  fs::create_directories(d + "/folder.mp4");
  auto last = test::fixture("fmoovlast.mp4",
                            "-f lavfi -i testsrc2=s=320x240:r=25:d=3 -f lavfi "
                            "-i sine=d=3 -c:v libx264 -preset ultrafast -c:a aac");
  const std::vector<std::string> inputs = {
      d + "/noise.mp4",
      d + "/noise.mp3",
      d + "/zero.mov",
      d + "/words.wav",
      d + "/folder.mp4",
      cut(av(), "header.mp4", 0.002),
      cut(av(), "moovfirst.mp4", 0.6),
      cut(last, "moovlast.mp4", 0.6),
  };
  for (const auto& in : inputs) {
    expectOrderly(test::tessivo({"probe", in}), "probe " + in);
    expectOrderly(test::tessivo({"extract", in, "mix", "48000", d + "/bad.wav"}), "extract " + in);
    expectOrderly(test::tessivo({"proxy", in, "mix", d + "/bad.mp4"}), "proxy " + in);
  }
  // With its index first, a file cut in its media data still gives what it has.
  auto part = test::tessivo({"extract", d + "/moovfirst.mp4", "0", "48000", d + "/part.wav"});
  EXPECT_EQ(part.status, 0) << part.err;
  EXPECT_GT(test::slurp(d + "/part.wav").size(), 44u + 6 * 48000);
  auto partProxy = test::tessivo({"proxy", d + "/moovfirst.mp4", "0", d + "/part.mp4"});
  EXPECT_EQ(partProxy.status, 0) << partProxy.err;
}

TEST(Faults, ACodecWithoutDecoder) {
  // A WAV whose format tag names no codec that FFmpeg knows.
  std::string wav = test::slurp(test::fixture("fplain.wav", "-f lavfi -i sine=d=0.5"));
  wav[20] = '\x34';
  wav[21] = '\x12';
  std::string path = test::dir() + "/unknown.wav";
  test::spit(path, wav);
  auto p = test::tessivo({"probe", path});
  EXPECT_EQ(p.status, 0) << p.err;  // unreadable, but it has an audio track
  EXPECT_NE(p.out.find("Piste 1"), std::string::npos) << p.out;
  auto e = test::tessivo({"extract", path, "0", "48000", test::dir() + "/unknown-out.wav"});
  EXPECT_EQ(e.status, 1);
  EXPECT_TRUE(e.err.starts_with("lecture impossible : ")) << e.err;
  EXPECT_FALSE(fs::exists(test::dir() + "/unknown-out.wav"));
}

TEST(Faults, DamagedVideoPacketsDoNotStopTheProxy) {
  auto f = test::fixture("fdamaged.mkv",
                         "-f lavfi -i testsrc2=s=320x240:r=25:d=3 -c:v libx264 "
                         "-preset ultrafast -g 25");
  std::string bytes = test::slurp(f);
  for (size_t at = bytes.size() / 3; at < bytes.size() / 3 + 4000; at += 97) bytes[at] ^= 0x5A;
  std::string broken = test::dir() + "/fdamaged-broken.mkv";
  test::spit(broken, bytes);
  auto r = test::tessivo({"proxy", broken, "mix", test::dir() + "/fdamaged.mp4"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// A tmpfs of its own, when this process may mount one.
class Mount {
 public:
  Mount(const std::string& path, const std::string& options) : path_(path) {
    fs::create_directories(path);
    ok_ = ::mount("tessivo-test", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Mount() {
    if (ok_) ::umount(path_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

TEST(Faults, Outputs) {
  const std::string in = av();
  const std::string d = test::dir();
  fs::create_directories(d + "/outdir");
  auto intoDir = test::tessivo({"extract", in, "0", "48000", d + "/outdir"});
  EXPECT_EQ(intoDir.status, 1);
  EXPECT_EQ(intoDir.err, "écriture impossible : " + d + "/outdir\n");
  EXPECT_TRUE(fs::is_directory(d + "/outdir"));

  Mount ro(d + "/ro", "ro,size=1m");
  Mount small(d + "/small", "size=64k");
  if (!ro.ok() || !small.ok()) GTEST_SKIP() << "no tmpfs can be mounted here";
  auto r1 = test::tessivo({"extract", in, "0", "48000", d + "/ro/x.wav"});
  EXPECT_EQ(r1.err, "écriture impossible : " + d + "/ro/x.wav\n");
  auto r2 = test::tessivo({"proxy", in, "0", d + "/ro/x.mp4"});
  EXPECT_EQ(r2.status, 1);
  EXPECT_TRUE(r2.err.starts_with("copie impossible : ")) << r2.err;
  auto r3 = test::tessivo({"extract", in, "0", "48000", d + "/small/x.wav"});
  EXPECT_EQ(r3.err, "écriture impossible : " + d + "/small/x.wav\n");
  EXPECT_EQ(r3.out.find("p=1"), std::string::npos);
  auto r4 = test::tessivo({"proxy", in, "0", d + "/small/x.mp4"});
  EXPECT_EQ(r4.status, 1);
  EXPECT_TRUE(r4.err.starts_with("copie impossible : ")) << r4.err;
}

TEST(Faults, ReaderGoneBeforeTheEnd) {
  // The reading program closes its end at once; the job still finishes.
  const std::string out = test::dir() + "/gone.wav";
  int status = test::sh("bash -c " + test::quote(std::string("set -o pipefail; ") + TESSIVO_BIN +
                                                 " extract " + test::quote(av()) + " 0 48000 " +
                                                 test::quote(out) + " | true"));
  EXPECT_EQ(status, 0);
  std::string wav = test::slurp(out);
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(le32(wav, 40), wav.size() - 44);
  int proxy =
      test::sh("bash -c " + test::quote(std::string("set -o pipefail; ") + TESSIVO_BIN + " proxy " +
                                        test::quote(av()) + " 0 " +
                                        test::quote(test::dir() + "/gone.mp4") + " | true"));
  EXPECT_EQ(proxy, 0);
}

TEST(Faults, TwoRunsAtOnceGiveWhatOneGives) {
  const std::string in = av(), d = test::dir();
  test::tessivo({"extract", in, "mix", "44100", d + "/alone.wav"});
  test::tessivo({"proxy", in, "0", d + "/alone.mp4"});
  std::thread other([&] { test::tessivo({"extract", in, "mix", "44100", d + "/twin1.wav"}); });
  test::tessivo({"extract", in, "mix", "44100", d + "/twin2.wav"});
  other.join();
  EXPECT_EQ(test::slurp(d + "/twin1.wav"), test::slurp(d + "/alone.wav"));
  EXPECT_EQ(test::slurp(d + "/twin2.wav"), test::slurp(d + "/alone.wav"));
  std::thread proxy([&] { test::tessivo({"proxy", in, "0", d + "/twin1.mp4"}); });
  test::tessivo({"proxy", in, "0", d + "/twin2.mp4"});
  proxy.join();
  auto frames = [](const std::string& f) {
    return test::shOut(
        "ffprobe -v error -count_frames -show_entries stream=nb_read_frames,"
        "width,height -of csv=p=0 " +
        test::quote(f));
  };
  EXPECT_EQ(frames(d + "/twin1.mp4"), frames(d + "/alone.mp4"));
  EXPECT_EQ(frames(d + "/twin2.mp4"), frames(d + "/alone.mp4"));
}

TEST(Faults, TerminatedRunLeavesOtherFilesAlone) {
  const std::string in = test::fixture("fterm.mp4",
                                       "-f lavfi -i testsrc2=s=1280x720:r=30:d=10 "
                                       "-f lavfi -i sine=d=10 -c:v libx264 "
                                       "-preset ultrafast -c:a aac");
  const std::string d = test::dir();
  test::spit(d + "/neighbour.mp4", "keep me");
  std::string before = test::slurp(in);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(TESSIVO_BIN, TESSIVO_BIN, "proxy", in.c_str(), "0", (d + "/term.mp4").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFSIGNALED(st) || WIFEXITED(st));
  EXPECT_EQ(test::slurp(d + "/neighbour.mp4"), "keep me");
  EXPECT_EQ(test::slurp(in), before);
}

}  // namespace
