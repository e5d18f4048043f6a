// The entry point as a reading program sees it: standard error bytes,
// standard output and exit status.
#include <gtest/gtest.h>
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
  test::fixture("near.wav", "-f lavfi -i sine=d=0.5");
  auto r = test::tessivo({"probe", "near.wav"}, test::dir());
  EXPECT_EQ(r.status, 0) << r.err;
  auto missing = test::tessivo({"probe", "./gone.wav"}, test::dir());
  EXPECT_EQ(missing.err, "fichier introuvable : " + test::dir() + "/./gone.wav\n");
}

TEST(Cli, DirectoryPassesTheExistenceTest) {
  // What follows is the command's business: here the probe's readability test.
  auto r = test::tessivo({"probe", test::dir()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("format non lu par macOS")) << r.err;
}

}  // namespace
