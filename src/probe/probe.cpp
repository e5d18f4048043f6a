/*
 * Describes the opened media file as one line of JSON on standard output. probe() takes the
 * duration and tracks from the program's shared state and passes them to report(), which works
 * from its arguments alone. Track texts are built up in layers: fourCC() gives the codec,
 * audioDesc() adds rate and channels, and report() adds the label or picture size. Missing details
 * become "?", null or 0 instead of stopping the report.
 */
#include "probe/probe.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "main/tessivo.h"

namespace tessivo {

namespace {

bool blank(uint8_t c) { return c == 0x09 || c == 0x20 || c == 0xA0; }

// Whole numbers for the report: truncated toward zero, "?" when a double has
// no 64-bit integer form.
std::string whole(double v) {
  // The finite test is needed for NaN, which passes both comparisons. The upper bound is excluded
  // because 2^63 itself does not fit in a long long.
  if (!std::isfinite(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0) return "?";
  return std::to_string(static_cast<long long>(v));
}

}  // namespace

std::string fourCC(const media::Track& track) {
  if (!track.desc) return "?";
  uint32_t code = track.desc->subtype;
  uint8_t bytes[4] = {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
  // Only the ends are trimmed, so inner blanks stay; a code of four blanks gives an empty string,
  // not "?".
  int from = 0, to = 4;
  while (from < to && blank(bytes[from])) from++;
  while (to > from && blank(bytes[to - 1])) to--;
  // Each byte is read as ISO 8859-1 and written as UTF-8.
  std::string out;
  for (int i = from; i < to; i++) {
    uint8_t b = bytes[i];
    if (b < 0x80) {
      out += char(b);
    } else {
      // For example, 0xA9 becomes 0xC2 0xA9.
      out += char(0xC0 | b >> 6);
      out += char(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::string audioDesc(const media::Track& track) {
  std::string text = fourCC(track);
  if (!track.desc || !track.desc->audio) return text;
  const media::AudioBasic& b = *track.desc->audio;
  return text + ", " + whole(b.rate) + " Hz, " + std::to_string(b.channels) + " ch";
}

std::string report(double duration, const std::vector<const media::Track*>& sounds,
                   const media::Track* picture) {
  using nlohmann::json;
  json r = json::object();
  // JSON has no form for NaN or infinity.
  r["duration"] = std::isfinite(duration) ? json(duration) : json(0);
  json list = json::array();
  for (size_t i = 0; i < sounds.size(); i++) {
    const media::Track& t = *sounds[i];
    std::string lang = t.language ? " (" + *t.language + ")" : "";
    // "n" counts from 0, the label from 1.
    list.push_back({{"n", int64_t(i)},
                    {"label", "Piste " + std::to_string(i + 1) + lang + " — " + audioDesc(t)}});
  }
  r["audio"] = std::move(list);
  if (picture) {
    std::string codec = fourCC(*picture);
    r["video"] = {{"codec", codec},
                  {"desc", codec + " " + whole(std::fabs(picture->size.w)) + "x" +
                               whole(std::fabs(picture->size.h))}};
  } else {
    r["video"] = nullptr;
  }
  // Language codes come from the file: bytes that are not UTF-8 are replaced.
  return r.dump(-1, ' ', false, json::error_handler_t::replace);
}

void probe() {
  // An asset not marked readable is still reported if it has audio tracks.
  if (!asset.readable && audio.empty())
    fail(
        "format non lu par macOS (MXF, DNxHD et certains codecs ne sont pas pris en "
        "charge : exporte un MOV ou un WAV)");
  std::string line = report(dur, audio, video) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  delivered();
}

}  // namespace tessivo
