// The entry point as a reading program sees it: standard error bytes,
// standard output and exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "util.h"

namespace {

std::string cwd() { return std::filesystem::current_path().string(); }

struct Case {
  std::vector<std::string> args;
  std::string err;  // "{cwd}" and "{input}" stand for those paths
};

std::string expand(std::string s, const std::string& input) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{cwd}", cwd()},
                            std::pair<std::string, std::string>{"{input}", input}}) {
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  }
  return s;
}

TEST(Cli, EntryFailures) {
  std::string input = test::fixture("tone.wav", "-f lavfi -i sine=d=0.5");
  const std::string usage = "usage : tessivo probe|extract|proxy <fichier> …\n";
  const std::vector<Case> cases = {
      {{}, usage},
      {{"probe"}, usage},
      {{"nonsense"}, usage},
      {{"extract", "absent.mov"}, "fichier introuvable : {cwd}/absent.mov\n"},
      {{"probe", "dossier é/ça.mov"}, "fichier introuvable : {cwd}/dossier é/ça.mov\n"},
      {{"frobnicate", "absent.mov"}, "fichier introuvable : {cwd}/absent.mov\n"},
      {{"frobnicate", "{input}"}, "commande inconnue : frobnicate\n"},
      {{"", "{input}"}, "commande inconnue : \n"},
      {{"Probe", "{input}"}, "commande inconnue : Probe\n"},
      {{"probe ", "{input}"}, "commande inconnue : probe \n"},
      // Control characters from the command line are escaped: one line.
      {{"probe", "/nonexistent/none\nhere"}, "fichier introuvable : /nonexistent/none\\nhere\n"},
      {{"pro\nbe", "{input}"}, "commande inconnue : pro\\nbe\n"},
      {{"x\tz\x01\x7f", "{input}"}, "commande inconnue : x\\tz\\x01\\x7f\n"},
      {{"extract", "{input}", "1\r\n2", "48000", "/nonexistent/x.wav"},
       "piste audio 1\\r\\n2 absente\n"},
      {{"extract", "{input}", "0", "48000", "/nonexistent/a\nb.wav"},
       "écriture impossible : /nonexistent/a\\nb.wav\n"},
      // Bytes that are not UTF-8 too (Latin-1 names, a lone continuation, an
      // overlong form, a surrogate): the line stays UTF-8, accents and all.
      {{"probe", "/nonexistent/caf\xe9 \x80 \xc0\xaf \xed\xa0\x80 é€😀.mov"},
       "fichier introuvable : /nonexistent/caf\\xe9 \\x80 \\xc0\\xaf \\xed\\xa0\\x80 "
       "é€😀.mov\n"},
      {{"\xff\xfe", "{input}"}, "commande inconnue : \\xff\\xfe\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(expand(a, input));
    auto r = test::tessivo(args);
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.err, expand(c.err, input)) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.status, 1) << shown;
  }
}

TEST(Cli, RelativeInputIsFoundFromTheWorkingDirectory) {
  std::filesystem::copy_file(test::fixture("near.wav", "-f lavfi -i sine=d=0.5"),
                             test::dir() + "/near.wav");
  auto r = test::tessivo({"probe", "near.wav"}, test::dir());
  EXPECT_EQ(r.status, 0) << r.err;
  auto missing = test::tessivo({"probe", "./gone.wav"}, test::dir());
  EXPECT_EQ(missing.err, "fichier introuvable : " + test::dir() + "/./gone.wav\n");
}

// Only a file is an input: a folder, a device or a pipe is refused before
// anything opens it (a pipe's open would wait for a writer).
TEST(Cli, OnlyFilesAreInputs) {
  std::string fifo = test::dir() + "/input-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& p : {test::dir(), fifo, std::string("/dev/null")}) {
    auto r = test::tessivo({"probe", p});
    EXPECT_EQ(r.err, "fichier introuvable : " + p + "\n");
    EXPECT_EQ(r.status, 1);
  }
  // A link to a file is the file.
  std::string input = test::fixture("linked.wav", "-f lavfi -i sine=d=0.5");
  std::filesystem::create_symlink(input, test::dir() + "/link-in.wav");
  EXPECT_EQ(test::tessivo({"probe", test::dir() + "/link-in.wav"}).status, 0);
}

// Numbers read by programs keep a full stop whatever the user's locale:
// under one with a decimal comma, every progress line is "p=1" or "p=" and a
// full-stop fraction, and the report parses as JSON with its numbers.
TEST(Cli, NumbersUnderADecimalComma) {
  std::string locales = test::dir() + "/locales";
  std::filesystem::create_directories(locales);
  test::sh("localedef -i de_DE -f UTF-8 " + test::quote(locales + "/de_DE.UTF-8") +
           " >/dev/null 2>&1");
  const std::vector<std::string> env = {"LOCPATH=" + locales, "LC_ALL=de_DE.UTF-8",
                                        "LANG=de_DE.UTF-8"};
  // The locale is there only if a program that follows it writes a comma.
  std::string shown = test::shOut("env LOCPATH=" + test::quote(locales) +
                                  " LC_ALL=de_DE.UTF-8 /usr/bin/printf %.1f 0.5 2>/dev/null");
  if (shown != "0,5") GTEST_SKIP() << "no locale with a decimal comma can be made here";
  std::string in = test::fixture("comma.mp4",
                                 "-f lavfi -i testsrc2=s=1920x1080:r=25:d=4 -f lavfi -i sine=d=4 "
                                 "-c:v libx264 -preset ultrafast -c:a aac");
  test::Program program{TESSIVO_BIN, env, true};
  auto p = test::launch(program, {"probe", in});
  ASSERT_EQ(p.status, 0) << p.err;
  auto report = nlohmann::json::parse(p.out);
  EXPECT_EQ(report["duration"], 4.0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"extract", in, "0", "48000", test::dir() + "/comma.wav"},
        std::vector<std::string>{"proxy", in, "0", test::dir() + "/comma-out.mp4"}}) {
    auto r = test::launch(program, args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Each line's form is checked; the proxy prints one every half second.
    EXPECT_GE(test::progress(r.out).size(), args[0] == "extract" ? 10u : 1u) << args[0];
  }
}

}  // namespace
