/*
 * Turns a track selector into tracks: pick takes "mix" as the whole audio list and sends other
 * words through position, which accepts only an in-range index.
 */
#include <charconv>
#include <cstdint>

#include "main/tessivo.h"

namespace tessivo {

std::optional<size_t> position(std::string_view s, size_t count) {
  // A signed 64-bit decimal: one optional sign, then ASCII digits only.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    // from_chars takes a minus itself, so "+-0" would otherwise pass as 0.
    if (s.starts_with('-')) return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses empty text, overflow and trailing characters such as "1a".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (v < 0 || uint64_t(v) >= count) return std::nullopt;
  return size_t(v);
}

std::vector<const media::Track*> pick(const std::string& selector) {
  if (selector == "mix") return audio;
  auto i = position(selector, audio.size());
  if (!i) fail("piste audio " + selector + " absente");
  return {audio[*i]};
}

}  // namespace tessivo
