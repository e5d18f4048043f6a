// What a file's time stamps mean, for every reader of them: a stamp that
// goes back by more than a second starts the time over (recordings joined
// end to end, a recorder's restart), where pictures reordered and jitter go
// back by less.
#pragma once

#include <cstdint>

namespace media {

constexpr int64_t startOverSeconds = 1;

// Whether stamp t, after latest, starts the time over; second: one second in
// their units.
constexpr bool startsOver(int64_t t, int64_t latest, int64_t second) {
  return t < latest - startOverSeconds * second;
}

}  // namespace media
