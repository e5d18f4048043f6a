// What a file's time stamps mean, for every reader of them: a stamp that
// goes back by more than a second starts the time over (recordings joined
// end to end, a recorder's restart), where pictures reordered and jitter go
// back by less.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace media {

constexpr int64_t startOverSeconds = 1;

// Up to 2 ms of stamp jitter means nothing anywhere: one second over this.
constexpr int64_t jitterPerSecond = 500;

// Whether stamp t, after latest, starts the time over; second: one second in
// their units.
constexpr bool startsOver(int64_t t, int64_t latest, int64_t second) {
  return t < latest - startOverSeconds * second;
}

// Whether stamps that go forward to t, after they started over where they
// had got to left, are that clock going on (stamps that alternate between
// two clocks), within slack: no gap, as no start-over is one.
constexpr bool resumes(double t, double left, double slack) { return t >= left - slack; }

// Where no track of a file has a packet for longer than this, nothing was
// recorded: a recorder paused for a while goes on where it stopped, and
// stamps that jump hours or days (a damaged or hostile file) would be hours
// of silence. Such a hole is closed, in the report's duration, the sound
// and the pictures alike; pauses of seconds to a few minutes stay.
constexpr double holeSeconds = 600;

// A hole: where it begins on the timeline as the file's stamps give it, and
// how long it lasts, in seconds.
struct Hole {
  double at = 0, length = 0;
};

// Where t, on the timeline as the file's stamps give it, lies once every
// hole (in order) is closed.
inline double closeHoles(const std::vector<Hole>& holes, double t) {
  double shift = 0;
  for (const Hole& h : holes) {
    if (!(t > h.at)) break;
    shift += std::min(t - h.at, h.length);
  }
  return t - shift;
}

}  // namespace media
