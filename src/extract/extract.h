#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include "media/media.h"
#include "media/write/wav.h"

namespace tessivo {

// The header of a stereo 24-bit PCM WAV file at rate (truncated), which the
// sound follows.
constexpr size_t headerBytes = media::wavHeaderBytes;
std::array<uint8_t, headerBytes> header(uint64_t dataBytes, double rate);

// The rate argument: the whole text in strtod's syntax, nothing around it.
std::optional<double> parseRate(std::string_view text);

// outputLost: a progress line could not be written (the reading program
// closed its end): the work stopped there, as if cancelled.
enum class Pumped { done, readFailed, writeFailed, outputLost };

// Writes the provisional header, every block of the reader, and the final
// header to fd; progress lines go to out while dur is positive.
Pumped pump(media::Reader& reader, int fd, double rate, double dur, std::FILE* out);

}  // namespace tessivo
