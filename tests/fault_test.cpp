// Bad inputs, bad outputs and a hostile environment: every run ends with a
// clear message and status 1, or succeeds; none crashes or harms other files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "media/media.h"
#include "media/write/output.h"
#include "util.h"

namespace {

namespace fs = std::filesystem;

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
  EXPECT_EQ(e.err, "lecture impossible : aucun décodeur pour le codec none\n");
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
  std::string out = test::dir() + "/fdamaged.mp4";
  auto r = test::tessivo({"proxy", broken, "mix", out});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Every picture ffmpeg's own decode gives of the damaged file, in order.
  EXPECT_EQ(test::frames(out), test::frames(broken));
  // And alike, on one core, to ffmpeg's decode on one thread. Under frame
  // threads the H.264 decoder's concealment copies from pictures other
  // threads may still be decoding: where the damage is, the pictures differ
  // from run to run, in ffmpeg's decode as in ours (under load, a tenth of
  // them far off).
  std::string one = test::dir() + "/fdamaged-one.mp4";
  test::Program single{TESSIVO_BIN, {}, true};
  ASSERT_EQ(test::launch(single, {"proxy", broken, "mix", one}).status, 0);
  std::string reference = test::fixture(
      "fdamaged-reference.mkv", "-threads 1 -i " + test::quote(broken) + " -c:v ffv1 -threads 1");
  EXPECT_GT(test::ssim(one, reference), 0.95);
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
  // Each cause said as the system gave it, whole.
  auto r2 = test::tessivo({"proxy", in, "0", d + "/ro/x.mp4"});
  EXPECT_EQ(r2.status, 1);
  EXPECT_EQ(r2.err,
            "copie impossible : écriture impossible (système de fichiers en lecture seule)\n");
  // Three seconds of WAV in 64 KiB, or the nine minutes that a file's
  // stamps claim: refused before anything is written.
  const std::string minutes = test::fixture(
      "room-minutes.mkv", "-f lavfi -i sine=d=0.5 -af 'asetpts=PTS+gte(N\\,4096)*540/TB' -c:a flac");
  for (const std::string& from : {in, minutes}) {
    auto r3 = test::tessivo({"extract", from, "0", "48000", d + "/small/x.wav"});
    EXPECT_EQ(r3.status, 1) << from;
    EXPECT_EQ(r3.err, "écriture impossible : plus de place sur le disque\n") << from;
    EXPECT_EQ(r3.out, "") << from;
    EXPECT_FALSE(fs::exists(d + "/small/x.wav")) << from;
  }
  // The disk full midway, though it seemed to have room (the stand-in of
  // tests/nospace.cpp says so): the write fails.
  if (!test::sanitized) {
    auto midway = test::launch(
        {TESSIVO_BIN,
         {std::string("LD_PRELOAD=") + TESSIVO_NOSPACE, "NOSPACE_FREE=" + std::to_string(1 << 30)}},
        {"extract", in, "0", "48000", d + "/small/x.wav"});
    EXPECT_EQ(midway.status, 1);
    EXPECT_EQ(midway.err, "écriture impossible : " + d + "/small/x.wav\n");
    EXPECT_EQ(midway.out.find("p=1"), std::string::npos);
  }
  auto r4 = test::tessivo({"proxy", in, "0", d + "/small/x.mp4"});
  EXPECT_EQ(r4.status, 1);
  EXPECT_EQ(r4.err, "copie impossible : écriture impossible (plus de place sur le disque)\n");
}

// Standard output that cannot take the lines: a reading program gone before
// the end, a full disk, a closed descriptor. The job is still done whole, but
// the run fails, as its lines were lost; a closed descriptor is never taken
// by the output file.
TEST(Faults, StandardOutputLost) {
  const std::string in = av(), d = test::dir();
  const std::string lost = "écriture impossible : sortie standard\n";
  // The run with its standard output on fd (-1: closed), its standard error
  // and exit status.
  auto run = [&](std::vector<std::string> args, int fd) {
    std::string err = d + "/lost.err";
    pid_t pid = ::fork();
    if (pid == 0) {
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(e, 2);
      if (fd >= 0)
        ::dup2(fd, 1);
      else
        ::close(1);
      test::toOneCore();  // the proxy outlasts its first progress line
      std::vector<char*> argv{const_cast<char*>(TESSIVO_BIN)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(TESSIVO_BIN, argv.data());
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return test::slurp(err) + "status " + std::to_string(WEXITSTATUS(st)) + "\n";
  };
  // A reading program gone before the end (a pipe whose other end is
  // closed) cancels the run at the first progress line it cannot be given:
  // the WAV stops where it stood, with its provisional header, as a signal
  // would have left it; an older proxy stays as it was, and nothing is left
  // beside it. Ten seconds of 720p: the proxy prints lines as it works.
  const std::string ten = test::fixture("flong.mp4",
                                        "-f lavfi -i testsrc2=s=1280x720:r=30:d=10 "
                                        "-f lavfi -i sine=d=10 -c:v libx264 "
                                        "-preset ultrafast -c:a aac");
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  std::string wav = d + "/gone.wav";
  EXPECT_EQ(run({"extract", ten, "0", "48000", wav}, ends[1]), lost + "status 1\n");
  std::string bytes = test::slurp(wav);
  ASSERT_GE(bytes.size(), 44u);
  EXPECT_LT(bytes.size(), 44u + 10 * 48000 * 6 / 2);
  EXPECT_EQ(test::le32(bytes.data() + 40), 0u);
  test::spit(d + "/gone.mp4", "the proxy of yesterday");
  EXPECT_EQ(run({"proxy", ten, "0", d + "/gone.mp4"}, ends[1]), lost + "status 1\n");
  EXPECT_EQ(test::slurp(d + "/gone.mp4"), "the proxy of yesterday");
  for (auto& e : fs::directory_iterator(d))
    EXPECT_EQ(e.path().filename().string().find(".tessivo-"), std::string::npos) << e.path();
  ::close(ends[1]);
  // A full disk, and a closed descriptor, which no file takes the place of.
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  EXPECT_EQ(run({"probe", in}, full), lost + "status 1\n");
  ::close(full);
  EXPECT_EQ(run({"probe", in}, -1), lost + "status 1\n");
  EXPECT_EQ(run({"extract", in, "0", "48000", d + "/closed.wav"}, -1), lost + "status 1\n");
  EXPECT_FALSE(fs::exists(d + "/closed.wav"));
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
  for (const char* twin : {"/twin1.mp4", "/twin2.mp4"}) {
    EXPECT_EQ(test::frames(d + twin), test::frames(d + "/alone.mp4"));
    EXPECT_EQ(test::pictureSize(d + twin), test::pictureSize(d + "/alone.mp4"));
  }
}

// A proxy ended by any signal whose default is to end the process, even
// one that cannot be caught, leaves the old output as it was, the input and
// its neighbours alone, and nothing beside them.
TEST(Faults, TerminatedRunLeavesOtherFilesAlone) {
  const std::string in = test::fixture("fterm.mp4",
                                       "-f lavfi -i testsrc2=s=1280x720:r=30:d=10 "
                                       "-f lavfi -i sine=d=10 -c:v libx264 "
                                       "-preset ultrafast -c:a aac");
  const std::string d = test::dir() + "/term";
  fs::create_directories(d);
  test::spit(d + "/neighbour.mp4", "keep me");
  std::string before = test::slurp(in);
  auto files = [&] { return std::distance(fs::directory_iterator(d), fs::directory_iterator()); };
  // On a filesystem with unnamed files, and on one without, where the proxy
  // is written beside its output under a hidden name (the sanitizers'
  // runtimes must come first among the libraries: no stand-in there).
  for (bool unnamed : {true, false}) {
    if (!unnamed && test::sanitized) continue;
    test::Program program{TESSIVO_BIN, {}, true};  // running still at its first line
    if (!unnamed) program.env = {std::string("LD_PRELOAD=") + TESSIVO_NOTMPFILE};
    for (int sig : {SIGTERM, SIGKILL, SIGINT, SIGHUP, SIGUSR1, SIGALRM, SIGRTMIN + 1}) {
      // Nothing removes a named file when the process is killed outright.
      if (!unnamed && sig == SIGKILL) continue;
      SCOPED_TRACE(std::to_string(sig) + (unnamed ? " unnamed" : " hidden name"));
      test::spit(d + "/term.mp4", "the proxy of yesterday");
      long during = 0;
      auto r = test::launch(program, {"proxy", in, "0", d + "/term.mp4"}, "", [&](pid_t pid) {
        during = files();
        ::kill(pid, sig);
      });
      EXPECT_EQ(r.status, 128 + sig);
      EXPECT_EQ(during, unnamed ? 2 : 3);  // the hidden file, while it ran
      EXPECT_EQ(test::slurp(d + "/neighbour.mp4"), "keep me");
      EXPECT_EQ(test::slurp(in), before);
      // No half file: the old output stays, and nothing is left beside it.
      EXPECT_EQ(test::slurp(d + "/term.mp4"), "the proxy of yesterday");
      EXPECT_EQ(files(), 2);
    }
  }
}

// A link another user left at the output's path, in a folder anyone may
// write to, is not followed: the run, root's maybe, would write where that
// user chose. The proxy replaces the link itself, as it always does.
TEST(Faults, AnotherUsersLinkIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  const std::string in = av(), d = test::dir() + "/shared";
  fs::create_directories(d);
  ::chmod(d.c_str(), 01777);
  const std::string target = test::dir() + "/private.txt";
  test::spit(target, "root's own\n");
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling" : "to a file");
    std::string aim = dangling ? test::dir() + "/made-by-root.wav" : target;
    std::string link = d + "/out.wav";
    fs::remove(link);
    fs::create_symlink(aim, link);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    auto r = test::tessivo({"extract", in, "0", "48000", link});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "écriture impossible : " + link + "\n");
    EXPECT_EQ(test::slurp(target), "root's own\n");
    EXPECT_FALSE(fs::exists(test::dir() + "/made-by-root.wav"));
  }
  // Whoever runs it may follow a link of their own there.
  std::string own = d + "/own.wav";
  fs::create_symlink(test::dir() + "/own-target.wav", own);
  EXPECT_EQ(test::tessivo({"extract", in, "0", "48000", own}).status, 0);
  EXPECT_TRUE(test::slurp(test::dir() + "/own-target.wav").starts_with("RIFF"));
}

// A replaced output keeps its permissions; a new one has what the umask gives.
TEST(Faults, ReplacedOutputKeepsItsMode) {
  const std::string in = av(), d = test::dir();
  // A mask no fixed mode a program might use by mistake (0600, 0644) gives.
  mode_t mask = ::umask(002);
  for (const char* kind : {"mp4", "wav"}) {
    SCOPED_TRACE(kind);
    std::string priv = d + "/mode-private." + kind, fresh = d + "/mode-fresh." + kind;
    test::spit(priv, "old");
    ::chmod(priv.c_str(), 0600);
    std::vector<std::string> args = {"proxy", in, "0"};
    if (std::string(kind) == "wav") args = {"extract", in, "0", "48000"};
    args.push_back(priv);
    ASSERT_EQ(test::tessivo(args).status, 0);
    args.back() = fresh;
    ASSERT_EQ(test::tessivo(args).status, 0);
    EXPECT_EQ(fs::status(priv).permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0664));
    // Content a hostile file chose never becomes a program that runs as
    // the older file's owner or group.
    std::string run = d + "/mode-setuid." + kind;
    test::spit(run, "old");
    ::chmod(run.c_str(), 06755);
    args.back() = run;
    ASSERT_EQ(test::tessivo(args).status, 0);
    EXPECT_EQ(fs::status(run).permissions(), fs::perms(0755));
  }
  ::umask(mask);
  EXPECT_EQ(test::frames(d + "/mode-private.mp4"), 75);
}

// What changes under a run: the output's folder removed, the input cut. The
// run fails rather than say it succeeded.
TEST(Faults, ChangedWhileRunning) {
  const std::string d = test::dir();
  std::string flac =
      test::fixture("changing.flac", "-f lavfi -i anoisesrc=d=120:c=pink:seed=3:r=48000 -c:a flac");
  fs::create_directories(d + "/going");
  std::string out = d + "/going/out.wav";
  auto gone = test::tessivo({"extract", flac, "0", "48000", out}, "",
                            [&](pid_t) { fs::remove_all(d + "/going"); });
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "écriture impossible : " + out + "\n");
  EXPECT_EQ(gone.out.find("p=1\n"), std::string::npos);
  // Another file renamed over the output once the run is under way: the
  // path no longer holds the file written, which the run must tell from a
  // file being there, and the other file is left as it is.
  fs::create_directories(d + "/moved");
  std::string over = d + "/moved/out.wav";
  test::spit(d + "/moved/theirs.wav", "someone else's file");
  auto moved = test::tessivo({"extract", flac, "0", "48000", over}, "",
                             [&](pid_t) { fs::rename(d + "/moved/theirs.wav", over); });
  EXPECT_EQ(moved.status, 1);
  EXPECT_EQ(moved.err, "écriture impossible : " + over + "\n");
  EXPECT_EQ(moved.out.find("p=1\n"), std::string::npos);
  EXPECT_EQ(test::slurp(over), "someone else's file");

  for (const char* command : {"extract", "proxy"}) {
    SCOPED_TRACE(command);
    std::string in = d + "/cut-" + command + ".mkv";
    fs::copy_file(test::fixture("changing.mkv",
                                "-f lavfi -i testsrc2=s=640x360:r=25:d=60 -f lavfi "
                                "-i sine=d=60 -c:v libx264 -preset ultrafast "
                                "-c:a flac"),
                  in, fs::copy_options::overwrite_existing);
    bool proxy = std::string(command) == "proxy";
    std::vector<std::string> args = {command, in, "0"};
    if (!proxy) args.push_back("48000");
    args.push_back(d + "/cut-out" + (proxy ? ".mp4" : ".wav"));
    auto cut = test::tessivo(args, "", [&](pid_t) { fs::resize_file(in, fs::file_size(in) / 2); });
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.err, std::string(proxy ? "copie impossible" : "lecture interrompue") +
                           " : le fichier a changé pendant la lecture\n");
    EXPECT_EQ(cut.out.find("p=1\n"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(d + "/cut-out.mp4"));
}

}  // namespace

// ---- Hostile and changing input ----------------------------------------------

namespace hostile {

// Two streams written one after the other, the second timed on from the first.
std::string joined(const std::string& name, const std::string& first, const std::string& second,
                   double at) {
  std::string a = test::fixture(name + ".1.ts", first);
  std::string b =
      test::fixture(name + ".2.ts", second + " -output_ts_offset " + std::to_string(at));
  std::string path = test::dir() + "/" + name;
  test::spit(path, test::slurp(a) + test::slurp(b));
  return path;
}

std::string video(const std::string& size, const std::string& more = "") {
  return "-f lavfi -i testsrc2=s=" + size + ":r=25:d=1 " + more +
         " -c:v libx264 -preset ultrafast ";
}

double seconds(const std::string& f, const std::string& stream) {
  return std::atof(test::shOut("ffprobe -v error -select_streams " + stream +
                               " -show_entries stream=duration -of csv=p=0 " + test::quote(f))
                       .c_str());
}

// A plain 16-bit PCM WAV file, built by hand so that any rate and channel
// count can be written.
std::string wav(uint32_t rate, uint16_t channels, const std::vector<int16_t>& samples) {
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  std::string data(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
  std::string fmt = u16(1) + u16(channels) + u32(rate) + u32(rate * channels * 2) +
                    u16(uint16_t(channels * 2)) + u16(16);
  std::string body = "WAVEfmt " + u32(16) + fmt + "data" + u32(uint32_t(data.size())) + data;
  return "RIFF" + u32(uint32_t(body.size())) + body;
}

// A failed run's line when memory ran out: one line, whichever step met the
// shortage; none of the words a runtime or a library would print in its own
// language.
const std::regex shortage("[^\\n]+ : [^\\n]+\n");
const std::regex foreign(R"(\[|terminate|what\(\)|error|failed|memory|Resource)");

// Hidden files the proxy writes beside its output while it works.
int leftovers() {
  int n = 0;
  for (auto& e : fs::directory_iterator(test::dir()))
    if (e.path().filename().string().find(".tessivo-") != std::string::npos) n++;
  return n;
}

}  // namespace hostile

TEST(Faults, ChangesMidStreamAreFollowed) {
  using namespace hostile;
  struct Case {
    std::string name, first, second;
    double sound;  // seconds of sound in the source, or 0
  };
  const std::vector<Case> cases = {
      {"layout.ts", video("320x240", "-f lavfi -i sine=f=440:d=1") + "-c:a aac -ac 6",
       video("320x240", "-f lavfi -i sine=f=660:d=1") + "-c:a aac -ac 1", 2.0},
      {"rate.ts", video("320x240", "-f lavfi -i sine=r=44100:d=1") + "-c:a aac",
       video("320x240", "-f lavfi -i sine=r=48000:d=1") + "-c:a aac", 2.0},
      {"size.ts", video("1280x720") + "-pix_fmt yuv420p", video("960x720") + "-pix_fmt yuv420p", 0},
      {"format.ts", video("320x240") + "-pix_fmt yuv444p", video("320x240") + "-pix_fmt yuv420p",
       0},
  };
  for (const Case& c : cases) {
    std::string in = joined(c.name, c.first, c.second, 1.0);
    std::string out = test::dir() + "/" + c.name + ".mp4";
    auto r = test::tessivo({"proxy", in, "mix", out});
    expectOrderly(r, c.name);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(test::frames(out), 50) << c.name;
    EXPECT_GT(test::ssim(out, in), 0.95) << c.name;
    if (c.sound > 0) {
      EXPECT_NEAR(seconds(out, "a:0"), c.sound, 0.1) << c.name;
      auto e = test::tessivo({"extract", in, "0", "48000", test::dir() + "/" + c.name + ".wav"});
      EXPECT_EQ(e.status, 0) << c.name << ": " << e.err;
      auto wav = test::wav24(test::dir() + "/" + c.name + ".wav");
      EXPECT_NEAR(double(wav.size()) / 2 / 48000, c.sound, 0.1) << c.name;
    }
  }
}

TEST(Faults, AbsurdRatesUseBoundedMemory) {
  // A thousand samples at 1 Hz: 1000 s of sound, 48 million samples at 48 kHz.
  std::vector<int16_t> square(1000);
  for (size_t i = 0; i < square.size(); i++) square[i] = i % 2 ? 10000 : -10000;
  std::string wav = hostile::wav(1, 1, square);
  std::string in = test::dir() + "/one-hertz.wav", out = test::dir() + "/one-hertz-out.wav";
  test::spit(in, wav);
  auto r = test::tessivo({"extract", in, "0", "48000", out});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::file_size(out), 44u + 1000u * 48000 * 6);
  if (!test::sanitized) {
    EXPECT_LT(r.peakKb, 200 * 1024);
  }
  fs::remove(out);

  // A file that claims half a billion hertz is refused before anything is written.
  std::string apc = "CRYO_APC1.20";
  const uint32_t head[5] = {100000, 538997873, 0, 0, 0};
  apc.append(reinterpret_cast<const char*>(head), sizeof head);
  apc.append(6000, '\x5a');
  test::spit(test::dir() + "/rate.apc", apc);
  auto a = test::tessivo({"extract", test::dir() + "/rate.apc", "0", "48000", out});
  EXPECT_EQ(a.err, "format audio non pris en charge\n");
  EXPECT_EQ(a.status, 1);
  EXPECT_FALSE(fs::exists(out));
}

TEST(Faults, ManyChannelsFoldToBothSides) {
  // 64 channels without positions, as multitrack recorders write them, each
  // the same tone at an eighth of full scale.
  std::vector<int16_t> tone;
  for (int i = 0; i < 24000; i++)
    for (int c = 0; c < 64; c++)
      tone.push_back(int16_t(std::lround(4096 * std::sin(2 * M_PI * 440 * i / 48000.0))));
  std::string in = test::dir() + "/ch64.wav";
  test::spit(in, hostile::wav(48000, 64, tone));
  std::string out = test::dir() + "/ch64-out.wav";
  auto r = test::tessivo({"extract", in, "0", "48000", out});
  ASSERT_EQ(r.status, 0) << r.err;
  auto s = test::wav24(out);
  ASSERT_EQ(s.size(), 2u * 24000);
  int32_t peak = 0;
  for (size_t i = 0; i < s.size(); i += 2) {
    EXPECT_EQ(s[i], s[i + 1]);
    peak = std::max(peak, std::abs(s[i]));
  }
  // The sine's own level (1/8 of full scale), neither summed up nor lost.
  EXPECT_NEAR(peak / 8388608.0, 0.125, 0.01);
}

TEST(Faults, AProxyWithoutPicturesFails) {
  std::string bytes = test::slurp(av());
  size_t mdat = bytes.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  std::fill(bytes.begin() + long(mdat) + 4, bytes.end(), '\0');
  std::string in = test::dir() + "/zeroed.mp4", out = test::dir() + "/zeroed-out.mp4";
  test::spit(in, bytes);
  test::spit(out, "an older proxy");
  auto r = test::tessivo({"proxy", in, "0", out});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "copie impossible : aucune image lisible dans la piste vidéo\n");
  EXPECT_EQ(r.out.find("p=1"), std::string::npos);
  EXPECT_EQ(test::slurp(out), "an older proxy");
  EXPECT_EQ(hostile::leftovers(), 0);
}

TEST(Faults, OnlyFilesAndLinksAreReplaced) {
  const std::string d = test::dir() + "/specials";
  fs::create_directories(d);
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0644), 0);
  std::vector<std::string> paths = {d + "/fifo", d};
  // A device node of our own (the null device's numbers), where we may make one.
  if (::mknod((d + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
    paths.push_back(d + "/null");
  for (const auto& p : paths) {
    struct stat before {};
    ASSERT_EQ(::lstat(p.c_str(), &before), 0);
    auto x = test::tessivo({"proxy", av(), "0", p});
    EXPECT_EQ(x.err, "copie impossible : la sortie n'est pas un fichier ordinaire\n") << p;
    auto e = test::tessivo({"extract", av(), "0", "48000", p});
    EXPECT_EQ(e.err, "écriture impossible : " + p + "\n") << p;
    struct stat after {};
    ASSERT_EQ(::lstat(p.c_str(), &after), 0) << p;
    EXPECT_EQ(after.st_mode, before.st_mode) << p;
    EXPECT_EQ(after.st_rdev, before.st_rdev) << p;
  }
  // A link is replaced itself; what it pointed to is left alone.
  test::spit(d + "/target", "target");
  fs::create_symlink(d + "/target", d + "/link.mp4");
  auto l = test::tessivo({"proxy", av(), "0", d + "/link.mp4"});
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_FALSE(fs::is_symlink(d + "/link.mp4"));
  EXPECT_EQ(test::slurp(d + "/target"), "target");
}

TEST(Faults, TwoProxiesToOnePathEachLeaveAWholeFile) {
  const std::string in = av(), out = test::dir() + "/shared.mp4";
  std::vector<test::Result> runs(2);
  std::thread other([&] { runs[0] = test::tessivo({"proxy", in, "0", out}); });
  runs[1] = test::tessivo({"proxy", in, "0", out});
  other.join();
  for (auto& r : runs) EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::frames(out), 75);
  EXPECT_NEAR(hostile::seconds(out, "a:0"), 3.0, 0.05);
  EXPECT_EQ(hostile::leftovers(), 0);
}

// ---- Files in and out ---------------------------------------------------------

// A pipe as input, with or without a writer: refused at once, never read.
TEST(Faults, APipeIsNoInput) {
  std::string flac = test::fixture("pipe-src.flac", "-f lavfi -i sine=d=60:r=48000 -c:a flac");
  for (bool writer : {false, true}) {
    std::string fifo = test::dir() + "/in-fifo-" + std::to_string(writer);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // The writer waits for a reader that never comes, and gives up.
    if (writer)
      test::sh("timeout 10 sh -c " +
               test::quote("cat " + test::quote(flac) + " > " + test::quote(fifo)) +
               " >/dev/null 2>&1 &");
    std::string out = test::dir() + "/from-fifo.wav";
    auto e = test::tessivo({"extract", fifo, "0", "48000", out});
    EXPECT_EQ(e.err, "fichier introuvable : " + fifo + "\n");
    EXPECT_EQ(e.status, 1);
    EXPECT_FALSE(fs::exists(out));
    auto p = test::tessivo({"probe", fifo});
    EXPECT_EQ(p.err, "fichier introuvable : " + fifo + "\n");
  }
}

// Two extracts to one path at once: the second to come finds the file held
// and fails at once, or comes after the first has ended; the file left is
// whole, one run's output, never a mixture. A lock any other process holds
// on the output makes the run fail at once too, never wait without a word.
TEST(Faults, TwoExtractsToOnePath) {
  std::string in = test::fixture("both.flac",
                                 "-f lavfi -i anoisesrc=d=20:c=pink:seed=3:r=48000 "
                                 "-ac 2 -c:a flac");
  const std::string d = test::dir(), out = d + "/both.wav";
  const std::string held = "écriture impossible : " + out + "\n";
  ASSERT_EQ(test::tessivo({"extract", in, "0", "48000", d + "/both48.wav"}).status, 0);
  ASSERT_EQ(test::tessivo({"extract", in, "0", "22050", d + "/both22.wav"}).status, 0);
  std::vector<test::Result> runs(2);
  std::thread other([&] { runs[0] = test::tessivo({"extract", in, "0", "48000", out}); });
  runs[1] = test::tessivo({"extract", in, "0", "22050", out});
  other.join();
  int done = 0;
  for (auto& r : runs) {
    if (r.status == 0) {
      done++;
      EXPECT_TRUE(r.out.ends_with("p=1\n"));
    } else {
      EXPECT_EQ(r.err, held);
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_GE(done, 1);
  std::string got = test::slurp(out);
  EXPECT_TRUE(got == test::slurp(d + "/both48.wav") || got == test::slurp(d + "/both22.wav"))
      << got.size();

  test::spit(out, "someone else's");
  std::string lock = "flock -s " + test::quote(out) + " sleep 30";
  // In a group of its own, so that its sleep goes with it (the sleep would
  // otherwise hold the test's output open for its 30 s).
  pid_t locker = ::fork();
  if (locker == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sh", "sh", "-c", ("exec " + lock).c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(locker, locker);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto r = test::tessivo({"extract", in, "0", "48000", out});
  ::kill(-locker, SIGTERM);
  ::waitpid(locker, nullptr, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, held);
  EXPECT_LT(r.ended, 5.0);
  EXPECT_EQ(test::slurp(out), "someone else's");
}

// Names as long as a file name may be, and a working folder far deeper than
// a path may be long: nothing added to the name, nothing made absolute.
TEST(Faults, LongNamesAndDeepFolders) {
  const std::string in = av(), d = test::dir();
  std::string name(244, 'n');
  for (const char* ext : {".mp4", ".wav"}) {
    std::string out = d + "/" + name + ext;
    auto r = std::string(ext) == ".mp4" ? test::tessivo({"proxy", in, "0", out})
                                        : test::tessivo({"extract", in, "0", "48000", out});
    EXPECT_EQ(r.status, 0) << ext << ": " << r.err;
    EXPECT_GT(fs::file_size(out), 1000u) << ext;
  }
  EXPECT_EQ(hostile::leftovers(), 0);
  // A name longer than a file name may be fails before any work, for a
  // clip of ten seconds: nothing read but its start.
  const std::string longer = test::fixture("flong.mp4",
                                           "-f lavfi -i testsrc2=s=1280x720:r=30:d=10 "
                                           "-f lavfi -i sine=d=10 -c:v libx264 "
                                           "-preset ultrafast -c:a aac");
  std::string over = d + "/" + std::string(256, 'o');
  for (const char* ext : {".mp4", ".wav"}) {
    SCOPED_TRACE(ext);
    bool proxy = std::string(ext) == ".mp4";
    auto r = proxy ? test::tessivo({"proxy", longer, "0", over + ext})
                   : test::tessivo({"extract", longer, "0", "48000", over + ext});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, proxy ? "copie impossible : écriture impossible (nom trop long)\n"
                           : "écriture impossible : " + over + ext + "\n");
    for (double p : test::progress(r.out, false)) EXPECT_EQ(p, 0.0);
  }
  EXPECT_EQ(hostile::leftovers(), 0);
  // 20 folders of 200 characters, entered one at a time; the outputs are
  // relative names of 180 characters.
  std::string part(200, 'd'), rel(180, 'r');
  std::string script = "set -e; cd " + test::quote(d) + "; for i in $(seq 20); do mkdir -p " +
                       part + "; cd " + part + "; done; ";
  for (const std::string& cmd :
       {std::string(TESSIVO_BIN) + " proxy " + test::quote(in) + " 0 " + rel + ".mp4",
        std::string(TESSIVO_BIN) + " extract " + test::quote(in) + " 0 48000 " + rel + ".wav"}) {
    std::string said = test::shOut("bash -c " + test::quote(script + cmd +
                                                            " >/dev/null; echo $?; "
                                                            "ls -a | grep -c '^r' || true; "
                                                            "ls -a | grep -c tessivo || true"));
    EXPECT_EQ(said, "0\n1\n0\n") << cmd.substr(cmd.size() - 20);
    script += "rm -f " + rel + ".*; ";
  }
}

// Under a file size limit the write fails like any other: one line, status 1,
// no hidden file left; never killed by the signal.
TEST(Faults, FileSizeLimit) {
  const std::string in = av(), d = test::dir();
  for (const std::string& cmd : {std::string(TESSIVO_BIN) + " extract " + test::quote(in) +
                                     " 0 48000 " + test::quote(d + "/limited.wav"),
                                 std::string(TESSIVO_BIN) + " proxy " + test::quote(in) + " 0 " +
                                     test::quote(d + "/limited.mp4")}) {
    std::string said = test::shOut(
        "bash -c " + test::quote("ulimit -f 40; " + cmd + " 2>&1 >/dev/null; echo status $?"));
    bool wav = cmd.find("extract") != std::string::npos;
    EXPECT_EQ(said,
              wav ? "écriture impossible : " + d + "/limited.wav\nstatus 1\n"
                  : "copie impossible : écriture impossible (fichier trop volumineux)\nstatus 1\n");
  }
  EXPECT_EQ(hostile::leftovers(), 0);
}

// Memory or threads the system will not give (an address-space limit): the
// job is done whole, or it ends with one French line and status 1, never with
// a crash, a library's own words or a proxy left half made.
TEST(Faults, MemoryRunsOut) {
  if (test::sanitized) GTEST_SKIP() << "sanitizers' shadow memory needs the address space";
  const std::string d = test::dir();
  const std::string flac = test::fixture("mem.flac", "-f lavfi -i sine=d=30 -c:a flac");
  const std::string in =
      test::fixture("mem-in.mp4",
                    "-f lavfi -i testsrc2=s=640x360:r=25:d=4 -f lavfi -i sine=d=4 "
                    "-c:v libx264 -preset ultrafast -c:a aac");
  const std::string wav = d + "/mem.wav", mp4 = d + "/mem-proxy.mp4";
  const std::vector<std::string> jobs = {
      "probe " + test::quote(in), "extract " + test::quote(flac) + " 0 48000 " + test::quote(wav),
      "extract " + test::quote(in) + " mix 44100 " + test::quote(wav),
      "proxy " + test::quote(in) + " 0 " + test::quote(mp4)};
  using hostile::foreign;
  const std::regex& line = hostile::shortage;
  int failed = 0;
  for (int mb : {60, 80, 100, 120, 150, 200}) {
    for (const std::string& job : jobs) {
      std::string what = job.substr(0, job.find(' ')) + " within " + std::to_string(mb) + " MB";
      fs::remove(mp4);
      std::string status = test::shOut(
          "bash -c " + test::quote("ulimit -v " + std::to_string(mb * 1024) + "; " + TESSIVO_BIN +
                                   " " + job + " >" + test::quote(d + "/mem.out") + " 2>" +
                                   test::quote(d + "/mem.err") + "; echo $?"));
      std::string out = test::slurp(d + "/mem.out"), err = test::slurp(d + "/mem.err");
      if (status == "0\n") {
        EXPECT_EQ(err, "") << what;
        continue;
      }
      failed++;
      EXPECT_EQ(status, "1\n") << what << ": " << err;
      EXPECT_TRUE(std::regex_match(err, line)) << what << ": " << err;
      EXPECT_FALSE(std::regex_search(err, foreign)) << what << ": " << err;
      EXPECT_EQ(out.find("p=1\n"), std::string::npos) << what;
      if (job.starts_with("proxy")) {
        EXPECT_FALSE(fs::exists(mp4)) << what;
      }
    }
  }
  // The smallest limits refuse the decoding threads at least.
  EXPECT_GT(failed, 0);
  EXPECT_EQ(hostile::leftovers(), 0);
}

// Memory refused from any allocation on, on every thread (the preloaded
// tests/nomemory.cpp): a run that fails says one French line and ends with
// status 1, never by a signal nor by waiting for ever; a proxy leaves nothing
// in its folder, and a WAV, written in place, no other file and a header that
// states no data. A proxy and an extract of a file with six sound tracks,
// and a run that fails for a reason of its own, which it says or the
// shortage says instead. Unconfined: libseccomp's filter generator (2.5.4)
// frees twice when memory runs out while it builds the filter, before any of
// the run's own work.
TEST(Faults, MemoryRefusedFromAnyAllocationOn) {
  if (test::sanitized)
    GTEST_SKIP() << "the sanitizers' runtimes must come first among the libraries";
  const std::string d = test::dir() + "/nomemory";
  std::string sounds, maps = " -map 0:v";
  for (int i = 1; i <= 6; i++) {
    sounds += " -f lavfi -i sine=f=" + std::to_string(110 * (i + 1)) + ":d=0.5";
    maps += " -map " + std::to_string(i) + ":a";
  }
  const std::string in =
      test::fixture("six-sounds.mp4", "-f lavfi -i testsrc2=s=320x240:r=25:d=0.5" + sounds + maps +
                                          " -c:v libx264 -preset ultrafast -c:a aac");
  struct Job {
    std::vector<std::string> args;  // the output's name last
    int whole;                      // the status with all the memory it asks for
    std::string said;               // how a failed run's line starts
  };
  const std::vector<Job> jobs = {
      {{"proxy", in, "mix", "out.mp4"}, 0, "copie impossible : "},
      {{"extract", in, "mix", "48000", "out.wav"}, 0, ""},
      {{"proxy", d + "/no-such-input.mp4", "mix", "out.mp4"}, 1, ""},
  };
  // Every count at first, where the files and codecs are opened, each step
  // once; past that every seventh, where the same steps come round with
  // each packet and picture.
  constexpr long dense = 1000, stride = 7;
  auto count = [&](long k) { return k < dense ? k : dense + (k - dense) * stride; };
  const std::string preload = std::string("LD_PRELOAD=") + TESSIVO_NOMEMORY;
  auto run = [&](const Job& job, const std::string& folder, const std::string& limit) {
    fs::create_directories(folder);
    std::vector<std::string> args = job.args;
    args.back() = folder + "/" + args.back();
    test::Program p{TESSIVO_TESTING_BIN, {"TESSIVO_CONFINE=off", preload, limit}};
    return test::launch(p, args);
  };
  // What is wrong with a run whose memory ran out, or nothing.
  auto fault = [](const Job& job, const test::Result& r, const std::string& folder) -> std::string {
    const std::string out = folder + "/" + job.args.back();
    if (r.status == 0) return fs::exists(out) ? "" : "done without its file";
    if (r.status != 1) return "status " + std::to_string(r.status);
    if (!std::regex_match(r.err, hostile::shortage) || std::regex_search(r.err, hostile::foreign) ||
        !r.err.starts_with(job.said))
      return "said " + r.err;
    if (r.out.find("p=1\n") != std::string::npos) return "said it was done";
    for (const auto& e : fs::directory_iterator(folder)) {
      std::string bytes = e.path() == out && out.ends_with(".wav") ? test::slurp(out) : "?";
      bool noData = bytes.empty() || (bytes.size() >= 44 && test::le32(bytes.data() + 40) == 0);
      if (!noData) return "left " + e.path().filename().string();
    }
    return "";
  };
  for (const Job& job : jobs) {
    SCOPED_TRACE(job.args[0] + " " + job.args[1]);
    auto whole = run(job, d + "/whole", "NOMEMORY_COUNT=" + d + "/count");
    ASSERT_EQ(whole.status, job.whole) << whole.err;
    const long total = std::stol(test::slurp(d + "/count"));
    ASSERT_GT(total, 0);
    std::atomic<long> next{0}, runs{0}, failed{0};
    std::mutex m;
    std::map<long, std::string> faults;
    auto sweep = [&] {
      for (long n; (n = count(next++)) < total;) {
        const std::string folder = d + "/" + std::to_string(n);
        auto r = run(job, folder, "NOMEMORY_AFTER=" + std::to_string(n));
        runs++;
        if (r.status != 0) failed++;
        std::string what = fault(job, r, folder);
        fs::remove_all(folder);
        std::lock_guard lock(m);
        if (!what.empty()) faults[n] = what;
      }
    };
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < std::clamp(std::thread::hardware_concurrency(), 1u, 4u); i++)
      workers.emplace_back(sweep);
    for (auto& w : workers) w.join();
    std::string some;
    int shown = 0;
    for (const auto& [n, what] : faults)
      if (shown++ < 10) some += "\n  after " + std::to_string(n) + ": " + what;
    EXPECT_TRUE(faults.empty()) << faults.size() << " of " << runs << " runs" << some;
    // Memory refused short of the end fails nearly every run.
    EXPECT_GT(failed.load(), runs / 2);
  }
}

// Sound long before the only pictures: nothing waits in memory for them, and
// the progress moves with the sound.
TEST(Faults, SoundLongBeforeThePictures) {
  auto in = test::fixture("late-pictures.mkv",
                          "-f lavfi -i anoisesrc=d=123:c=pink:seed=5:r=48000 -itsoffset 120 "
                          "-f lavfi -i testsrc2=s=320x240:r=25:d=3 -map 0:a -map 1:v -c:a flac "
                          "-c:v libx264 -preset ultrafast");
  std::string out = test::dir() + "/late-pictures.mp4";
  auto r = test::tessivo({"proxy", in, "0", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::frames(out), 75);
  EXPECT_NEAR(hostile::seconds(out, "a:0"), 123, 0.1);
  if (!test::sanitized) {
    EXPECT_LT(r.peakKb, 200 * 1024);
  }
  test::progress(r.out);
  // Before the pictures come (at 0.976 of the duration), the sound moves
  // the progress: the session, watched closely, passes through the values
  // between, however fast the machine.
  media::Asset asset = media::open(in);
  media::Composition c{&asset, {}};
  media::Error err;
  ASSERT_TRUE(
      c.insert(*c.add(media::Type::video), asset.duration, *asset.of(media::Type::video)[0], err));
  ASSERT_TRUE(
      c.insert(*c.add(media::Type::audio), asset.duration, *asset.of(media::Type::audio)[0], err));
  media::Output file{test::dir() + "/late-pictures-2.mp4", media::OutputFile::Mode::replace};
  auto session = media::exportSession(c, file);
  ASSERT_TRUE(session);
  std::atomic<bool> done{false};
  session->start([&] { done = true; });
  std::vector<float> seen;
  while (!done) {
    seen.push_back(session->progress());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(session->status(), media::Status::completed);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GT(std::count_if(seen.begin(), seen.end(), [](float f) { return f > 0.05 && f < 0.9; }),
            10);
}
