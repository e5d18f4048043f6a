// What tests may make of a track's sound beyond its interface.
#pragma once

#include "media/sound/sound.h"

namespace media::ff {

struct MarkForTesting {
  // A mark as a reading would keep it (Sound::Mark's fields, in order).
  static Sound::Mark make(int64_t ts, int64_t next, int64_t given, int64_t delay, int rate,
                          int outRate, int longest, AVRational tb) {
    Sound::Mark m;
    m.ts = ts;
    m.next = next;
    m.given = given;
    m.delay = delay;
    m.rate = rate;
    m.outRate = outRate;
    m.longest = longest;
    m.tb = tb;
    return m;
  }
};

}  // namespace media::ff
