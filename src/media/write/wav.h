// The WAV file the extract writes: its layout from one description of the
// format, the sound put at its place as blocks of float values come, and
// the sizes patched into the header at the end (dr_wav's shape).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace media {

// What a PCM WAV file's layout follows from.
struct WavFormat {
  int channels = 2;
  int bytesPerSample = 3;  // of each channel's sample, little-endian
  uint32_t rate = 48000;
  int frameBytes() const { return channels * bytesPerSample; }  // the block alignment
  uint32_t byteRate() const { return rate * uint32_t(frameBytes()); }
  int bits() const { return 8 * bytesPerSample; }
};

// A RIFF/WAVE header with one format chunk of integer PCM, then the data
// chunk's own header: the sound follows it.
constexpr size_t wavHeaderBytes = 44;
std::array<uint8_t, wavHeaderBytes> wavHeader(const WavFormat& f, uint64_t dataBytes);

// Writes a file of 24-bit samples through fd: the header with no data
// first, then float values at their index in the sound (each value one
// channel's sample), converted as sample24 does; closed at the sound's
// length.
class WavWriter {
 public:
  WavWriter(int fd, const WavFormat& f) : fd_(fd), format_(f) {}

  bool begin();
  // Blocks gather and go out a megabyte at a time: fewer, larger writes
  // cost the kernel less per byte (a third of the time of 24 KiB writes
  // here). A reader handing out two places at once fills two runs.
  bool put(int64_t at, std::span<const std::byte> block);
  // Writes what is held, then cuts the file to values: those handed out and
  // then replaced do not count. complete: the header gets its sizes;
  // otherwise it keeps the one with no data, as a file whose reading failed.
  bool close(int64_t values, bool complete);

 private:
  // Converted values gathering to be written at one place in the file.
  struct Run {
    int64_t at = 0;  // the first value's index in the sound
    size_t held = 0;
    std::vector<uint8_t> bytes;
    int64_t end(size_t width) const { return at + int64_t(held / width); }
    bool write(int fd, size_t width);
  };
  static constexpr size_t flushAt = 1 << 20;
  int fd_;
  WavFormat format_;
  Run runs_[2];
};

// One float value as a 24-bit integer: scale 2^23, halves away from zero,
// clamped; NaN gives the positive maximum. The rule the conversion follows,
// one value at a time.
int32_t sample24(float v);

// sample24 over n floats at in, written as 3 bytes each at out (one byte to
// spare past them), by the wide variant where asked and the CPU has one, the
// plain one otherwise. True when the wide one ran.
bool packForTesting(const std::byte* in, size_t n, uint8_t* out, bool wide);

}  // namespace media
