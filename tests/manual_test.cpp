// The manual page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "util.h"

namespace {

const std::string src = TESSIVO_SOURCE_DIR;

TEST(Manual, RendersWithoutWarnings) {
  std::string page = test::quote(src + "/man/tessivo.1");
  EXPECT_EQ(test::shOut("groff -ww -z -man " + page + " 2>&1"), "");
  // In a UTF-8 terminal, and in the ASCII one of a login without a locale.
  for (const char* locale : {"C.UTF-8", "C"})
    EXPECT_EQ(test::shOut(std::string("LANG= LC_ALL=") + locale + " man --warnings -l " + page +
                          " 2>&1 >/dev/null"),
              "")
        << locale;
}

// Every text the program can print on standard error, wherever in the
// sources it is built (a command's message, what the media layer says
// failed, a cause from the system's table), stands in the manual letter for
// letter.
TEST(Manual, NamesEveryMessage) {
  // The page as read, its lines joined.
  std::string text = std::regex_replace(
      test::shOut("LANG= LC_ALL=C.UTF-8 MANWIDTH=400 man -l " + test::quote(src + "/man/tessivo.1") + " 2>/dev/null"),
      std::regex(R"(\s+)"), " ");
  // Where the sources hand a text to what builds a message.
  const std::string literal = R"re("((?:[^"\\]|\\.)*)")re";
  const std::vector<std::regex> places = {
      std::regex(R"re((?:fail|fault|error|Error)\(\{?)re" + literal),
      std::regex(R"re((?:err = |return |Error)\{)re" + literal),
      std::regex(R"re(track\(j, [^,]+, )re" + literal),
      std::regex(R"re(return )re" + literal + ";"),
  };
  int found = 0;
  for (auto& entry : std::filesystem::recursive_directory_iterator(src + "/src")) {
    std::string code = test::slurp(entry.path().string());
    for (const std::regex& place : places) {
      for (std::sregex_iterator m(code.begin(), code.end(), place), end; m != end; ++m) {
        std::string message = (*m)[1];
        // "?": a placeholder where nothing says more, as the design has it.
        if (message.empty() || message == "?") continue;
        // Adjacent literals of one long message are joined by the compiler.
        message = std::regex_replace(message, std::regex(R"re("\s*")re"), "");
        // The part before a cause in parentheses or a repeated argument.
        message = message.substr(0, message.find(" ("));
        found++;
        EXPECT_NE(text.find(message), std::string::npos)
            << message << " (" << entry.path().filename().string() << ")";
      }
    }
  }
  EXPECT_GE(found, 80);
  for (auto usage : {"usage : tessivo probe|extract|proxy <fichier> …",
                     "usage : tessivo extract <fichier> <piste|mix> <Hz> <sortie.wav>",
                     "usage : tessivo proxy <fichier> <piste|mix> <sortie.mp4>",
                     "la sortie est le fichier d'entrée", "annulée"})
    EXPECT_NE(text.find(usage), std::string::npos) << usage;
}

}  // namespace
