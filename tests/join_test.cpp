// The ideas of the legs of a track that have logic of their own, without a
// file: when two readings' marks tell the same state, what the joins decide,
// and what FLAC's damage watch takes for damage.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/crc.h>
}

#include <vector>

#include "media/sound/damage.h"
#include "media/sound/join.h"
#include "media/sound/relay.h"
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

TEST(Joins, ALegStandsOnlyWhenStateAndSoundAgree) {
  const std::vector<float> sound(4096, 0.25f);
  struct Case {
    const char* name;
    std::vector<float> holder;  // the holder's sound from J
    bool damaged, failed;
    std::optional<bool> verdict;
  };
  std::vector<float> unlike = sound;
  unlike[4000] = 0.5f;
  const Case cases[] = {
      {"alike", sound, false, false, true},
      {"a value apart", unlike, false, false, false},
      {"too short to tell yet", std::vector<float>(100, 0.25f), false, false, std::nullopt},
      {"the leg met damage", sound, true, false, false},
      {"the leg failed", sound, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    media::Joins joins(2);
    joins.started(0.25);
    EXPECT_EQ(joins.shift(), 0.25);
    joins.from(1, 8192);
    if (c.damaged) {
      joins.damaged(1);
      EXPECT_EQ(joins.at(1), std::nullopt);
    } else {
      EXPECT_EQ(joins.at(1), 8192);
    }
    joins.offer(1, mark(441000, 441000, 480000, 0), sound);
    if (c.failed) joins.leave(1, false, std::nullopt);
    auto verdict = joins.check(1, 0, mark(441000, 441000, 480000, 0), c.holder);
    EXPECT_EQ(verdict, c.verdict);
    if (!verdict) continue;
    EXPECT_EQ(joins.verdict(1),
              *verdict ? media::Joins::Verdict::joined : media::Joins::Verdict::refused);
    EXPECT_EQ(joins.confirmed(1), *verdict);
    // The whole sound ends where the leg that stands ended.
    joins.leave(0, true, 900000);
    bool stands = !c.failed && joins.leave(1, true, 960000);
    EXPECT_EQ(stands, *verdict);
    EXPECT_EQ(joins.end(), *verdict ? 960000 : 900000);
  }
}

TEST(Joins, AHolderGivingUpRefusesWhateverComesAfter) {
  media::Joins joins(2);
  joins.refuse(1);
  EXPECT_EQ(joins.verdict(1), media::Joins::Verdict::refused);
  EXPECT_FALSE(joins.confirmed(1));
  // Leg 1 never learns leg 0's delay once it has left.
  joins.leave(0, true, 100);
  EXPECT_EQ(joins.shift(), std::nullopt);
  EXPECT_FALSE(joins.leave(1, true, 200));
  EXPECT_EQ(joins.end(), 100);
}

// Four legs: leg 1 is refused, so leg 0 reads on and meets leg 2, which
// meets leg 3; leg 3 then meets damage, so leg 2 reads on to the end. The
// verdict on a leg already refused is not asked again.
TEST(Joins, TheChainThatStandsRunsOverRefusedAndDamagedLegs) {
  const std::vector<float> sound(64, 0.5f);
  const auto m = mark(441000, 441000, 480000, 0);
  media::Joins joins(4);
  for (size_t k = 1; k < 4; k++) {
    joins.from(k, int64_t(k) * 100000);
    joins.offer(k, m, sound);
  }
  EXPECT_EQ(joins.check(1, 0, m, std::vector<float>(64, 0.25f)), false);
  EXPECT_EQ(joins.check(1, 0, m, sound), false);
  EXPECT_FALSE(joins.confirmed(1));
  EXPECT_EQ(joins.check(2, 0, m, sound), true);
  EXPECT_TRUE(joins.confirmed(2));
  EXPECT_EQ(joins.check(3, 2, m, sound), true);
  joins.damaged(3);
  EXPECT_TRUE(joins.park(3));  // leg 2 reads on
  EXPECT_FALSE(joins.counts(1));
  EXPECT_TRUE(joins.counts(2));
  EXPECT_FALSE(joins.counts(3));
  EXPECT_EQ(joins.joinOf(2), 200000);
  joins.leave(3, true, 500000);
  joins.leave(2, true, 480000);
  EXPECT_FALSE(joins.park(2));  // leg 0 is done
  joins.leave(1, true, 150000);
  joins.leave(0, true, 200000);
  EXPECT_EQ(joins.end(), 480000);
}

// How many legs a track is read in: one per core, each leg at least so many
// seconds of it, fewer where every opening's index would hold too much,
// and one where the codec, the stamps or the file do not allow legs.
TEST(Relay, LegsFollowTheTrackTheCoresAndTheIndex) {
  struct Case {
    const char* name;
    AVCodecID codec;
    AVRational tb;
    double seconds;
    size_t most, indexed;
    bool joined;
    size_t legs;
  };
  const AVRational samples{1, 48000};
  const Case cases[] = {
      {"ten minutes on 15 cores", AV_CODEC_ID_FLAC, samples, 600, 15, 0, false, 15},
      {"ten minutes on 2 cores", AV_CODEC_ID_FLAC, samples, 600, 2, 0, false, 2},
      {"a minute: legs of 10 s", AV_CODEC_ID_FLAC, samples, 60, 15, 0, false, 6},
      {"25 s", AV_CODEC_ID_FLAC, samples, 25, 15, 0, false, 2},
      {"shorter than two legs", AV_CODEC_ID_FLAC, samples, 19, 15, 0, false, 1},
      {"one core", AV_CODEC_ID_FLAC, samples, 600, 1, 0, false, 1},
      {"an unknown duration", AV_CODEC_ID_FLAC, samples, NAN, 15, 0, false, 1},
      // An hour of AAC in MPEG-4: 168751 entries in each opening's index.
      {"a long index", AV_CODEC_ID_FLAC, samples, 3600, 15, 168751, false, 4},
      {"an index too long for two", AV_CODEC_ID_FLAC, samples, 3600, 15, 600000, false, 1},
      {"stamps in milliseconds", AV_CODEC_ID_FLAC, {1, 1000}, 600, 15, 0, false, 1},
      {"joined streams", AV_CODEC_ID_FLAC, samples, 600, 15, 0, true, 1},
      {"a codec that never settles", AV_CODEC_ID_MP2, samples, 600, 15, 0, false, 1},
      {"MP3", AV_CODEC_ID_MP3, samples, 600, 15, 0, false, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    media::Input in;
    media::ff::Params p(avcodec_parameters_alloc());
    p->codec_type = AVMEDIA_TYPE_AUDIO;
    p->codec_id = c.codec;
    p->sample_rate = 48000;
    in.params.push_back(std::move(p));
    in.timeBases.push_back(c.tb);
    in.indexed = c.indexed;
    in.joined = c.joined;
    EXPECT_EQ(media::Relay::legs(in, 0, c.seconds, {10, c.most}), c.legs);
  }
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
