// Helpers for the tests: running the tool, making fixtures with ffmpeg,
// reading what comes out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace test {

// The tool is built with sanitizers, whose shadow memory makes peak memory
// figures several times larger.
constexpr bool sanitized = TESSIVO_SANITIZED;

struct Result {
  int status = -1;
  std::string out, err;
  std::vector<double> lineTimes;  // seconds from the start to each output line
  double ended = 0;               // seconds from the start to the exit
  long peakKb = 0;                // the run's peak resident memory
};

// Runs build/tessivo with these arguments (program path added), optionally in
// another working directory; firstLine, if given, is called with the run's
// process id once its first line of output has come.
Result tessivo(const std::vector<std::string>& args, const std::string& cwd = "",
               const std::function<void(pid_t)>& firstLine = {});

// A program to run, with variables added to the tests' environment.
struct Program {
  std::string path;
  std::vector<std::string> env;  // "NAME=value"
  // Held to one core: a short job then outlasts its first progress line
  // however many cores the machine has.
  bool oneCore = false;
  // A file the program is left open for writing as descriptor 9, as a
  // careless application leaves one; none where empty.
  std::string leftOpen = {};
};

// Holds the calling process to the first core it may run on; safe in the
// child of a fork.
void toOneCore();

// Runs a program as tessivo() runs build/tessivo.
Result launch(const Program& program, const std::vector<std::string>& args,
              const std::string& cwd = "", const std::function<void(pid_t)>& firstLine = {});

// A test case's name from a file or case name: all but letters and digits
// become '_'; with stem, the extension is left out first.
std::string caseName(std::string name, bool stem = false);

// Runs a shell command; returns its exit status. Output goes to stderr.
int sh(const std::string& cmd);

// Its standard output.
std::string shOut(const std::string& cmd);

// A scratch folder for this test process, removed at its end.
const std::string& dir();

// The file dir()/name, made by "ffmpeg -v error -y <args> <file>" the first
// time it is asked for.
std::string fixture(const std::string& name, const std::string& ffmpegArgs);

// A real file of a Debian package, by the path the package installs it at:
// scripts/realfiles fetches it into the build folder, and its absence
// fails the test that asks.
std::string debian(const std::string& path);

std::string slurp(const std::string& path);
void spit(const std::string& path, const std::string& bytes);

// The 24-bit samples of a WAV written by the tool (data after 44 bytes).
std::vector<int32_t> wav24(const std::string& path);

// ffmpeg's own decode of "<inputArgs>" as interleaved float, for comparison.
std::vector<float> decodeF32(const std::string& inputArgs);

// What ffmpeg's decode of an MP4 or QuickTime file's first audio track
// holds past the end its sample table gives (AAC's padding, an edit list's
// end), which a player leaves out: ref, interleaved with channels, cut there.
// Other files' decodes are left as they are.
std::vector<float> tableLength(std::vector<float> ref, const std::string& file, int channels);

std::string quote(const std::string& s);

// The left channel of stereo 24-bit samples, as floats.
std::vector<float> left(const std::vector<int32_t>& stereo);

// Where ref lies in x, found by cross-correlation: x[i + lag] matches ref[i].
// A positive lag means x is late. None when x is too short to tell.
std::optional<long> offset(const std::vector<float>& x, const std::vector<float>& ref,
                           long maxLag = 3000);

// Where a window of ref (window samples from `from`) lies in x, searched
// within maxLag of the same place: x[from + lag + i] matches ref[from + i].
// None when either is too short for it.
std::optional<long> offsetAt(const std::vector<float>& x, const std::vector<float>& ref, long from,
                             long maxLag, long window = 8192);

// How many samples of a reference of refSize samples a decode of size
// samples placed at lag holds.
long covered(size_t size, long lag, size_t refSize);

// SSIM ("All") of a proxy's picture against the source scaled to the
// proxy's size with Lanczos, frame by frame in order, both brought to full
// range in 16 bits first so that the range tag counts, not the codes.
double ssim(const std::string& proxy, const std::string& source);
// The same for the proxy's least like picture (0 when none compared).
double worstSsim(const std::string& proxy, const std::string& source);
// The same for each picture, in order.
std::vector<double> frameSsims(const std::string& proxy, const std::string& source);

// The mean of each plane (Y, U, V) over every frame of a file's first video
// track, as limited-range 8-bit 4:2:0 at w x h (scaled with Lanczos when the
// file's size differs).
std::vector<double> planeMeans(const std::string& file, int w, int h);

// The picture size of a file's first video track.
std::pair<int, int> pictureSize(const std::string& file);

// ffprobe's view of a file: its format and its streams.
nlohmann::json ffprobe(const std::string& file);
// The first stream of the type ("audio", "video") in such a view, or null.
nlohmann::json stream(const nlohmann::json& probe, const std::string& type);
// The pictures of a file's first video track, as ffprobe decodes them.
int frames(const std::string& file);

// A little-endian 32-bit field.
uint32_t le32(const void* at);

// The values of a run's progress lines, each checked to be "p=" and a
// fraction with four decimals and a full stop; with complete, the last line
// is checked to be "p=1" and left out.
std::vector<double> progress(const std::string& out, bool complete = true);

// A 320x180 H.264 MP4 whose track matrix turns it a quarter turn, clockwise
// or not (ffmpeg 5.1 has no option to write one).
std::string rotated(const std::string& name = "rotated.mp4",
                    const std::string& extra = "-f lavfi -i testsrc2=s=320x180:d=1",
                    bool clockwise = true);

// The display matrix of an MPEG-4 file's first track, as stored (16.16
// fixed point, the last column 2.30).
std::vector<int32_t> trackMatrix(const std::string& mp4);

}  // namespace test
