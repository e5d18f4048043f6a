#include "extract/extract.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "main/tessivo.h"
#include "media/write/output.h"
#include "media/write/wav.h"

namespace tessivo {

namespace {

// What every WAV of the command is: stereo, 24 bits, at the rate asked
// (truncated; the rate was checked to fit).
media::WavFormat stereo24(double rate) { return {2, 3, uint32_t(rate)}; }

}  // namespace

std::array<uint8_t, headerBytes> header(uint64_t n, double rate) {
  return media::wavHeader(stereo24(rate), n);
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
  media::WavWriter wav(fd, stereo24(rate));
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
  double frame = stereo24(rate).frameBytes();
  double bytes = double(headerBytes) + frame * (std::ceil(seconds * rate * (1 + 0x1p-40)) + 1);
  return bytes < 0x1p63 ? uint64_t(bytes) : uint64_t(1) << 63;
}

}  // namespace

void extract(media::Output& out) {
  const std::string usage = "usage : tessivo extract <fichier> <piste|mix> <Hz> <sortie.wav>";
  if (a.size() < 6) fail(usage);
  auto rate = parseRate(a[4]);
  if (!rate) fail(usage);
  auto tracks = pick(a[3]);
  if (tracks.empty()) fail("aucune piste audio");
  const std::string& path = out.path;
  if (out.input) fail("écriture impossible : " + path);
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
  auto file = media::OutputFile::open(out, why, headerBytes, wavBytes(dur, *rate));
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
