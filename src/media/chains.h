// Files that hold several streams laid end to end (chained Ogg files, FLAC
// files joined by copying): their stamps start over where each stream
// begins, so they are timed and read differently.
#pragma once

#include <optional>

#include "media/ff.h"

namespace media::ff {

// A FLAC frame's header: its blocking strategy (variable: numbered by its
// first sample, else by frame), its number and its length in samples.
struct FlacHeader {
  bool variable = false;
  uint64_t number = 0;
  uint32_t samples = 0;
  uint32_t rate = 0;  // 0: the stream information's
  size_t size = 0;    // of the header, its CRC-8 included
};
// The header at h, if its fields are valid and its CRC-8 holds.
std::optional<FlacHeader> flacHeader(const uint8_t* h, size_t n);

// A reader for FLAC files joined by copying, in FFmpeg's place: its parser
// takes a change of rate or channels where they meet for damage, and cuts
// frames that overlap or repeat (0.9 s too much where 20 s of 44.1 kHz
// stereo meet 20 s of 22.05 kHz mono). Each packet is one frame, found by
// its header's CRC-8 and its own CRC-16; each later file's header is passed
// over; stamps count the samples read, at the first file's rate.
const AVInputFormat* joinedFlac();

// Whether the opened file (f, read through fd) is such a file. Looked at
// cheaply, without demuxing: 64 KB at the start, at seven places between
// and at the end.
bool chained(const AVFormatContext* f, int fd);

// Whether a packet is a header that a link of a chain repeats, which the
// demuxer gives as data where the link keeps the stream's serial number
// (the same Opus file joined to itself): its decoder takes it for no sound.
bool linkHeader(const AVCodecParameters* par, const AVPacket* pkt);

// Whether an MPEG transport or program stream (f, opened from path) holds
// recordings joined end to end, whose stamps start over where each begins:
// the first stamps found at the start and at eight places after it go back.
// A few packets are read at each place.
bool restarts(const AVFormatContext* f, int fd);

}  // namespace media::ff
