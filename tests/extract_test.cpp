// The WAV header, the sample conversion, the reading loop over a scripted
// reader, and the extract command end to end.
#include "extract/extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "media/write/wav.h"
#include "util.h"

namespace {

using tessivo::header;

using test::le32;

TEST(Header, Bytes) {
  auto h = header(0, 44100);
  const uint8_t want[44] = {0x52, 0x49, 0x46, 0x46, 0x24, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56,
                            0x45, 0x66, 0x6d, 0x74, 0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00,
                            0x02, 0x00, 0x44, 0xac, 0x00, 0x00, 0x98, 0x09, 0x04, 0x00, 0x06,
                            0x00, 0x18, 0x00, 0x64, 0x61, 0x74, 0x61, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(h.data(), want, 44), 0);
}

TEST(Header, SizesAndRates) {
  struct Case {
    uint64_t n;
    double rate;
    uint32_t riff, data, rateField, byteRate;
  };
  const uint32_t full = 0xFFFFFFFF;
  const std::vector<Case> cases = {
      {600, 48000, 636, 600, 48000, 288000},
      {4294967259u, 48000, full, 4294967259u, 48000, 288000},
      {4294967260u, 48000, full, 4294967260u, 48000, 288000},
      {4294967280u, 48000, full, 4294967280u, 48000, 288000},
      {4294967281u, 48000, full, full, 48000, 288000},
      {4294967295u, 48000, full, full, 48000, 288000},
      {UINT64_MAX, 48000, full, full, 48000, 288000},
      {0, 48000.9, 36, 0, 48000, 288000},
      {0, 0.5, 36, 0, 0, 0},
      {0, 715827882, 36, 0, 715827882, 4294967292u},
  };
  for (const Case& c : cases) {
    auto h = header(c.n, c.rate);
    EXPECT_EQ(le32(&h[4]), c.riff) << c.n;
    EXPECT_EQ(le32(&h[40]), c.data) << c.n;
    EXPECT_EQ(le32(&h[24]), c.rateField) << c.rate;
    EXPECT_EQ(le32(&h[28]), c.byteRate) << c.rate;
    // Everything else is the same in every header.
    auto base = header(0, c.rate);
    EXPECT_EQ(std::memcmp(h.data() + 8, base.data() + 8, 32), 0);
  }
}

TEST(Sample24, Conversion) {
  const std::vector<std::pair<float, int32_t>> cases = {
      {1.0f, 8388607},
      {-1.0f, -8388608},
      {0.5f, 4194304},
      {-0.5f, -4194304},
      {2.5f / 8388608, 3},
      {-2.5f / 8388608, -3},
      {0.4999f / 8388608, 0},
      {1.5f / 8388608, 2},
      {0.49999997f / 8388608, 0},
      {2.0f, 8388607},
      {-2.0f, -8388608},
      {INFINITY, 8388607},
      {-INFINITY, -8388608},
      {NAN, 8388607},
      {0.0f, 0},
      {-0.0f, 0},
      {8388605.5f / 8388608, 8388606},
  };
  for (auto [v, s] : cases) EXPECT_EQ(media::sample24(v), s) << v;
}

TEST(Rate, Parsing) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"48000", 48000}, {"+48000", 48000},    {"48000.000", 48000}, {"4.8e4", 48000},
      {"0x1p4", 16},    {"44100.5", 44100.5}, {"-1", -1},           {"", {}},
      {" 48000", {}},   {"48000 ", {}},       {"48k", {}},          {"48000,0", {}},
      {"\t1", {}},      {"1\n", {}},          {"abc", {}},
  };
  for (auto& [text, want] : cases) EXPECT_EQ(tessivo::parseRate(text), want) << text;
  EXPECT_TRUE(std::isinf(*tessivo::parseRate("1e999")));
  EXPECT_TRUE(std::isnan(*tessivo::parseRate("nan")));
}

// A reader that hands out what the test scripted.
class Scripted : public media::Reader {
 public:
  struct Block {
    std::vector<uint8_t> bytes;
    double at;
  };
  std::vector<Block> blocks;
  media::Status end = media::Status::completed;
  std::optional<media::Error> err;

  bool add(const std::vector<const media::Track*>&, double) override { return true; }
  bool start() override { return true; }
  bool next(media::Block& out) override {
    if (i_ == blocks.size()) {
      status_ = end;
      return false;
    }
    const Block& b = blocks[i_++];
    out.sound = std::as_bytes(std::span(b.bytes));
    out.value = values_;
    values_ += int64_t(out.sound.size() / 4);
    out.done = {int64_t(std::llround(b.at * 1000)), 1000, true};
    return true;
  }
  media::Outcome outcome() const override { return {status_, values_, err}; }

 private:
  size_t i_ = 0;
  int64_t values_ = 0;
  media::Status status_ = media::Status::reading;
};

std::vector<uint8_t> floats(std::vector<float> v, size_t extra = 0) {
  std::vector<uint8_t> b(v.size() * 4 + extra, 0xAB);
  if (!v.empty()) std::memcpy(b.data(), v.data(), v.size() * 4);
  return b;
}

struct Pumped {
  tessivo::Pumped result;
  std::string file, progress;
};

Pumped pump(Scripted& r, double dur) {
  std::string path = test::dir() + "/pump.wav";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  std::FILE* out = std::tmpfile();
  auto res = tessivo::pump(r, fd, 48000, dur, out);
  ::close(fd);
  std::string progress(size_t(std::ftell(out)), '\0');
  std::rewind(out);
  EXPECT_EQ(std::fread(progress.data(), 1, progress.size(), out), progress.size());
  std::fclose(out);
  return {res, test::slurp(path), progress};
}

TEST(Pump, BlocksAndProgress) {
  Scripted r;
  r.blocks = {
      {floats({1.0f, -1.0f}), 0.0},
      {floats({0.5f, -0.5f, 0.25f}, 2), 0.1},  // 4n + 2 bytes: the 2 are dropped
      {floats({0.0f}), 0.12},                  // smaller than the last, < 0.005 on
      {floats({}, 3), 0.3},                    // no whole value: an empty write
      {floats({0.5f}), 25.0},                  // past the duration
      {floats({0.5f}), 25.05},                 // 0.0025 further: nothing
      {floats({0.5f}), 25.2},
  };
  auto p = pump(r, 20.0);
  EXPECT_EQ(p.result, tessivo::Pumped::done);
  EXPECT_EQ(p.progress, "p=0.0000\np=0.0050\np=0.0150\np=1.0000\np=1.0000\n");
  EXPECT_EQ(p.file.substr(44), std::string("\xff\xff\x7f\x00\x00\x80"
                                           "\x00\x00\x40\x00\x00\xc0\x00\x00\x20"
                                           "\x00\x00\x00"
                                           "\x00\x00\x40\x00\x00\x40\x00\x00\x40",
                                           27));
  auto h = reinterpret_cast<const uint8_t*>(p.file.data());
  EXPECT_EQ(le32(h + 40), 27u);
  EXPECT_EQ(le32(h + 4), 63u);
}


// Whether the processor has AVX2 and the system saves its registers: the
// kernel's flags, else the compiler's survey of the processor.
bool avx2Offered() {
  std::ifstream info("/proc/cpuinfo");
  for (std::string line; std::getline(info, line);)
    if (line.starts_with("flags")) return (line + " ").find(" avx2 ") != std::string::npos;
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

TEST(Pump, WritesWhatSample24Gives) {
  // The loop converts whole runs at once; it must agree with the one-value rule.
  std::vector<float> v = {NAN,
                          INFINITY,
                          -INFINITY,
                          2.5f / 8388608,
                          -2.5f / 8388608,
                          0.49999997f / 8388608,
                          8388606.5f / 8388608,
                          1e-45f,
                          -1e-45f};
  for (int i = -3000; i <= 3000; i++) v.push_back(float(i) / 2000.0f + 1.0f / 16777216);
  // And a sweep of every kind of float: denormals, halves, the clamps, NaNs.
  for (uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 65521) {
    float f;
    uint32_t b = uint32_t(bits);
    std::memcpy(&f, &b, 4);
    v.push_back(f);
  }
  Scripted r;
  r.blocks = {{floats(v), 0.0}};
  auto p = pump(r, 0);
  ASSERT_EQ(p.file.size(), 44 + 3 * v.size());
  for (size_t i = 0; i < v.size(); i++) {
    auto b = reinterpret_cast<const uint8_t*>(p.file.data() + 44 + 3 * i);
    int32_t got = b[0] | b[1] << 8 | b[2] << 16;
    if (got >= 1 << 23) got -= 1 << 24;
    ASSERT_EQ(got, media::sample24(v[i])) << i << " " << v[i];
  }
  // Each variant alone, from an unaligned block, over every tail length:
  // the same values, and nothing written past the one byte to spare.
  for (bool wide : {false, true}) {
    for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(16), size_t(17),
                     size_t(255), size_t(256), size_t(257), size_t(265), v.size()}) {
      std::vector<std::byte> in(4 * n + 1);
      std::memcpy(in.data() + 1, v.data(), 4 * n);
      std::vector<uint8_t> out(3 * n + 8, 0xA5);
      bool ran = media::packForTesting(in.data() + 1, n, out.data(), wide);
      // Where the processor and the system offer AVX2, as the kernel and
      // the compiler's own survey say, the program must take it.
      if (wide && !ran) {
        ASSERT_FALSE(avx2Offered()) << "AVX2 is offered here, and the wide path was not taken";
        GTEST_SKIP() << "no AVX2 here";
      }
      for (size_t i = 0; i < n; i++) {
        int32_t got = out[3 * i] | out[3 * i + 1] << 8 | out[3 * i + 2] << 16;
        if (got >= 1 << 23) got -= 1 << 24;
        ASSERT_EQ(got, media::sample24(v[i])) << wide << " " << n << " " << i;
      }
      for (size_t i = 3 * n + 1; i < out.size(); i++) ASSERT_EQ(out[i], 0xA5) << wide << " " << n;
    }
  }
}

TEST(Pump, DurationsWithoutProgress) {
  for (double dur : {0.0, -1.0, double(NAN)}) {
    Scripted r;
    r.blocks = {{floats({0.1f, 0.1f}), 0.0}, {floats({0.1f, 0.1f}), 5.0}};
    auto p = pump(r, dur);
    EXPECT_EQ(p.progress, "") << dur;
    EXPECT_EQ(p.file.size(), 44u + 12);
  }
  Scripted inf;
  inf.blocks = {{floats({0.1f}), 0.0}, {floats({0.1f}), 1.0}, {floats({0.1f}), 2.0}};
  EXPECT_EQ(pump(inf, INFINITY).progress, "p=0.0000\n");
}

TEST(Pump, NothingToRead) {
  Scripted r;
  auto p = pump(r, 3.0);
  EXPECT_EQ(p.result, tessivo::Pumped::done);
  EXPECT_EQ(p.file, std::string(reinterpret_cast<const char*>(header(0, 48000).data()), 44));
}

TEST(Pump, FailedReadingKeepsTheProvisionalHeader) {
  for (bool withError : {true, false}) {
    Scripted r;
    r.blocks = {{floats({0.5f, 0.5f}), 0.0}};
    r.end = media::Status::failed;
    if (withError) r.err = media::Error{"boom"};
    auto p = pump(r, 1.0);
    EXPECT_EQ(p.result, tessivo::Pumped::readFailed);
    ASSERT_EQ(p.file.size(), 44u + 6);
    auto h = reinterpret_cast<const uint8_t*>(p.file.data());
    EXPECT_EQ(le32(h + 4), 36u);
    EXPECT_EQ(le32(h + 40), 0u);
  }
}

// ---- End to end -------------------------------------------------------------

struct Wav {
  test::Result run;
  std::string bytes;
  std::vector<int32_t> samples;
};

Wav extract(const std::string& in, const std::string& sel, const std::string& rate,
            const std::string& name) {
  std::string out = test::dir() + "/" + name;
  Wav w{test::tessivo({"extract", in, sel, rate, out}), test::slurp(out), {}};
  w.samples = test::wav24(out);
  return w;
}

int32_t conv(float v) { return media::sample24(v); }

void expectClose(const std::vector<int32_t>& got, const std::vector<float>& want,
                 const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  int32_t worst = 0;
  for (size_t i = 0; i < got.size(); i++) worst = std::max(worst, std::abs(got[i] - conv(want[i])));
  EXPECT_LE(worst, 1) << what;
}

TEST(Extract, OneTrackMatchesAnIndependentDecode) {
  auto f =
      test::fixture("st.mp4",
                    "-f lavfi -i testsrc2=s=160x120:d=2 "
                    "-f lavfi -i 'aevalsrc=0.6*sin(2*PI*440*t)|0.4*sin(2*PI*660*t):s=48000:d=2' "
                    "-f lavfi -i sine=f=300:r=48000:d=2 -map 0 -map 1 -map 2 "
                    "-c:v libx264 -preset ultrafast -c:a aac");
  auto w = extract(f, "0", "48000", "st.wav");
  EXPECT_EQ(w.run.status, 0) << w.run.err;
  EXPECT_EQ(w.run.err, "");
  expectClose(w.samples,
              test::tableLength(test::decodeF32("-i " + test::quote(f) + " -map 0:a:0 -ac 2"), f, 2),
              "aac");
  auto h = reinterpret_cast<const uint8_t*>(w.bytes.data());
  EXPECT_EQ(le32(h + 40), w.bytes.size() - 44);
  EXPECT_EQ(le32(h + 4), w.bytes.size() - 8);
  EXPECT_EQ(le32(h + 24), 48000u);

  // Progress: well formed, rising, then p=1.
  std::vector<double> values = test::progress(w.run.out);
  ASSERT_GE(values.size(), 10u);
  EXPECT_EQ(values.front(), 0.0);
  for (size_t i = 1; i < values.size(); i++) EXPECT_GE(values[i] - values[i - 1], 0.005 - 1e-9);
  EXPECT_LT(values.back(), 1.0);  // 1 only once the file is complete
}

TEST(Extract, MixIsTheSumOfItsTracks) {
  const std::string mono = " -af 'pan=stereo|c0=c0|c1=c0'";
  struct Case {
    std::string name, inputs, rate;
    std::string first, second;          // how ffmpeg decodes each track to stereo
    size_t frames, secondFrames, late;  // the second track placed late frames in
  };
  const std::vector<Case> cases = {
      // Louder than full scale where both sound: clamped.
      {"two.mkv",
       "-f lavfi -i 'aevalsrc=0.7*sin(2*PI*440*t):s=44100:d=1' "
       "-f lavfi -i 'aevalsrc=0.6*sin(2*PI*440*t)|0.1:s=44100:d=1.5'",
       "44100", mono, "", 44100, 66150, 0},
      // Silence is held as a count of frames: a stretch of zeros within a
      // track, a late start, stretches where no track sounds (one of them
      // beside the last part-chunk of the other) must each keep their place.
      {"gaps.mkv",
       "-f lavfi -i "
       "'aevalsrc=if(between(t\\,1\\,4)+gte(t\\,5)\\,0\\,0.5*sin(2*PI*440*t)):s=48000:d=6.01' "
       "-itsoffset 4.5 -f lavfi -i 'aevalsrc=0.25*sin(2*PI*660*t):s=48000:d=1'",
       "48000", mono, mono, 288480, 48000, 216000},
  };
  for (const Case& c : cases) {
    auto f = test::fixture(c.name, c.inputs + " -map 0 -map 1 -c:a pcm_f32le");
    auto w = extract(f, "mix", c.rate, c.name + ".wav");
    EXPECT_EQ(w.run.status, 0) << c.name << ": " << w.run.err;
    auto a = test::decodeF32("-i " + test::quote(f) + " -map 0:a:0" + c.first);
    auto b = test::decodeF32("-i " + test::quote(f) + " -map 0:a:1" + c.second);
    ASSERT_EQ(a.size(), 2 * c.frames) << c.name;
    ASSERT_EQ(b.size(), 2 * c.secondFrames) << c.name;
    std::vector<float> sum = a;
    sum.resize(std::max(a.size(), 2 * c.late + b.size()));
    for (size_t i = 0; i < b.size(); i++) sum[2 * c.late + i] += b[i];
    expectClose(w.samples, sum, c.name.c_str());
  }
}

// A thousand short tracks: one opening of the file feeds them all, and memory
// follows the sound, not the number of tracks (each its own opening took
// 2.6 GB and 43 s).
TEST(Extract, ThousandTracksMixInBoundedMemory) {
  std::string outs, maps;
  for (int i = 0; i < 1000; i++) {
    outs += "[a" + std::to_string(i) + "]";
    maps += " -map '[a" + std::to_string(i) + "]'";
  }
  auto f = test::fixture("thousand.mkv",
                         "-f lavfi -i sine=f=440:r=48000:d=0.2 -filter_complex "
                         "'[0]volume=0.004,asplit=1000" +
                             outs + "'" + maps + " -c:a pcm_s16le");
  auto all = extract(f, "mix", "48000", "thousand.wav");
  ASSERT_EQ(all.run.status, 0) << all.run.err;
  if (!test::sanitized) {
    EXPECT_LT(all.run.peakKb, 200 * 1024);
  }
  auto one = extract(f, "1", "48000", "one-of-thousand.wav");
  ASSERT_EQ(one.samples.size(), 2u * 9600);
  ASSERT_EQ(all.samples.size(), one.samples.size());
  // Each track's samples are small integers: the sum is exact.
  int64_t loud = 0;
  for (size_t i = 0; i < one.samples.size(); i++) {
    ASSERT_EQ(all.samples[i], 1000 * one.samples[i]) << i;
    loud = std::max<int64_t>(loud, std::abs(all.samples[i]));
  }
  EXPECT_GT(loud, 1 << 21);
}

// Ten minutes of two tracks: what the mix holds does not grow with the
// length (buffers once piled up at about 4 MB a minute).
TEST(Extract, LongMixInSteadyMemory) {
  struct Case {
    std::string name, inputs, selector;
  };
  // Four tracks, then one starting 590 s in: on up to four cores it shares a
  // decoding thread with an earlier one, which the reader may wait for while
  // the late one makes its silence.
  std::string five;
  for (int i = 0; i < 4; i++)
    five += " -f lavfi -i sine=f=" + std::to_string(300 + 50 * i) + ":r=8000:d=600";
  five += " -itsoffset 590 -f lavfi -i sine=f=500:r=44100:d=10";
  const std::vector<Case> cases = {
      {"long-mix.mkv", "-f lavfi -i sine=f=300:r=48000:d=600 -f lavfi -i sine=f=500:r=44100:d=600",
       "mix"},
      // One track ends early: the mix goes on for 590 s with the other alone.
      {"early-end.mkv", "-f lavfi -i sine=f=300:r=48000:d=600 -f lavfi -i sine=f=500:r=44100:d=10",
       "mix"},
      // One track starts 590 s in: that silence is made within one packet.
      {"late-start.mkv",
       "-f lavfi -i sine=f=300:r=48000:d=600 -itsoffset 590 -f lavfi -i sine=f=500:r=44100:d=10",
       "mix"},
      {"late-start.mkv", "", "1"},
      {"late-fifth.mkv", five, "mix"},
  };
  std::string f;  // a case without inputs reads the file of the one before
  for (const Case& c : cases) {
    std::string maps;
    size_t inputs = 0;
    for (size_t at = c.inputs.find("-i "); at != std::string::npos;
         at = c.inputs.find("-i ", at + 1))
      maps += " -map " + std::to_string(inputs++);
    if (!c.inputs.empty()) f = test::fixture(c.name, c.inputs + maps + " -c:a flac");
    std::string out = test::dir() + "/steady.wav";
    auto r = test::tessivo({"extract", f, c.selector, "48000", out});
    ASSERT_EQ(r.status, 0) << c.name << " " << c.selector << ": " << r.err;
    EXPECT_EQ(std::filesystem::file_size(out), 44u + 600u * 48000 * 6)
        << c.name << " " << c.selector;
    // What the file's interleaving makes the reader hold is most of it: the
    // late track's first packet comes after 590 s of the others'.
    if (!test::sanitized) {
      EXPECT_LT(r.peakKb, 64 * 1024) << c.name << " " << c.selector;
    }
    std::filesystem::remove(out);
  }
}

// A track that ends early while another goes on in tiny packets (7 samples
// each): the reader waits for the ended track, which cannot be known to have
// ended before the file does, and demuxing must not hold every later packet
// of the other meanwhile (30 s held 54 MB, 120 s 186 MB).
TEST(Extract, TrackEndingEarlyHoldsNoPackets) {
  long peak[2] = {};
  int i = 0;
  for (int seconds : {30, 120}) {
    auto s = std::to_string(seconds);
    auto f = test::fixture("ends-early-" + s + ".nut",
                           "-f lavfi -i sine=r=22050:d=" + s +
                               ",asetnsamples=n=7:p=0 -f lavfi -i "
                               "sine=r=44100:d=0.5:f=880,asetnsamples=n=44100:p=0 -map 0 "
                               "-map 1 -c:a pcm_s16le");
    auto all = extract(f, "mix", "48000", "ends-early.wav");
    ASSERT_EQ(all.run.status, 0) << all.run.err;
    EXPECT_EQ(all.samples.size(), size_t(seconds) * 48000 * 2);
    // The mix is the sum of each track alone, sample for sample over its
    // whole length: the early track's half second once, its last packet
    // neither twice nor lost, then the long track alone.
    auto one = extract(f, "0", "48000", "ends-early-0.wav");
    auto two = extract(f, "1", "48000", "ends-early-1.wav");
    ASSERT_EQ(one.samples.size(), all.samples.size());
    ASSERT_EQ(two.samples.size(), size_t(48000) * 2 / 2);
    size_t differ = 0;
    for (size_t k = 0; k < all.samples.size(); k++) {
      int32_t sum = one.samples[k] + (k < two.samples.size() ? two.samples[k] : 0);
      differ += std::abs(all.samples[k] - sum) > 1;
    }
    EXPECT_EQ(differ, 0u);
    peak[i++] = all.run.peakKb;
  }
  if (!test::sanitized) {
    EXPECT_LT(peak[1], 40 * 1024);
    EXPECT_LT(peak[1] - peak[0], 8 * 1024);
  }
}

// Tracks of one packet each that make minutes of sound at the output rate
// (8 Hz, 128 s a packet): a decoding thread holds a track's sound whenever
// the reader has not taken it, and goes on with others, so that what is
// held follows the reader, not the packets (20 tracks took 913 MB, 40 took
// 1.9 GB). Each track is the same tone, so the mix is the one track times
// their number.
TEST(Extract, HugePacketsMixInBoundedMemory) {
  for (int n : {20, 40}) {
    SCOPED_TRACE(n);
    std::string outs, maps;
    for (int i = 0; i < n; i++) {
      outs += "[a" + std::to_string(i) + "]";
      maps += " -map '[a" + std::to_string(i) + "]'";
    }
    auto f = test::fixture("huge-packets-" + std::to_string(n) + ".mkv",
                           "-f lavfi -i sine=r=8:d=130:f=1 -filter_complex "
                           "'[0]volume=0.02,asplit=" +
                               std::to_string(n) + outs + "'" + maps + " -c:a pcm_s16le");
    auto all = extract(f, "mix", "48000", "huge-all.wav");
    ASSERT_EQ(all.run.status, 0) << all.run.err;
    if (!test::sanitized) {
      EXPECT_LT(all.run.peakKb, 200 * 1024);
    }
    auto one = extract(f, "3", "48000", "huge-one.wav");
    ASSERT_EQ(all.samples.size(), one.samples.size());
    ASSERT_GT(one.samples.size(), 2u * 128 * 48000);
    int32_t worst = 0;
    for (size_t i = 0; i < one.samples.size(); i++)
      worst = std::max(worst, std::abs(all.samples[i] - n * one.samples[i]));
    EXPECT_LE(worst, n);
  }
}

TEST(Extract, PlacementOnTheTimeline) {
  // The second track starts a second late; the first is mono.
  auto f = test::fixture("late.mov",
                         "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*500*t):s=48000:d=2' "
                         "-itsoffset 1 -f lavfi -i 'aevalsrc=0.25:s=48000:d=1' "
                         "-map 0 -map 1 -c:a pcm_s24le");
  auto late = extract(f, "1", "48000", "late.wav");
  EXPECT_EQ(late.run.status, 0) << late.run.err;
  ASSERT_EQ(late.samples.size(), 2u * 96000);
  for (size_t i = 0; i < 96000; i++) ASSERT_EQ(late.samples[i], 0) << i;
  EXPECT_EQ(late.samples[96000], conv(0.25f));

  auto mono = extract(f, "0", "48000", "mono.wav");
  auto src = test::decodeF32("-i " + test::quote(f) + " -map 0:a:0");
  ASSERT_EQ(mono.samples.size(), 2 * src.size());
  for (size_t i = 0; i < src.size(); i++) {
    ASSERT_EQ(mono.samples[2 * i], conv(src[i])) << i;
    ASSERT_EQ(mono.samples[2 * i + 1], conv(src[i])) << i;
  }
}

TEST(Extract, FivePointOneFoldsToStereo) {
  // Front left, front right, centre, LFE, surrounds: only the LFE is dropped.
  auto f = test::fixture("51.wav",
                         "-f lavfi -i 'aevalsrc=0.9|0|0.9|0.9|0|0:s=48000:d=0.5:c=5.1' "
                         "-c:a pcm_f32le");
  auto w = extract(f, "0", "48000", "51out.wav");
  EXPECT_EQ(w.run.status, 0) << w.run.err;
  ASSERT_GT(w.samples.size(), 2000u);
  double left = w.samples[1000] / 8388608.0, right = w.samples[1001] / 8388608.0;
  double norm = 1 + M_SQRT1_2 + M_SQRT1_2;  // the heaviest row of the matrix
  EXPECT_NEAR(left, 0.9 * (1 + M_SQRT1_2) / norm, 1e-4);
  EXPECT_NEAR(right, 0.9 * M_SQRT1_2 / norm, 1e-4);
}

TEST(Extract, ResamplingKeepsAToneClean) {
  auto f = test::fixture("k1.wav",
                         "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*1000*t):s=44100:d=2' "
                         "-c:a pcm_f32le");
  auto w = extract(f, "0", "48000", "k1.wav.out.wav");
  EXPECT_EQ(w.run.status, 0) << w.run.err;
  // Fit a 1 kHz sine by least squares over the middle second; what is left
  // over is noise and distortion.
  double s = 0, c = 0;
  const size_t from = 24000, n = 48000;
  ASSERT_GE(w.samples.size() / 2, from + n);
  for (size_t i = from; i < from + n; i++) {
    double ph = 2 * M_PI * 1000 * double(i) / 48000;
    double y = w.samples[2 * i] / 8388608.0;
    s += y * std::sin(ph);
    c += y * std::cos(ph);
  }
  s *= 2.0 / n;
  c *= 2.0 / n;
  double signal = 0, noise = 0;
  for (size_t i = from; i < from + n; i++) {
    double ph = 2 * M_PI * 1000 * double(i) / 48000;
    double fit = s * std::sin(ph) + c * std::cos(ph);
    double y = w.samples[2 * i] / 8388608.0;
    signal += fit * fit;
    noise += (y - fit) * (y - fit);
  }
  EXPECT_GT(10 * std::log10(signal / noise), 80.0);
  EXPECT_NEAR(s, 0.5, 1e-3);  // in phase with the source: no delay
}

TEST(Extract, ADamagedPacketBecomesSilenceInPlace) {
  auto f = test::fixture("clean.mkv",
                         "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=3' "
                         "-c:a flac -frame_size 4800");
  // Break the sync code of the frame at 1 s, so that the decoder rejects it.
  std::string pos = test::shOut(
      "ffprobe -v error -select_streams a -show_entries packet=pos "
      "-of csv=p=0 " +
      test::quote(f) + " | sed -n 11p");
  std::string bytes = test::slurp(f);
  size_t sync = bytes.find("\xff\xf8", std::stoul(pos));
  ASSERT_NE(sync, std::string::npos);
  bytes.replace(sync, 4, std::string(4, '\0'));
  std::string broken = test::dir() + "/broken.mkv";
  test::spit(broken, bytes);

  auto good = extract(f, "0", "48000", "clean.wav");
  auto bad = extract(broken, "0", "48000", "broken.wav");
  EXPECT_EQ(bad.run.status, 0) << bad.run.err;
  ASSERT_EQ(bad.samples.size(), good.samples.size());
  for (size_t i = 0; i < good.samples.size(); i++) {
    bool lost = i >= 2 * 48000 && i < 2 * 52800;
    ASSERT_EQ(bad.samples[i], lost ? 0 : good.samples[i]) << i;
  }
}

TEST(Extract, Failures) {
  auto in = test::fixture("fail.mp4",
                          "-f lavfi -i testsrc2=s=160x120:d=0.5 -f lavfi -i "
                          "sine=d=0.5 -c:v libx264 -preset ultrafast -c:a aac");
  auto silent = test::fixture("silent.mp4",
                              "-f lavfi -i testsrc2=s=160x120:d=0.5 "
                              "-c:v libx264 -preset ultrafast");
  const std::string d = test::dir();
  const std::string usage = "usage : tessivo extract <fichier> <piste|mix> <Hz> <sortie.wav>\n";
  std::filesystem::create_symlink(in, d + "/link.mp4");
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string out;  // the path that must not exist afterwards, if any
  };
  const std::vector<Case> cases = {
      {{in, "0", "48000"}, usage, ""},
      {{in, "9", "48k", d + "/x1.wav"}, usage, d + "/x1.wav"},
      {{in, "0", " 48000", d + "/x2.wav"}, usage, d + "/x2.wav"},
      {{in, "9", "48000", d + "/x3.wav"}, "piste audio 9 absente\n", d + "/x3.wav"},
      {{silent, "mix", "48000", d + "/x4.wav"}, "aucune piste audio\n", d + "/x4.wav"},
      {{in, "0", "0.5", d + "/x5.wav"}, "format audio non pris en charge\n", d + "/x5.wav"},
      {{in, "0", "768001", d + "/x6.wav"}, "format audio non pris en charge\n", d + "/x6.wav"},
      {{in, "0", "1e999", d + "/x7.wav"}, "format audio non pris en charge\n", d + "/x7.wav"},
      {{in, "0", "nan", d + "/x8.wav"}, "format audio non pris en charge\n", d + "/x8.wav"},
      {{in, "0", "-48000", d + "/x9.wav"}, "format audio non pris en charge\n", d + "/x9.wav"},
      {{in, "0", "48000", d + "/nowhere/x.wav"},
       "écriture impossible : " + d + "/nowhere/x.wav\n",
       ""},
      {{in, "0", "48000", in}, "écriture impossible : " + in + "\n", ""},
      {{in, "0", "48000", d + "/link.mp4"}, "écriture impossible : " + d + "/link.mp4\n", ""},
  };
  std::string before = test::slurp(in);
  for (const Case& c : cases) {
    std::vector<std::string> args{"extract"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = test::tessivo(args);
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.out.find("p=1\n"), std::string::npos) << c.args.back();
    if (!c.out.empty()) {
      EXPECT_FALSE(std::filesystem::exists(c.out)) << c.out;
    }
  }
  EXPECT_EQ(test::slurp(in), before) << "the input must survive";
}

// A filesystem without room for what the duration gives (the stand-in of
// tests/nospace.cpp says how much is free): the run fails at once, before
// anything is written, an older file left as it was, and none made. Cutting
// an older file gives its blocks back, not its size. A disk that fills up
// midway fails the run as any write would, what was written kept.
TEST(Extract, RoomOnTheDisk) {
  if (test::sanitized) GTEST_SKIP() << "the sanitizers' runtimes must come first among libraries";
  namespace fs = std::filesystem;
  // 864 044 bytes at 48 kHz, 1 728 044 at 96 kHz.
  const std::string tone = test::fixture("room.flac", "-f lavfi -i sine=d=3 -c:a flac");
  // A packet at 0, the others nine minutes on (a pause, not a hole that
  // would be closed): silence for all of them.
  const std::string minutes =
      test::fixture("room-minutes.mkv",
                    "-f lavfi -i sine=d=0.5 -af 'asetpts=PTS+gte(N\\,4096)*540/TB' -c:a flac");
  const std::string d = test::dir() + "/room";
  fs::create_directories(d);
  const int64_t mib = 1 << 20;
  const std::string noRoom = "écriture impossible : plus de place sur le disque\n";
  enum class End { done, atOnce, midway };
  // Bytes no filesystem compresses: their blocks are all there.
  std::string noise(size_t(mib), '\0');
  std::mt19937 rng(5);
  for (char& c : noise) c = char(rng());
  struct Case {
    std::string name, input, rate;
    int64_t free, full;  // what the stand-in says is free, where writes stop (-1: nowhere)
    std::string old;     // an older file at the output, "sparse" for 4 MiB without blocks
    End end;
  };
  const std::vector<Case> cases = {
      {"fits", tone, "48000", mib, mib, "", End::done},
      {"too long", tone, "96000", mib, mib, "", End::atOnce},
      {"minutes claimed", minutes, "48000", mib, mib, "", End::atOnce},
      {"older file kept", tone, "96000", mib, mib, "the WAV of yesterday", End::atOnce},
      {"older file's blocks", tone, "96000", mib, -1, noise, End::done},
      {"sparse older file", tone, "96000", mib, mib, "sparse", End::atOnce},
      {"full midway", tone, "48000", 64 * mib, 100000, "", End::midway},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = d + "/" + test::caseName(c.name) + ".wav";
    if (c.old == "sparse") {
      test::spit(out, "");
      fs::resize_file(out, 4 * mib);
    } else if (!c.old.empty()) {
      test::spit(out, c.old);
    }
    if (!c.old.empty()) fs::permissions(out, fs::perms(0640));
    const std::string before = c.old.empty() ? "" : test::slurp(out);
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + TESSIVO_NOSPACE,
                                    "NOSPACE_FREE=" + std::to_string(c.free)};
    if (c.full >= 0) env.push_back("NOSPACE_FULL=" + std::to_string(c.full));
    auto r = test::launch({TESSIVO_BIN, env}, {"extract", c.input, "0", c.rate, out});
    if (c.end == End::done) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out.ends_with("p=1\n"));
      const std::string ref = d + "/ref-" + c.rate + ".wav";
      if (!fs::exists(ref)) {
        ASSERT_EQ(test::tessivo({"extract", c.input, "0", c.rate, ref}).status, 0);
      }
      EXPECT_TRUE(test::slurp(out) == test::slurp(ref));
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.end == End::atOnce ? noRoom : "écriture impossible : " + out + "\n");
    EXPECT_EQ(r.out.find("p=1"), std::string::npos);
    // Before anything is written: not one progress line.
    if (c.end == End::atOnce) {
      EXPECT_EQ(r.out, "");
    }
    if (c.end == End::midway) {
      EXPECT_TRUE(fs::exists(out));
    } else if (c.old.empty()) {
      EXPECT_FALSE(fs::exists(out));
    } else {
      EXPECT_TRUE(test::slurp(out) == before);
      EXPECT_EQ(fs::status(out).permissions(), fs::perms(0640));
    }
  }
  // Nothing else was left in the folder.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(d)) files += !e.path().empty();
  // The references, the successes, the older files kept, the one cut short.
  EXPECT_EQ(files, 2u + 2u + 2u + 1u);
}

TEST(Extract, ExtraArgumentsAndRelativeOutput) {
  std::filesystem::copy_file(test::fixture("rel.wav", "-f lavfi -i sine=d=0.2:r=8000"),
                             test::dir() + "/rel.wav");
  auto r = test::tessivo({"extract", "rel.wav", "+0", "4.8e4", "rel-out.wav", "more"}, test::dir());
  EXPECT_EQ(r.status, 0) << r.err;
  auto b = test::slurp(test::dir() + "/rel-out.wav");
  ASSERT_GT(b.size(), 44u);
  EXPECT_EQ(le32(reinterpret_cast<const uint8_t*>(b.data()) + 24), 48000u);
}

// A file already at the output path, longer or shorter than the WAV or
// within its header, is written over: not one of its bytes is left.
TEST(Extract, AnOlderFileIsWrittenOverWhole) {
  auto in = test::fixture("over.wav", "-f lavfi -i sine=d=0.5:r=8000");
  const std::string d = test::dir();
  ASSERT_EQ(test::tessivo({"extract", in, "0", "8000", d + "/fresh.wav"}).status, 0);
  const std::string fresh = test::slurp(d + "/fresh.wav");
  for (size_t size : {size_t(1), size_t(43), size_t(44), size_t(45), fresh.size() - 1,
                      fresh.size() + 1, size_t(1) << 20}) {
    const std::string out = d + "/old.wav";
    test::spit(out, std::string(size, '\xAB'));
    auto r = test::tessivo({"extract", in, "0", "8000", out});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(test::slurp(out) == fresh) << size;
  }
  // Killed early, the run leaves a WAV begun, none of the older file.
  auto longer = test::fixture("over-long.wav", "-f lavfi -i sine=d=60:r=48000");
  const std::string out = d + "/killed.wav";
  test::spit(out, std::string(16 << 20, '\xAB'));
  auto r = test::tessivo({"extract", longer, "0", "48000", out}, "",
                         [](pid_t pid) { ::kill(pid, SIGKILL); });
  EXPECT_EQ(r.status, 128 + SIGKILL);
  const std::string left = test::slurp(out);
  EXPECT_TRUE(left.starts_with("RIFF"));
  EXPECT_EQ(left.find(std::string(64, '\xAB')), std::string::npos) << left.size();
}

}  // namespace
