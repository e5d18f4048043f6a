// The WAV writer: 24-bit samples converted from floats, each block at its
// place, the header's sizes patched at the end.
#include "media/write/wav.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "media/ff.h"

namespace media {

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

bool WavWriter::Run::write(int fd, size_t width) {
  bool ok =
      held == 0 || writeAll(fd, bytes.data(), held, off_t(wavHeaderBytes + width * uint64_t(at)));
  at = end(width);
  held = 0;
  return ok;
}

bool WavWriter::begin() { return writeAll(fd_, wavHeader(format_, 0).data(), wavHeaderBytes, 0); }

bool WavWriter::put(int64_t at, std::span<const std::byte> block) {
  const size_t width = size_t(format_.bytesPerSample);
  size_t n = block.size() / sizeof(float);
  int64_t end = at + int64_t(n);
  Run* run = nullptr;
  for (Run& r : runs_)
    if (r.held > 0 && r.end(width) == at) run = &r;
  // Values held for the same place came before these, which replace them:
  // they go out first.
  for (Run& r : runs_)
    if (&r != run && r.held > 0 && r.at < end && at < r.end(width) && !r.write(fd_, width))
      return false;
  if (!run) {
    run = runs_[0].held == 0 ? &runs_[0] : &runs_[1];
    if (run->held > 0 && !run->write(fd_, width)) return false;
    run->at = at;
  }
  if (run->bytes.size() < run->held + width * n + 1)
    run->bytes.resize(std::max(run->held + width * n + 1, flushAt + 1));
  pack(block.data(), n, run->bytes.data() + run->held);
  run->held += width * n;
  return run->held < flushAt || run->write(fd_, width);
}

bool WavWriter::close(int64_t values, bool complete) {
  const size_t width = size_t(format_.bytesPerSample);
  for (Run& r : runs_)
    if (!r.write(fd_, width)) return false;
  auto bytes = width * uint64_t(std::max<int64_t>(values, 0));
  int64_t now = ff::sizeOf(fd_);
  if (now < 0) return false;
  uint64_t size = wavHeaderBytes + bytes;
  if (uint64_t(now) != size && ::ftruncate(fd_, off_t(size)) != 0) return false;
  return !complete || writeAll(fd_, wavHeader(format_, bytes).data(), wavHeaderBytes, 0);
}

std::array<uint8_t, wavHeaderBytes> wavHeader(const WavFormat& f, uint64_t n) {
  std::array<uint8_t, wavHeaderBytes> h{};
  uint8_t* p = h.data();
  // The RIFF chunk counts what follows its own 8 bytes; a size past 32 bits
  // says the most it can.
  constexpr uint64_t past = wavHeaderBytes - 8;
  std::memcpy(p, "RIFF", 4);
  put32(p + 4, n <= UINT32_MAX - past ? uint32_t(n + past) : UINT32_MAX);
  std::memcpy(p + 8, "WAVEfmt ", 8);
  put32(p + 16, 16);  // the format chunk of integer PCM
  put16(p + 20, 1);
  put16(p + 22, uint16_t(f.channels));
  put32(p + 24, f.rate);
  put32(p + 28, f.byteRate());
  put16(p + 32, uint16_t(f.frameBytes()));
  put16(p + 34, uint16_t(f.bits()));
  std::memcpy(p + 36, "data", 4);
  // Past 0xFFFFFFF0 the data's size is said to be the most it can, as the
  // RIFF chunk's is past its own limit.
  put32(p + 40, n <= 0xFFFFFFF0u ? uint32_t(n) : UINT32_MAX);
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


}  // namespace media
