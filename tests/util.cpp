/*
 * Runs programs for the tests, builds the media files they work on and measures what comes out. A
 * run goes through launch(), which forks, drains both output pipes and returns text, timings, exit
 * status and peak memory in one Result. Generated files go through shared(), which keys each one
 * by its recipe and keeps it in the build folder, or in this process's scratch folder when the
 * recipe names that folder. The measuring helpers call ffmpeg or ffprobe through the shell and
 * parse the text or raw samples they print, so paths pass through quote() first. The scratch
 * folder comes into being on the first dir() call, and the test framework's teardown removes it.
 */
#include "util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace test {

namespace {

class Scratch : public ::testing::Environment {
 public:
  // The path stays empty in a process that never asked for the folder, and then there is nothing
  // to remove.
  void TearDown() override {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string path;
};

// Registered during static initialization, so it is in place before the tests run. The framework
// owns the object and deletes it, so nothing here may.
Scratch* scratch = static_cast<Scratch*>(::testing::AddGlobalTestEnvironment(new Scratch));

}  // namespace

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

const std::string& dir() {
  if (scratch->path.empty()) {
    char tmpl[] = "/tmp/tessivo-test-XXXXXX";
    // mkdtemp creates the folder and writes its unique name over the X's, so tmpl has to be a
    // writable array.
    if (!::mkdtemp(tmpl)) std::abort();
    scratch->path = tmpl;
  }
  return scratch->path;
}

// The program is started as a desktop application starts it, with no signal
// ignored, whatever the shell that ran the tests ignores (nohup, a background
// job). Done once here, before any thread: a forked child of a threaded
// process calls nothing but exec's preparations.
const bool signalsAtDefault = [] {
  for (int sig = 1; sig < NSIG; sig++) {
    struct sigaction old = {};
    // An ignored signal stays ignored across exec, while a handler is reset to the default by it,
    // so ignored ones are the ones to change. With SA_SIGINFO set the handler is held in another
    // member, and sa_handler is not to be read.
    if (::sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
        old.sa_handler == SIG_IGN)
      ::signal(sig, SIG_DFL);
  }
  return true;
}();

Result tessivo(const std::vector<std::string>& args, const std::string& cwd,
               const std::function<void(pid_t)>& firstLine) {
  return launch({TESSIVO_BIN, {}}, args, cwd, firstLine);
}

// Reads the allowed set and narrows it to its lowest member, so a process already confined to
// cores 4 to 7 goes to core 4. On failure the affinity is left as it was.
void toOneCore() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &set)) {
      CPU_ZERO(&set);
      CPU_SET(c, &set);
      ::sched_setaffinity(0, sizeof set, &set);
      return;
    }
}

// The child inherits the prepared argument and environment arrays, while the parent reads both
// pipes until they close and only then reaps it. A chdir or exec that fails shows up as status
// 127, as in a shell. Failure to make the pipes aborts the whole test process.
Result launch(const Program& program, const std::vector<std::string>& args, const std::string& cwd,
              const std::function<void(pid_t)>& firstLine) {
  // Made before the fork: the child of a threaded process only execs.
  std::vector<char*> argv{const_cast<char*>(program.path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; e++) envStrings.emplace_back(*e);
  // Added after the inherited entries without replacing any: a name already in the environment is
  // then there twice.
  envStrings.insert(envStrings.end(), program.env.begin(), program.env.end());
  std::vector<char*> envp;
  // Pointers are taken only once envStrings has stopped growing, since a reallocation would move
  // the strings and leave these dangling.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2], err[2];
  if (::pipe(out) || ::pipe(err)) std::abort();
  // Opened close-on-exec, but the copy dup2 makes as descriptor 9 does not carry that flag, so the
  // program inherits 9 and not the original.
  int left = program.leftOpen.empty()
                 ? -1
                 : ::open(program.leftOpen.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (left >= 0) ::dup2(left, 9);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    // Affinity survives execve, so setting it here confines the program without touching the
    // tests' own process.
    if (program.oneCore) toOneCore();
    ::execve(program.path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (left >= 0) ::close(left);
  auto t0 = std::chrono::steady_clock::now();
  auto since = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  Result r;
  // Both pipes are watched together: reading one to its end first could block the child for good
  // once the other pipe filled up.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    ::poll(fds, 2, -1);
    for (int i = 0; i < 2; i++) {
      // poll skips negative descriptors, so setting fd to -1 retires a pipe. A hang-up also sets
      // revents, and the read that follows returns 0 and closes that end.
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
        if (i == 0)
          for (ssize_t k = 0; k < n; k++)
            if (buf[k] == '\n') {
              // The time is that of the read which brought the newline, so lines arriving in one
              // read get nearly equal times. A last line without a newline gets none.
              r.lineTimes.push_back(since());
              // Called from within the read loop, before the child is reaped, so the pid still
              // belongs to this run and can be signalled. Output waits in the pipes until the
              // callback returns.
              if (r.lineTimes.size() == 1 && firstLine) firstLine(pid);
            }
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
  int st = 0;
  rusage use{};
  ::wait4(pid, &st, 0, &use);
  // Linux gives ru_maxrss in kilobytes.
  r.peakKb = use.ru_maxrss;
  r.ended = since();
  // A death by signal is reported the shell's way, as 128 plus its number: SIGKILL, 9, gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Gives -1 when the command could not be started or the shell was killed by a signal.
int sh(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The exit status is dropped, so a failed command is seen only through missing or short output.
// Standard error is not captured unless the command redirects it.
std::string shOut(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

namespace {

// FNV-1a: a key that every test process computes alike.
std::string key(const std::string& what) {
  uint64_t h = 1469598103934665603u;
  for (unsigned char c : what) h = (h ^ c) * 1099511628211u;
  // Sixteen hex digits and the terminating null.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

// The file made by make(path) for this key, made once for the build folder
// and shared by every test process: the first to ask makes it under a lock,
// beside its final name, and renames it there whole, so that no process
// ever reads one half made. What names this process's scratch folder is
// made there instead, as no other process can use it.
std::string shared(const std::string& name, const std::string& what,
                   const std::function<bool(const std::string&)>& make) {
  // Scratch paths differ from process to process, so a recipe that mentions one would leave a
  // useless entry in the build folder on each run.
  if (what.find(dir()) != std::string::npos) {
    std::string path = dir() + "/" + key(what) + "-" + name;
    if (!std::filesystem::exists(path) && !make(path)) ADD_FAILURE() << "fixture " << name;
    return path;
  }
  const std::string folder = TESSIVO_FIXTURES;
  // The name comes last so that the file keeps its extension, from which ffmpeg picks the output
  // format. The null byte keeps recipe and name apart in the hash.
  std::string path = folder + "/" + key(what + '\0' + name) + "-" + name;
  if (std::filesystem::exists(path)) return path;
  std::filesystem::create_directories(folder);
  // Close-on-exec keeps the ffmpeg that make() starts from inheriting the descriptor and with it
  // the lock. Closing it below releases the lock.
  int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) std::abort();
  // Asked again under the lock, as another process may have finished the file while this one
  // waited.
  if (!std::filesystem::exists(path)) {
    std::string part = folder + "/part-" + std::to_string(::getpid()) + "-" + name;
    if (make(part))
      std::filesystem::rename(part, path);
    else
      ADD_FAILURE() << "fixture " << name;
    // After a successful rename nothing is left under this name, which remove accepts; after a
    // failure it clears the partial file, so that the next caller tries again.
    std::filesystem::remove(part);
  }
  ::close(lock);
  return path;
}

}  // namespace

// The arguments are the recipe: changing them changes the key, so a stale file from earlier
// arguments is not picked up.
std::string fixture(const std::string& name, const std::string& ffmpegArgs) {
  return shared(name, ffmpegArgs, [&](const std::string& path) {
    return sh("ffmpeg -nostdin -v error -y " + ffmpegArgs + " " + quote(path)) == 0;
  });
}

std::string debian(const std::string& path) {
  std::string file = std::string(TESSIVO_FIXTURES) + "/debian" + path;
  if (!std::filesystem::exists(file))
    ADD_FAILURE() << file << " is missing: scripts/realfiles fetches it from its package";
  return file;
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<int32_t> wav24(const std::string& path) {
  std::string d = slurp(path);
  std::vector<int32_t> out;
  // An incomplete sample at the end is ignored, and a file of 44 bytes or fewer gives no samples.
  for (size_t i = 44; i + 3 <= d.size(); i += 3) {
    auto b = reinterpret_cast<const uint8_t*>(d.data() + i);
    int32_t v = b[0] | b[1] << 8 | b[2] << 16;
    // Extends the sign from 24 bits: 0xFFFFFF is 16777215, from which 16777216 is taken to give
    // -1.
    out.push_back(v >= 1 << 23 ? v - (1 << 24) : v);
  }
  return out;
}

std::vector<float> tableLength(std::vector<float> ref, const std::string& file, int channels) {
  auto j = ffprobe(file);
  // ffprobe names this family of formats by one list that includes mp4, QuickTime files among
  // them.
  if (j["format"]["format_name"].get<std::string>().find("mp4") == std::string::npos) return ref;
  for (const auto& st : j["streams"]) {
    if (st["codec_type"] != "audio") continue;
    std::string tb = st["time_base"];
    // The time base is a fraction such as 1/48000; stoi stops at the slash, which gives the
    // numerator.
    int num = std::stoi(tb), den = std::stoi(tb.substr(tb.find('/') + 1));
    int rate = std::stoi(st["sample_rate"].get<std::string>());
    int64_t end = st["start_pts"].get<int64_t>() + st["duration_ts"].get<int64_t>();
    // Converts the end from time base units to frames, rounded to the nearest: an end of 1500 at
    // 1/1000 and 48000 Hz is 72000 frames. The resize below only ever shortens ref.
    size_t frames = size_t(double(end) * num / den * rate + 0.5);
    if (frames * size_t(channels) < ref.size()) ref.resize(frames * size_t(channels));
    break;
  }
  return ref;
}

std::vector<float> decodeF32(const std::string& inputArgs) {
  // The decode is kept like any other fixture, keyed by the input arguments, so repeated
  // comparisons do not run ffmpeg again.
  std::string out = shared("decoded.f32", inputArgs + " -f f32le", [&](const std::string& path) {
    return sh("ffmpeg -nostdin -v error -y " + inputArgs + " -f f32le " + quote(path)) == 0;
  });
  std::string d = slurp(out);
  std::vector<float> v(d.size() / 4);
  std::memcpy(v.data(), d.data(), v.size() * 4);
  return v;
}

std::vector<float> left(const std::vector<int32_t>& stereo) {
  std::vector<float> out(stereo.size() / 2);
  // Dividing by 2^23 maps the 24-bit range to -1 up to just under 1: -8388608 becomes -1.
  for (size_t i = 0; i < out.size(); i++) out[i] = float(stereo[2 * i]) / 8388608.0f;
  return out;
}

// Tries each lag in turn and keeps the one with the largest sum of products. The sum is not
// normalized for loudness, and a tie keeps the earliest lag, so silence gives -maxLag rather than
// none.
std::optional<long> offsetAt(const std::vector<float>& x, const std::vector<float>& ref, long from,
                             long maxLag, long window) {
  // These bounds keep each index below within both vectors at either extreme lag, which is what
  // makes the casts to size_t valid. Windows under 1000 samples are turned down.
  if (from - maxLag < 0 || from + maxLag + window > long(x.size()) ||
      from + window > long(ref.size()) || window < 1000)
    return std::nullopt;
  long best = 0;
  double top = -1e300;
  for (long lag = -maxLag; lag <= maxLag; lag++) {
    double c = 0;
    for (long i = 0; i < window; i++)
      c += double(x[size_t(from + lag + i)]) * ref[size_t(from + i)];
    if (c > top) {
      top = c;
      best = lag;
    }
  }
  return best;
}

std::optional<long> offset(const std::vector<float>& x, const std::vector<float>& ref,
                           long maxLag) {
  // Leaves maxLag samples free on either side of the window. With 20000 samples in each and a
  // maxLag of 3000, 14000 remain and the window is 8192; with 6500 only 500 remain and the result
  // is none.
  long n = long(std::min(x.size(), ref.size())) - 2 * maxLag;
  return offsetAt(x, ref, maxLag, maxLag, std::min(n, 8192L));
}

// For 1000 samples at lag 100 against a reference of 1000, i runs from 0 to 900 and 900 are held;
// at lag -50 it runs from 50 to 1000, which gives 950. No overlap gives 0.
long covered(size_t size, long lag, size_t refSize) {
  // x holds ref[i] for i from -lag to size - lag.
  long from = std::max(0L, -lag), to = std::min(long(refSize), long(size) - lag);
  return std::max(0L, to - from);
}

// Encodes an upright file, then overwrites the matrix in its track header in place. The length
// does not change, so box sizes and sample offsets stay valid. The recipe contains the plain
// file's path, and so its key: other inputs give another rotated file.
std::string rotated(const std::string& name, const std::string& inputs, bool clockwise) {
  std::string plain =
      fixture("plain-" + name, inputs + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p");
  return shared(
      name, plain + (clockwise ? " turned clockwise" : " turned anticlockwise"),
      [&](const std::string& path) {
        std::string d = slurp(plain);
        size_t at = d.find("tkhd");
        if (at != std::string::npos && d[at + 4] == 0) {  // version 0 only
          // The matrix follows 76 bytes into a version 0 tkhd box,
          // after its type.
          size_t m = at + 4 + 40;
          auto [width, height] = pictureSize(plain);
          // A point maps to x' = a*x + c*y + tx and y' = b*x + d*y + ty, stored as a, b, 0, c, d,
          // 0, tx, ty, 1. For 320x180 turned clockwise the top left corner goes to (180, 0), the
          // top right of the new picture; the translation keeps the result at non-negative
          // coordinates.
          const int32_t cw[9] = {0, 0x10000, 0, -0x10000, 0, 0, height * 0x10000, 0, 0x40000000};
          const int32_t ccw[9] = {0, -0x10000, 0, 0x10000, 0, 0, 0, width * 0x10000, 0x40000000};
          const int32_t* matrix = clockwise ? cw : ccw;
          // MP4 fields are big-endian, so the highest byte goes first: 0x10000 is written as 00 01
          // 00 00.
          for (int i = 0; i < 9; i++)
            for (int b = 0; b < 4; b++)
              d[m + 4 * i + b] = char(uint32_t(matrix[i]) >> (24 - 8 * b));
        }
        spit(path, d);
        return true;
      });
}

std::vector<int32_t> trackMatrix(const std::string& mp4) {
  std::string d = slurp(mp4);
  size_t at = d.find("tkhd");
  // 88 is the larger offset, 52, plus the 36 bytes of the matrix, so either version can be read
  // within the data. Without a complete header the result is empty.
  if (at == std::string::npos || at + 4 + 88 > d.size()) return {};
  // Version 1 stores two times and the duration in 64 bits instead of 32, which moves the matrix
  // 12 bytes further on.
  size_t m = at + 4 + (d[at + 4] == 1 ? 52 : 40);
  std::vector<int32_t> out;
  for (int i = 0; i < 9; i++) {
    uint32_t v = 0;
    // The cast to uint8_t matters: a negative char would extend its sign over the bytes already
    // gathered.
    for (int b = 0; b < 4; b++) v = v << 8 | uint8_t(d[m + 4 * i + b]);
    out.push_back(int32_t(v));
  }
  return out;
}

}  // namespace test

namespace test {

// Gives 0 by 0 when ffprobe prints no size.
std::pair<int, int> pictureSize(const std::string& file) {
  std::string wh = shOut(
      "ffprobe -v error -select_streams v:0 -show_entries stream=width,height "
      "-of csv=p=0 " +
      quote(file));
  int w = 0, h = 0;
  std::sscanf(wh.c_str(), "%d,%d", &w, &h);
  return {w, h};
}

namespace {

// ffmpeg's SSIM of a proxy against its source, as ssim() says; stats_file
// adds a line per frame.
std::string ssimLog(const std::string& proxy, const std::string& source, const std::string& stats) {
  auto [w, h] = pictureSize(proxy);
  // setpts=N numbers the frames on a common time base, so the filter pairs them by position and
  // differing timestamps do not shift the comparison.
  std::string norm = "scale=out_range=pc,format=yuv420p16le,settb=AVTB,setpts=N";
  // The source cropped where its stream says, however unaligned (Theora's
  // left offsets), as a player shows it.
  return shOut("ffmpeg -nostdin -v info -i " + quote(proxy) + " -flags unaligned -i " +
               quote(source) + " -lavfi \"[0:v]" + norm + "[p];[1:v]scale=" + std::to_string(w) +
               ":" + std::to_string(h) + ":flags=lanczos," + norm + "[r];[p][r]ssim" + stats +
               "\" -f null - 2>&1");
}

}  // namespace

// The score comes from ffmpeg's log, which is why ssimLog redirects standard error. A failed
// comparison has no "All:" and counts as 0, the value of no likeness.
double ssim(const std::string& proxy, const std::string& source) {
  std::string log = ssimLog(proxy, source, "");
  size_t at = log.find("All:");
  return at == std::string::npos ? 0 : std::atof(log.c_str() + at + 4);
}

std::vector<double> frameSsims(const std::string& proxy, const std::string& source) {
  // Numbers the logs so that each call in this process writes its own.
  static int made = 0;
  std::string stats = dir() + "/ssim-" + std::to_string(++made) + ".log";
  ssimLog(proxy, source, "=stats_file=" + stats);
  std::ifstream in(stats);
  std::vector<double> each;
  // A line a frame: "n:1 Y:... All:0.98 (17.1)".
  for (std::string line; std::getline(in, line);) {
    size_t all = line.find("All:");
    if (all != std::string::npos) each.push_back(std::atof(line.c_str() + all + 4));
  }
  return each;
}

double worstSsim(const std::string& proxy, const std::string& source) {
  auto each = frameSsims(proxy, source);
  return each.empty() ? 0 : *std::min_element(each.begin(), each.end());
}

std::vector<double> planeMeans(const std::string& file, int w, int h) {
  std::string raw = shOut("ffmpeg -nostdin -v error -i " + quote(file) +
                          " -map 0:v:0 -vf scale=" + std::to_string(w) + ":" + std::to_string(h) +
                          ":flags=lanczos:out_range=tv,format=yuv420p -f rawvideo -");
  // At 320x180 this is 57600 luma bytes and 14400 for each chroma plane, 86400 a frame. The
  // quarter holds for even w and h.
  size_t luma = size_t(w) * size_t(h), chroma = luma / 4, frame = luma + 2 * chroma;
  std::vector<double> sum(3, 0);
  // Whole frames only: a truncated one at the end is left out, and no frames at all give an empty
  // result.
  size_t frames = raw.size() / frame;
  for (size_t f = 0; f < frames; f++) {
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data() + f * frame);
    for (size_t i = 0; i < frame; i++) sum[i < luma ? 0 : i < luma + chroma ? 1 : 2] += p[i];
  }
  if (frames == 0) return {};
  return {sum[0] / double(frames * luma), sum[1] / double(frames * chroma),
          sum[2] / double(frames * chroma)};
}

// Output that is not valid JSON makes parse throw, which fails the calling test.
nlohmann::json ffprobe(const std::string& file) {
  return nlohmann::json::parse(
      shOut("ffprobe -v error -show_format -show_streams -of json " + quote(file)));
}

nlohmann::json stream(const nlohmann::json& probe, const std::string& type) {
  // A view without a streams array is treated as having none.
  for (auto& s : probe.value("streams", nlohmann::json::array()))
    if (s["codec_type"] == type) return s;
  return nullptr;
}

int frames(const std::string& file) {
  return std::atoi(shOut("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                         "stream=nb_read_frames -of csv=p=0 " +
                         quote(file))
                       .c_str());
}

uint32_t le32(const void* at) {
  auto p = static_cast<const uint8_t*>(at);
  // The last byte is widened before the shift, as 24 places could push its top bit into the sign
  // of an int. Reading by bytes also lets the field lie at an unaligned address.
  return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

std::vector<double> progress(const std::string& out, bool complete) {
  std::vector<double> values;
  bool done = out == "p=1\n" || out.ends_with("\np=1\n");
  if (complete) {
    EXPECT_TRUE(done) << out;
  }
  // Cuts the four characters of "p=1" and its newline, which would not pass the four-decimal check
  // below.
  std::istringstream in(complete && done ? out.substr(0, out.size() - 4) : out);
  for (std::string line; std::getline(in, line);) {
    bool formed =
        line.size() == 8 && line.starts_with("p=") && std::isdigit(uint8_t(line[2])) &&
        line[3] == '.' &&
        std::all_of(line.begin() + 4, line.end(), [](char c) { return std::isdigit(uint8_t(c)); });
    EXPECT_TRUE(formed) << "'" << line << "'";
    // A malformed line is reported but does not end the loop, so the remaining values are still
    // returned.
    if (formed) values.push_back(std::stod(line.substr(2)));
  }
  return values;
}

std::string caseName(std::string name, bool stem) {
  // Cuts at the first dot, so "a.b.mp4" becomes "a"; a name without one is kept whole. Different
  // names can end up alike: "a-b" and "a_b" both give "a_b".
  if (stem) name = name.substr(0, name.find('.'));
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

}  // namespace test
