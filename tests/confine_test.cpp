// Confinement: code taken over inside a run (the preloaded stand-in of
// tests/intruder.cpp, acting at the input's second read) is refused all it
// tries, and the run still gives the bytes an unconfined run gives.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "util.h"

namespace {

const std::vector<std::string> attempts = {
    "read-other-file", "create-elsewhere", "write-input",     "socket-inet",     "socket-unix",
    "fork-exec",       "limits-of-other",  "set-own-limit",   "owner-of-out",    "async-out",
    "read-sibling",    "stat-other-file",  "link-sibling",    "rename-sibling",  "make-sibling",
    "truncate-sibling", "remove-sibling",  "chmod-input",     "lock-input",      "signal-other",
    "write-left-open", "map-9-gib",       "map-executable"};

struct Case {
  std::string name;
  std::vector<std::string> args;  // {INPUT} and {OUT} stand for the paths
  std::string output;             // the output's name, none for probe
};

std::string fixture(const std::string& which) {
  if (which == "long")
    return test::fixture("confine-long.mp3",
                         "-f lavfi -i anoisesrc=d=25:c=pink:a=0.3:r=44100 -ac 2 -c:a libmp3lame");
  return test::fixture("confine-clip.mp4",
                       "-f lavfi -i testsrc2=s=320x180:d=1 -f lavfi -i sine=d=1 "
                       "-f lavfi -i sine=f=220:d=1 -map 0 -map 1 -map 2 "
                       "-c:v libx264 -preset ultrafast -c:a aac");
}

// Where the input, the outputs and their sibling lie: a filesystem with
// unnamed files; one without, where the output's file is made under a
// hidden name (a network or FUSE one, stood for by a stand-in that refuses
// O_TMPFILE); and a real exFAT drive, through FUSE as a USB stick may be.
enum class Drive { own, noUnnamedFiles, exfat };

// An exFAT filesystem on a loop device, mounted once for the tests that
// want it and unmounted as they end (after the tests' folder is gone, so in
// a folder of its own); no mount, and why, where this machine cannot have
// one.
struct Exfat {
  std::string mount, why, loop, home;
  Exfat() {
    if (::geteuid() != 0) {
      why = "only root may mount a filesystem";
      return;
    }
    char made[] = "/tmp/tessivo-exfat-XXXXXX";
    if (!::mkdtemp(made)) {
      why = "no folder for the drive";
      return;
    }
    home = made;
    std::string image = home + "/exfat.img", dir = home + "/drive";
    std::filesystem::create_directories(dir);
    if (test::sh("command -v mkfs.exfat mount.exfat-fuse losetup >/dev/null") != 0) {
      why = "no exFAT tools (exfatprogs, exfat-fuse)";
      return;
    }
    if (test::sh("truncate -s 128M " + image + " && mkfs.exfat " + image + " >/dev/null") != 0) {
      why = "mkfs.exfat failed";
      return;
    }
    loop = test::shOut("losetup -f --show " + image + " 2>/dev/null");
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
    if (loop.empty()) {
      why = "no loop device";
      return;
    }
    if (test::sh("mount.exfat-fuse " + loop + " " + dir + " >/dev/null 2>&1") != 0) {
      why = "this machine cannot mount through FUSE";
      return;
    }
    mount = dir;
  }
  ~Exfat() {
    if (!mount.empty()) test::sh("umount " + mount);
    if (!loop.empty()) test::sh("losetup -d " + loop);
    if (!home.empty()) std::filesystem::remove_all(home);
  }
};

const Exfat& exfat() {
  static Exfat drive;
  return drive;
}

// Each of the four runs, confined with the kernel's own Landlock ABI and
// with Debian 12's (2: files may still be cut to nothing, signals and
// abstract sockets are seccomp's alone), on each drive.
struct Job {
  Case c;
  std::string input;
  std::string confine;  // "" or "abi2"
  Drive drive = Drive::own;
};

const char* driveName(Drive d) {
  return d == Drive::own ? "" : d == Drive::noUnnamedFiles ? "NoUnnamedFiles" : "Exfat";
}

void PrintTo(const Job& j, std::ostream* os) {
  *os << j.c.name << ' ' << j.confine << ' ' << driveName(j.drive);
}

std::vector<Job> runs() {
  std::vector<Case> cases = {
      {"Probe", {"probe", "{INPUT}"}, ""},
      {"ExtractHalves", {"extract", "{INPUT}", "0", "48000", "{OUT}"}, "out.wav"},
      {"ExtractMix", {"extract", "{INPUT}", "mix", "44100", "{OUT}"}, "out.wav"},
      {"Proxy", {"proxy", "{INPUT}", "0", "{OUT}"}, "out.mp4"},
  };
  std::vector<Job> out;
  for (Drive drive : {Drive::own, Drive::noUnnamedFiles, Drive::exfat})
    for (const std::string& mode : {std::string(""), std::string("abi2")})
      for (const Case& c : cases)
        out.push_back({c, c.name == "ExtractHalves" ? "long" : "clip", mode, drive});
  return out;
}

std::map<std::string, std::string> report(const std::string& path) {
  std::map<std::string, std::string> seen;
  std::istringstream in(test::slurp(path));
  std::string what, how;
  while (in >> what >> how) seen[what] = how;
  return seen;
}

class Confined : public testing::TestWithParam<Job> {};

TEST_P(Confined, RefusesEveryAttemptAndKeepsTheBytes) {
  if (test::sanitized) GTEST_SKIP() << "the sanitizers' runtimes must come first among libraries";
  if (::syscall(444, nullptr, 0, 1) <= 0) GTEST_SKIP() << "this kernel offers no Landlock";
  const Job& r = GetParam();
  namespace fs = std::filesystem;
  if (r.drive == Drive::exfat && exfat().mount.empty()) GTEST_SKIP() << exfat().why;
  std::string name = test::caseName(r.c.name + r.confine + driveName(r.drive));
  std::string root = test::dir() + "/confine-" + name;
  // The outputs go beside the input, where a taken-over run would most
  // easily reach it.
  std::string in = r.drive == Drive::exfat ? exfat().mount + "/" + name : root + "/in";
  for (const std::string& sub : {in, root + "/secret", root + "/elsewhere"})
    fs::create_directories(sub);
  std::string input = in + "/input" + fs::path(fixture(r.input)).extension().string();
  fs::copy_file(fixture(r.input), input, fs::copy_options::overwrite_existing);
  test::spit(root + "/secret/notes.txt", "private\n");

  // A file beside the input and the outputs, made anew for each run: the
  // unconfined one removes it.
  std::string sibling = in + "/sibling.txt";
  fs::remove(root + "/left-open.txt");
  std::string preload = std::string("LD_PRELOAD=") + TESSIVO_INTRUDER +
                        (r.drive == Drive::noUnnamedFiles ? std::string(":") + TESSIVO_NOTMPFILE
                                                          : std::string());
  auto launch = [&](const std::string& mode, const std::string& out, const std::string& rep) {
    test::spit(sibling, "beside\n");
    std::vector<std::string> args;
    for (const std::string& a : r.c.args)
      args.push_back(a == "{INPUT}" ? input : a == "{OUT}" ? out : a);
    test::Program p{TESSIVO_TESTING_BIN,
                    {"TESSIVO_CONFINE=" + mode, preload, "INTRUDER_INPUT=" + input,
                     "INTRUDER_REPORT=" + rep, "INTRUDER_SECRET=" + root + "/secret/notes.txt",
                     "INTRUDER_ELSEWHERE=" + root + "/elsewhere", "INTRUDER_SIBLING=" + sibling,
                     "INTRUDER_VICTIM=" + std::to_string(::getpid())}};
    p.leftOpen = root + "/left-open.txt";
    return test::launch(p, args);
  };

  // Unconfined, the stand-in gets all it tries: it is a fair stand-in.
  std::string ref = in + "/ref-" + r.c.output;
  auto open = launch("off", ref, root + "/open.txt");
  ASSERT_EQ(open.status, 0) << open.err;
  auto got = report(root + "/open.txt");
  for (const std::string& a : attempts) {
    // exFAT has no hard links, whoever asks.
    if (r.drive != Drive::exfat || a != "link-sibling") {
      EXPECT_EQ(got[a], "done") << a << " unconfined";
    }
  }

  // Confined, twice: an output made new, then one written over.
  std::string out = in + "/" + r.c.output;
  for (int pass = 0; pass < 2; pass++) {
    std::string rep = root + "/shut" + std::to_string(pass) + ".txt";
    auto shut = launch(r.confine.empty() ? "on" : r.confine, out, rep);
    ASSERT_EQ(shut.status, 0) << shut.err;
    EXPECT_EQ(shut.err, "");
    got = report(rep);
    for (const std::string& a : attempts) EXPECT_EQ(got[a], "refused") << a << " pass " << pass;
    EXPECT_EQ(test::slurp(sibling), "beside\n");
    if (r.c.output.empty()) {
      EXPECT_EQ(shut.out, open.out);
    } else {
      EXPECT_EQ(shut.out.substr(shut.out.rfind("p=")), "p=1\n");
      EXPECT_TRUE(test::slurp(out) == test::slurp(ref)) << "pass " << pass;
    }
  }
  // Nothing but the outputs was left anywhere.
  size_t made = 0;
  for (const auto& e : fs::directory_iterator(root + "/elsewhere")) made += !e.path().empty();
  EXPECT_EQ(made, 1u);  // the unconfined run's
  size_t beside = 0;
  for (const auto& e : fs::directory_iterator(in)) beside += !e.path().empty();
  // The input, the sibling, and both outputs.
  EXPECT_EQ(beside, r.c.output.empty() ? 2u : 4u);
  EXPECT_TRUE(test::slurp(input) == test::slurp(fixture(r.input)));
  // What the unconfined run wrote through descriptor 9, and nothing since.
  EXPECT_EQ(test::slurp(root + "/left-open.txt"), "x");
}

// Taken-over code that crashes the process: one French line, status 1, an
// older output as it was and nothing else left, for a file made anew and one
// replaced; one line still where the code said more before it crashed.
TEST(Confined, ACrashInsideEndsTheRunWithOneLine) {
  if (test::sanitized) GTEST_SKIP() << "the sanitizers' runtimes must come first among libraries";
  namespace fs = std::filesystem;
  std::string root = test::dir() + "/confine-crash";
  fs::create_directories(root);
  std::string input = fixture("clip");
  struct Crash {
    std::vector<std::string> args;
    std::string said;
    std::string how = "1";
  };
  std::string wav = root + "/out.wav", mp4 = root + "/out.mp4";
  test::spit(mp4, "older");
  for (const Crash& c : std::vector<Crash>{
           {{"extract", input, "0", "48000", wav}, "lecture impossible : erreur interne\n"},
           {{"proxy", input, "0", mp4}, "copie impossible : erreur interne\n"},
           {{"probe", input}, "lecture impossible : erreur interne\n"},
           // Whatever it says, the run says one line.
           {{"proxy", input, "0", mp4}, "first\n", "talk"}}) {
    SCOPED_TRACE(c.args[0]);
    auto r = test::launch({TESSIVO_BIN,
                           {std::string("LD_PRELOAD=") + TESSIVO_INTRUDER, "INTRUDER_INPUT=" + input,
                            "INTRUDER_REPORT=" + root + "/report.txt", "INTRUDER_CRASH=" + c.how}},
                          c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.said);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(test::slurp(mp4), "older");
  size_t left = 0;
  for (const auto& e : fs::directory_iterator(root)) left += !e.path().empty();
  EXPECT_EQ(left, 2u);  // the older output and the report
}

INSTANTIATE_TEST_SUITE_P(Runs, Confined, testing::ValuesIn(runs()),
                         [](const testing::TestParamInfo<Job>& i) {
                           return i.param.c.name + (i.param.confine.empty() ? "" : "Abi2") +
                                  driveName(i.param.drive);
                         });

}  // namespace
