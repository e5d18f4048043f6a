// The ideas of the two halves that have logic of their own, without a file:
// when two readings' marks tell the same state, what the join decides, and
// what FLAC's damage watch takes for damage.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/crc.h>
}

#include <vector>

#include "media/sound/damage.h"
#include "media/sound/join.h"
#include "media/sound/sound_testing.h"

namespace {

using media::ff::MarkForTesting;

// A 44.1 kHz track stamped in samples, read at 48 kHz.
media::ff::Sound::Mark mark(int64_t ts, int64_t next, int64_t given, int64_t delay,
                            int longest = 1152) {
  return MarkForTesting::make(ts, next, given, delay, 44100, 48000, longest, {1, 44100});
}

TEST(Marks, AlikeWhereStampsAndPhaseAgree) {
  // The phase: next x 48000 - given x 44100 - delay.
  const auto base = mark(441000, 441000, 480000, 0);
  struct Case {
    const char* name;
    media::ff::Sound::Mark other;
    bool alike;
  };
  const Case cases[] = {
      {"the same", mark(441000, 441000, 480000, 0), true},
      // Another frame of the same reading: stamps, place and phase move on together.
      {"a frame later", mark(442152, 442152, 481254, 0), false},
      {"a frame later, output with it", mark(441000 + 44100, 441000 + 44100, 480000 + 48000, 0),
       true},
      {"the resampler's delay rounded", mark(441000, 441000, 480000, 1), true},
      {"the resampler out of phase", mark(441000, 441000, 480000, 2), false},
      {"a stamp that maps elsewhere", mark(441001, 441000, 480000, 0), false},
      {"another longest frame", mark(441000, 441000, 480000, 0, 2304), false},
      {"another input rate",
       MarkForTesting::make(441000, 441000, 480000, 0, 48000, 48000, 1152, {1, 44100}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base.alike(c.other), c.alike) << c.name;
    EXPECT_EQ(c.other.alike(base), c.alike) << c.name;
  }
}

TEST(Join, TheSecondHalfStandsOnlyWhenStateAndSoundAgree) {
  const std::vector<float> sound(4096, 0.25f);
  struct Case {
    const char* name;
    std::vector<float> first;  // the first half's sound from J
    bool damaged, secondFailed;
    std::optional<bool> verdict;
  };
  std::vector<float> unlike = sound;
  unlike[4000] = 0.5f;
  const Case cases[] = {
      {"alike", sound, false, false, true},
      {"a value apart", unlike, false, false, false},
      {"too short to tell yet", std::vector<float>(100, 0.25f), false, false, std::nullopt},
      {"the second half met damage", sound, true, false, false},
      {"the second half failed", sound, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    media::Join join;
    join.started(0.25);
    EXPECT_EQ(join.shift(), 0.25);
    join.from(8192);
    if (c.damaged) {
      join.damaged();
      EXPECT_EQ(join.at(), std::nullopt);
    } else {
      EXPECT_EQ(join.at(), 8192);
    }
    join.offer(mark(441000, 441000, 480000, 0), sound);
    if (c.secondFailed) join.leave(false, false, -1);
    auto verdict = join.check(mark(441000, 441000, 480000, 0), c.first);
    EXPECT_EQ(verdict, c.verdict);
    if (!verdict) continue;
    EXPECT_EQ(join.verdict(),
              *verdict ? media::Join::Verdict::joined : media::Join::Verdict::refused);
    // The whole sound ends where the half that stands ended.
    join.leave(true, true, 900000);
    bool stands = !c.secondFailed && join.leave(false, true, 960000);
    EXPECT_EQ(stands, *verdict);
    EXPECT_EQ(join.end(), *verdict ? 960000 : 900000);
  }
}

TEST(Join, FirstHalfGivingUpRefusesWhateverComesAfter) {
  const std::vector<float> sound(16, 0.0f);
  media::Join join;
  join.refuse();
  EXPECT_EQ(join.verdict(), media::Join::Verdict::refused);
  // The second half never learns the first half's delay once it has left.
  join.leave(true, true, 100);
  EXPECT_EQ(join.shift(), std::nullopt);
  EXPECT_FALSE(join.leave(false, true, 200));
  EXPECT_EQ(join.end(), 100);
}

// A FLAC frame header of fixed blocking (4096 samples, 44.1 kHz, stereo,
// 16 bits) for frame number n, its CRC-8 right, padded to a packet.
std::vector<uint8_t> frame(uint8_t n, size_t size = 64) {
  std::vector<uint8_t> b = {0xFF, 0xF8, 0xC9, 0x18, n};
  b.push_back(uint8_t(av_crc(av_crc_get_table(AV_CRC_8_ATM), 0, b.data(), b.size())));
  b.resize(size, 0);
  return b;
}

struct Packet {
  std::vector<uint8_t> data;
  int64_t pos;
};

// What the watch says of each packet in turn.
std::vector<bool> watch(const std::vector<Packet>& packets, std::vector<int64_t> refused = {}) {
  media::Damage damage;
  std::vector<bool> said;
  for (size_t i = 0; i < packets.size(); i++) {
    AVPacket pkt{};
    pkt.data = const_cast<uint8_t*>(packets[i].data.data());
    pkt.size = int(packets[i].data.size());
    pkt.pos = packets[i].pos;
    said.push_back(damage.seen(&pkt, i < refused.size() ? refused[i] : 0));
  }
  return said;
}

TEST(Damage, TakesForDamageWhatAWholeFileNeverShows) {
  using P = std::vector<Packet>;
  const std::vector<uint8_t> garbage(64, 0x5A);
  struct Case {
    const char* name;
    P packets;
    std::vector<int64_t> refused;
    std::vector<bool> said;
  };
  const Case cases[] = {
      {"whole", P{{frame(3), 1000}, {frame(4), 1064}, {frame(5), 1128}}, {}, {false, false, false}},
      {"a part of a frame first, where the seek put the reading",
       P{{garbage, 1000}, {frame(4), 1064}, {frame(5), 1128}},
       {},
       {false, false, false}},
      {"bytes skipped",
       P{{frame(3), 1000}, {frame(4), 1064}, {frame(5), 1200}},
       {},
       {false, false, true}},
      {"a frame lost",
       P{{frame(3), 1000}, {frame(4), 1064}, {frame(6), 1128}},
       {},
       {false, false, true}},
      {"no header", P{{frame(3), 1000}, {garbage, 1064}}, {}, {false, true}},
      {"a packet refused after the first",
       P{{frame(3), 1000}, {frame(4), 1064}, {frame(5), 1128}},
       {1, 1, 2},
       {false, false, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(watch(c.packets, c.refused), c.said) << c.name;
}

}  // namespace
