#include "extract/extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "extract/extract_testing.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "main/tessivo.h"
#include "media/write/output.h"

namespace tessivo {

namespace {

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

bool writeAll(int fd, const void* data, size_t size, off_t at) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    at += n;
    size -= size_t(n);
  }
  return true;
}

// sample24 over a run of at most 256 values. The same rules in single
// precision, which the compiler vectorises: a value clamped below 2^23
// truncates exactly, and what the truncation left is exact too, so rounding
// half away from zero is one comparison each way. NaN fails the first clamp.
[[gnu::always_inline]] inline void convert(const std::byte* in, size_t k, int32_t* v) {
  for (size_t i = 0; i < k; i++) {
    float f;
    std::memcpy(&f, in + 4 * i, 4);  // the block need not be aligned
    float x = f * 8388608.0f;
    x = x < 8388606.5f ? x : 8388607.0f;
    x = x > -8388608.0f ? x : -8388608.0f;
    int32_t t = int32_t(x);
    float rest = x - float(t);
    v[i] = t + int32_t(rest >= 0.5f) - int32_t(rest <= -0.5f);
  }
}

// k values as 3 little-endian bytes each at o, which has one byte to spare
// past them: one at a time, each write's last byte overwritten by the next.
[[gnu::always_inline]] inline void putFrom(const int32_t* v, size_t i, size_t k, uint8_t* o) {
  for (; i < k; i++) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(o + 3 * i, v + i, 4);
    } else {
      o[3 * i] = uint8_t(v[i]);
      o[3 * i + 1] = uint8_t(v[i] >> 8);
      o[3 * i + 2] = uint8_t(v[i] >> 16);
    }
  }
}

constexpr size_t step = 256;

void packPlain(const std::byte* in, size_t n, uint8_t* out) {
  int32_t v[step];
  for (size_t at = 0; at < n; at += step) {
    size_t k = std::min(step, n - at);
    convert(in + 4 * at, k, v);
    uint8_t* o = out + 3 * at;
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
      // Four values in three words, gathered then copied out in one go.
      uint32_t w[3 * step / 4];
      for (; i + 4 <= k; i += 4) {
        auto a = uint32_t(v[i]), b = uint32_t(v[i + 1]), c = uint32_t(v[i + 2]),
             d = uint32_t(v[i + 3]);
        w[3 * i / 4] = (a & 0xFFFFFF) | b << 24;
        w[3 * i / 4 + 1] = (b >> 8 & 0xFFFF) | c << 16;
        w[3 * i / 4 + 2] = (c >> 16 & 0xFF) | d << 8;
      }
      std::memcpy(o, w, 3 * i);
    }
    putFrom(v, i, k, o);
  }
}

#if defined(__x86_64__)
// With AVX2 the conversion runs eight wide and each half of a register
// drops its four top bytes in one shuffle; the stores overlap by four bytes
// and stop where the last would pass the byte to spare.
[[gnu::target("avx2")]] void packAvx2(const std::byte* in, size_t n, uint8_t* out) {
  const __m256i order = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0,
                                         1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  alignas(32) int32_t v[step];
  for (size_t at = 0; at < n; at += step) {
    size_t k = std::min(step, n - at);
    convert(in + 4 * at, k, v);
    uint8_t* o = out + 3 * at;
    size_t i = 0;
    for (; i + 9 <= k; i += 8) {
      __m256i x =
          _mm256_shuffle_epi8(_mm256_load_si256(reinterpret_cast<const __m256i*>(v + i)), order);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 3 * i), _mm256_castsi256_si128(x));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 3 * i + 12), _mm256_extracti128_si256(x, 1));
    }
    putFrom(v, i, k, o);
  }
}
#endif

#if defined(__x86_64__)
// AVX2 of the processor, with its registers saved by the system. Asked here
// rather than of __builtin_cpu_supports, which brings in libgcc's survey of
// every feature, run before main at every start: cpuid is slow in a virtual
// machine, and most runs convert no sample.
bool avx2() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
  unsigned lo, hi;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  if ((lo & 6) != 6) return false;  // the XMM and YMM states
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_AVX2);
}
#endif

// Chosen at the first call rather than by an ifunc, whose resolver runs
// before any sanitizer's runtime is up.
using Packer = void (*)(const std::byte*, size_t, uint8_t*);
Packer packer(bool wide) {
#if defined(__x86_64__)
  if (wide && avx2()) return packAvx2;
#endif
  (void)wide;
  return packPlain;
}

// sample24 over a run, written as 3 little-endian bytes each; out has one
// byte to spare past them.
void pack(const std::byte* in, size_t n, uint8_t* out) {
  static const Packer chosen = packer(true);
  chosen(in, n, out);
}

}  // namespace

bool packForTesting(const std::byte* in, size_t n, uint8_t* out, bool wide) {
  Packer p = packer(wide);
  p(in, n, out);
  return p != packPlain;
}

namespace {

// Converted values gathering to be written at one place in the file.
struct Run {
  int64_t at = 0;  // the first value's index in the sound
  size_t held = 0;
  std::vector<uint8_t> bytes;
  int64_t end() const { return at + int64_t(held / 3); }
  bool write(int fd) {
    bool ok = held == 0 || writeAll(fd, bytes.data(), held, off_t(headerBytes + 3 * at));
    at = end();
    held = 0;
    return ok;
  }
};

// The WAV file: a header with placeholder sizes first, then blocks of sound
// each put at its place, converted to 24 bits; closed at the sound's length,
// the header patched with it.
class WavWriter {
 public:
  WavWriter(int fd, double rate) : fd_(fd), rate_(rate) {}

  bool begin() { return writeAll(fd_, header(0, rate_).data(), headerBytes, 0); }

  // Float values, at their index in the sound. Blocks gather and go out a
  // quarter of a megabyte at a time: fewer, larger writes cost the kernel
  // less per byte. A reader handing out two places at once fills two runs.
  bool put(int64_t at, std::span<const std::byte> block) {
    size_t n = block.size() / 4;
    int64_t end = at + int64_t(n);
    Run* run = nullptr;
    for (Run& r : runs_)
      if (r.held > 0 && r.end() == at) run = &r;
    // Values held for the same place came before these, which replace them:
    // they go out first.
    for (Run& r : runs_)
      if (&r != run && r.held > 0 && r.at < end && at < r.end() && !r.write(fd_)) return false;
    if (!run) {
      run = runs_[0].held == 0 ? &runs_[0] : &runs_[1];
      if (run->held > 0 && !run->write(fd_)) return false;
      run->at = at;
    }
    if (run->bytes.size() < run->held + 3 * n + 1)
      run->bytes.resize(std::max(run->held + 3 * n + 1, flushAt + 1));
    pack(block.data(), n, run->bytes.data() + run->held);
    run->held += 3 * n;
    return run->held < flushAt || run->write(fd_);
  }

  // Writes what is held, then cuts the file to the sound's length: values
  // handed out and then replaced do not count. complete: the header is
  // patched; otherwise it keeps its placeholder sizes, as a file whose
  // reading failed.
  bool close(int64_t values, bool complete) {
    for (Run& r : runs_)
      if (!r.write(fd_)) return false;
    auto bytes = 3 * uint64_t(std::max<int64_t>(values, 0));
    struct stat st;
    if (::fstat(fd_, &st) != 0) return false;
    uint64_t size = headerBytes + bytes;
    if (uint64_t(st.st_size) != size && ::ftruncate(fd_, off_t(size)) != 0) return false;
    return !complete || writeAll(fd_, header(bytes, rate_).data(), headerBytes, 0);
  }

 private:
  static constexpr size_t flushAt = 256 << 10;
  int fd_;
  double rate_;
  Run runs_[2];
};

}  // namespace

std::array<uint8_t, headerBytes> header(uint64_t n, double rate) {
  std::array<uint8_t, headerBytes> h{};
  uint8_t* p = h.data();
  auto rateField = uint32_t(rate);  // callers pass only rates that fit
  std::memcpy(p, "RIFF", 4);
  put32(p + 4, n <= 4294967259u ? uint32_t(n + 36) : 0xFFFFFFFFu);
  std::memcpy(p + 8, "WAVEfmt ", 8);
  put32(p + 16, 16);
  put16(p + 20, 1);
  put16(p + 22, 2);
  put32(p + 24, rateField);
  put32(p + 28, rateField * 6);
  put16(p + 32, 6);
  put16(p + 34, 24);
  std::memcpy(p + 36, "data", 4);
  put32(p + 40, n <= 4294967280u ? uint32_t(n) : 0xFFFFFFFFu);
  return h;
}

int32_t sample24(float v) {
  float x = v * 8388608.0f;
  // round(x) reaches 8388607 from 8388606.5 up; NaN fails every comparison.
  if (!(x < 8388606.5f)) return 8388607;
  if (x <= -8388608.0f) return -8388608;
  double d = double(x);
  return int32_t(d + std::copysign(0.5, d));  // the cast truncates toward zero
}

std::optional<double> parseRate(std::string_view text) {
  if (text.empty()) return std::nullopt;
  switch (text.front()) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return std::nullopt;
  }
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

Pumped pump(media::Reader& reader, int fd, double rate, double duration, std::FILE* out) {
  WavWriter wav(fd, rate);
  if (!wav.begin()) return Pumped::writeFailed;
  double last = -1.0;
  media::Block b;
  while (reader.next(b)) {
    if (!wav.put(b.value, b.sound)) return Pumped::writeFailed;
    if (duration > 0) {
      double f = media::seconds(b.done) / duration;
      if (f - last >= 0.005) {
        std::fprintf(out, "p=%.4f\n", std::min(f, 1.0));
        if (std::ferror(out)) return Pumped::outputLost;
        last = f;
      }
    }
  }
  // What was read before a failure is kept, as it would have been.
  media::Outcome end = reader.outcome();
  bool failed = end.status == media::Status::failed;
  if (!wav.close(end.values, !failed)) return Pumped::writeFailed;
  return failed ? Pumped::readFailed : Pumped::done;
}

namespace {

// The most bytes the WAV can take: the header, and the asset's duration at
// the rate, rounded up with a frame more (and a hair's breadth of the
// product) for the rounding of either; 0 where the duration is not known.
uint64_t wavBytes(double seconds, double rate) {
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  double bytes = double(headerBytes) + 6 * (std::ceil(seconds * rate * (1 + 0x1p-40)) + 1);
  return bytes < 0x1p63 ? uint64_t(bytes) : uint64_t(1) << 63;
}

}  // namespace

void extract() {
  const std::string usage = "usage : tessivo extract <fichier> <piste|mix> <Hz> <sortie.wav>";
  if (a.size() < 6) fail(usage);
  auto rate = parseRate(a[4]);
  if (!rate) fail(usage);
  auto tracks = pick(a[3]);
  if (tracks.empty()) fail("aucune piste audio");
  const std::string& path = a[5];
  if (isInput(path)) fail("écriture impossible : " + path);
  media::Error err;
  auto reader = media::reader(asset, err);
  if (!reader) fail("lecture impossible : " + err.text);
  // Refuses every rate the header could not hold, before anything is on disk.
  if (!reader->add(tracks, *rate)) fail("format audio non pris en charge");
  if (!reader->start()) {
    auto e = reader->outcome().error;
    fail("lecture impossible : " + (e ? e->text : std::string("?")));
  }
  // From here the reader's threads run: each exit stops and joins them first.
  // The WAV is written in place; a second run to the same path fails at once
  // rather than waiting for this one to end. A file system without the
  // room for what the duration gives fails it before anything is written:
  // a hostile file's stamps may claim hours.
  media::OutputFile::Refusal why;
  auto file = media::OutputFile::open(path, media::OutputFile::Mode::inPlace, why, headerBytes,
                                      wavBytes(dur, *rate));
  if (!file) {
    reader.reset();
    if (!why.notAFile && why.err == ENOSPC) fail("écriture impossible : " + why.cause());
    fail("écriture impossible : " + path);
  }
  Pumped pumped = pump(*reader, file->fd(), *rate, dur, stdout);
  auto e = reader->outcome().error;
  reader.reset();
  // Stopped where it stood, as a signal would have stopped it.
  if (pumped == Pumped::outputLost) fail("écriture impossible : sortie standard");
  if (pumped == Pumped::readFailed) fail("lecture interrompue : " + (e ? e->text : "?"));
  if (pumped == Pumped::writeFailed || !file->commit(why)) fail("écriture impossible : " + path);
  std::fputs("p=1\n", stdout);
  delivered();
}

}  // namespace tessivo
