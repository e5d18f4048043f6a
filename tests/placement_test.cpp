// The rule that places decoded sound on the timeline, case by case, without
// any media file: stamps and sample counts in, places out.
#include <gtest/gtest.h>

#include <vector>

#include "media/sound/timeline.h"
#include "util.h"

namespace {

using media::ff::Timeline;

// One event of a reading: a packet sent (at its content's start), a packet
// refused, or a frame with the place it must get.
struct Step {
  enum Kind { packet, refused, frame } kind;
  double t = NAN;  // seconds on the timeline
  int n = 1024;
  // What the frame must get.
  int64_t silence = 0;
  int skip = 0;
  bool drop = false;
  std::optional<int64_t> start = std::nullopt;
  int r = 0;  // the frame's rate, when not the case's
  int cut = 0;
  double until = NAN;  // where a packet ends, as its container says
};

Step packet(double at, double until = NAN) {
  Step s{Step::packet, at};
  s.until = until;
  return s;
}
Step cut(double t, int cut) {
  Step s{Step::frame, t};
  s.cut = cut;
  return s;
}
Step refused() { return {Step::refused}; }
Step frame(double t, int n = 1024, int64_t silence = 0, int skip = 0, bool drop = false) {
  return {Step::frame, t, n, silence, skip, drop};
}

struct Case {
  std::string name;
  Timeline::Setup setup;
  std::vector<Step> steps;
  int rate = 48000;     // of the frames
  int run = 0;          // frames of 100 samples laid from 0 before the steps
  double inside = NAN;  // a reading that begins inside the track, with this shift
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr double tick = 1.0 / 48000;
const Timeline::Setup stamped{true, true, 600, 0, 48000};
const Timeline::Setup estimated{false, true, 600, 0, 48000};
// A sample table that ends the track 704 samples into its third packet.
const Timeline::Setup table{true, true, 600, 0, 48000, 2752 * tick};

std::vector<Case> cases() {
  return {
      {"AtZero", stamped, {packet(0), frame(0), frame(1024 * tick)}},
      {"LateFirstFrame", stamped, {packet(1), frame(1, 1024, 48000), frame(1 + 1024 * tick)}},
      {"WithinJitterOfZeroIsZero", stamped, {packet(0.001), frame(0.001)}},
      {"OverlappingTheStart", stamped, {packet(-0.01), frame(-0.01, 1024, 0, 480)}},
      {"WhollyBeforeTheStart", stamped, {packet(-1), frame(-1, 1024, 0, 0, true)}},
      // A decoder that gives its first sound two packets in (Vorbis): the
      // sound goes where the first packet's starts, every stamp moved alike.
      {"DecoderDelay", stamped, {packet(0), packet(0.02), frame(0.02), frame(0.02 + 1024 * tick)}},
      // Priming the file marks: the first packet's content starts after it,
      // and the decoder's first sound belongs there.
      {"Priming", stamped, {packet(0.0213), packet(0.04), frame(0.04, 1024, 1022)}},
      // A first packet timed before the track's start (Ogg's priming): the
      // stamps are right as they are.
      {"TimedBeforeTheTrack",
       {true, true, 600, 0.5, 48000},
       {packet(0.4), packet(0.45), frame(0.5, 1024, 24000)}},
      {"Gap", stamped, {packet(0), frame(0), frame(1024 * tick + 0.5, 1024, 24000)}},
      {"WithinTheLongestFrameIsNoGap", stamped, {packet(0), frame(0, 2048), frame(3048 * tick)}},
      {"PastTheLongestFrameIsAGap",
       stamped,
       {packet(0), frame(0, 2048), frame(4100 * tick, 1024, 2052)}},
      // At 1 kHz, 2 s of frames of 100 samples, then stamps 0.7 s back: the
      // overlap is cut at its stamp, frame by frame, until a frame lies
      // within one frame of where the sound stands.
      {"OverlapCut",
       {true, true, 600, 0, 1000},
       {frame(1.3, 100, 0, 0, true), frame(1.8, 100, 0, 0, true), frame(1.9, 100)},
       1000,
       20},
      // Back by more than a second: the stamps start over, the sound goes on.
      {"JumpBackStartsOver",
       {true, true, 600, 0, 1000},
       {frame(0.5, 100), frame(0.6, 100), frame(0.9, 100, 200)},
       1000,
       20},
      // Stamps that alternate between two clocks 30 s apart: the first jump
      // is a gap, the jump back starts over, and the jump forward again,
      // to where the other clock had got to, is that clock going on.
      {"AlternatingClocks",
       stamped,
       {packet(0), frame(0), frame(30 + 1024 * tick, 1024, 30 * 48000), frame(2048 * tick),
        frame(30 + 3072 * tick), frame(4096 * tick)}},
      // Forward past the end: the stamps start over too.
      {"JumpPastTheEndStartsOver",
       {true, true, 10, 0, 48000},
       {packet(0), frame(0), frame(3600), frame(3600 + 1024 * tick)}},
      // After a refused packet a gap counts from 2 ms: just past it is
      // silence in place, just under it is nothing; an overlap is cut
      // within the frame.
      {"RefusedThenJustPast2ms",
       stamped,
       {packet(0), frame(0, 2048), refused(), frame((2048 + 97) * tick, 1024, 97)}},
      {"RefusedThenJustUnder2ms",
       stamped,
       {packet(0), frame(0, 2048), refused(), frame((2048 + 95) * tick, 1024)}},
      {"RefusedThenOverlap",
       {true, true, 600, 0, 1000},
       {refused(), frame(1.95, 100, 0, 50)},
       1000,
       20},
      // The last packet lasts less than its frame (AAC's padding): the
      // frame ends where the table does.
      {"TableEndCutsTheLastFrame",
       table,
       {packet(0, 1024 * tick), frame(0), packet(1024 * tick, 2048 * tick), frame(1024 * tick),
        packet(2048 * tick, 2752 * tick), cut(2048 * tick, 320)}},
      // The packet sent is not the table's last (a table read only so far, a
      // fragmented file): its frame is whole, past the end or not.
      {"TableEndNotThisPacket",
       table,
       {packet(2048 * tick, 3072 * tick), frame(2048 * tick, 1024, 2048)}},
      // A decoder whose frames come a packet late: the last packet is sent,
      // but the frame placed ends before the table's end.
      {"TableEndFrameOfAnEarlierPacket",
       table,
       {packet(0, 1024 * tick), packet(1024 * tick, 2048 * tick), frame(0),
        packet(2048 * tick, 2752 * tick), frame(1024 * tick), cut(2048 * tick, 320)}},
      // Estimated stamps lay the sound end to end.
      {"EstimatedStampsEndToEnd", estimated, {packet(0), frame(0), frame(5), frame(2)}},
      // Without lead the output starts at the first sound.
      {"NoLead",
       {true, false, 600, 0, 48000},
       {packet(1), {Step::frame, 1, 1024, 0, 0, false, 48000}}},
      // A reading from inside the track starts where the resampler's phase
      // is that of one started at 0: at 44.1 kHz out to 48 kHz, every 147
      // input samples.
      {"InsideOnPhase", stamped, {{Step::frame, 1, 1024, 0, 0, false, 48000, 44100}}, 48000, 0, 0},
      {"InsideToTheNextPhase",
       stamped,
       {{Step::frame, 1.001, 1024, 0, 103, false, 48160, 44100}},
       48000,
       0,
       0},
  };
}

class Placement : public testing::TestWithParam<Case> {};

TEST_P(Placement, Table) {
  const Case& c = GetParam();
  Timeline tl(c.setup);
  if (!std::isnan(c.inside)) tl.inside(c.inside);
  for (int k = 0; k < c.run; k++) {
    auto p = tl.place({k * 100.0 / c.rate, 100, c.rate, 0});
    ASSERT_EQ(p.silence + p.skip + p.drop, 0) << "lead-in frame " << k;
  }
  int i = 0;
  for (const Step& s : c.steps) {
    SCOPED_TRACE("step " + std::to_string(i++));
    switch (s.kind) {
      case Step::packet:
        tl.sent(s.t, s.until);
        break;
      case Step::refused:
        tl.refused();
        tl.lost();
        break;
      case Step::frame: {
        auto p = tl.place({s.t, s.n, s.r ? s.r : c.rate, 0});
        EXPECT_FALSE(p.early);
        EXPECT_EQ(p.drop, s.drop);
        EXPECT_EQ(p.silence, s.silence);
        EXPECT_EQ(p.skip, s.skip);
        EXPECT_EQ(p.cut, s.cut);
        EXPECT_EQ(p.start, s.start);
        break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Timeline, Placement, testing::ValuesIn(cases()),
                         [](const auto& p) { return p.param.name; });

// A reading from inside whose frame ends before the resampler's next phase
// has nothing to place.
TEST(Placement, InsideFrameBeforeThePhaseIsEarly) {
  Timeline tl(stamped);
  tl.inside(0);
  auto p = tl.place({1.001, 100, 44100, 0});
  EXPECT_TRUE(p.early);
  EXPECT_FALSE(tl.started());
}

// A change of rate keeps the place: what is expected next is counted anew.
TEST(Placement, RateChangeKeepsThePlace) {
  Timeline tl(stamped);
  tl.sent(0);
  tl.place({0, 44100, 44100, 0});
  auto p = tl.place({1.0, 1024, 48000, 0});
  EXPECT_EQ(p.silence, 0);
  EXPECT_EQ(p.skip, 0);
  EXPECT_EQ(p.next, 48000);
}

}  // namespace
