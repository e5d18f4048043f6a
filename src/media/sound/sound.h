// One audio track from its packets to sound in one fixed form, placed on the
// asset's timeline (timeline.h). Used alike by the reader (stereo float for
// extract) and the export (what the AAC encoder takes), so that both place
// and convert sound the same way.
#pragma once

#include <optional>
#include <vector>

#include "media/ff.h"
#include "media/sound/timeline.h"

namespace media::ff {

struct SoundForm {
  int rate = 48000;
  int channels = 2;  // 1 or 2
  AVSampleFormat fmt = AV_SAMPLE_FMT_FLT;
  int piece = 4096;  // output samples per hand-over, at most
};

// Output sample i is the sound at i / rate seconds of the timeline, which
// starts at the asset's start. The decoder's own delay (packets that give
// no sound at the start) is taken off, and so is what the file marks as
// priming. Every change of rate, layout or sample format is followed.
//
// The one who wants sound asks for it: next() gives the next piece, of
// bounded size whatever the ratio of rates, or says that the track wants
// its next packet (feed), or that it has ended. Between two pieces the
// sound waits for as long as it is not asked, so that one packet that makes
// hours of sound never has to be held whole.
class Sound {
 public:
  // A piece of sound in the form: n samples, one plane per channel for a
  // planar form, else one, valid until the next call; at: the output
  // position of its first sample.
  struct Piece {
    const uint8_t* const* planes = nullptr;
    int n = 0;
    int64_t at = 0;
  };
  // What next() came to.
  enum class Next { piece, packet, end };

  // start: the asset's start in seconds, taken off every time; end: its
  // duration, or NaN. With lead, the output begins at 0 with silence before a
  // late track; without, it begins at the track's first sound (origin()).
  Sound(SoundForm form, double start, double end, bool lead);
  ~Sound();
  Sound(const Sound&) = delete;
  Sound& operator=(const Sound&) = delete;

  bool open(const Input& in, const AVStream* st, Error& err);
  // The next piece; or the track wants its next packet; or it has ended,
  // drained or failed (failure()).
  Next next(Piece& p);
  // The track's next packet, once next() asked for one; null at the end of
  // the data drains the decoder and the resampler.
  void feed(const AVPacket* pkt);

  const std::optional<Error>& failure() const { return failure_; }
  // Output position of the first sample handed on.
  int64_t origin() const { return origin_; }
  // Output position past the last sample handed on.
  int64_t given() const { return given_; }
  bool started() const { return timeline_.started(); }
  // Frames placed so far.
  int64_t placed() const { return placed_; }
  // Packets or frames the decoder refused so far.
  int64_t refused() const { return refused_; }
  // The decoder, for what it says of the stream as it goes.
  const AVCodecContext* decoder() const { return dec_.get(); }
  // What is taken off every stamp: the decoder's delay, found at the start.
  double shift() const { return timeline_.shift(); }
  // The reading begins inside the track (Timeline::inside).
  void inside(double shift) { timeline_.inside(shift); }

  // Where the track stands as a frame comes to be placed. Two readings of a
  // track whose marks agree (alike), and that have decoded the same sound
  // before them, go on alike.
  class Mark {
   public:
    // Whether two marks, not necessarily of the same frame (packets may be
    // cut elsewhere after a seek), tell the same state: stamps that map to
    // the same input samples, and a resampler in the same phase with the
    // same output before it. Rounding in the resampler's delay is allowed
    // for. The longest frame so far is how far stamps may stray: readings go
    // on alike only if they allow the same.
    bool alike(const Mark& o) const;

   private:
    friend class Sound;
    friend struct MarkForTesting;
    int64_t ts = 0;     // the frame's stamp, in the track's time base tb
    int64_t next = 0;   // the input sample it is expected at
    int64_t given = 0;  // output samples given before it
    int64_t delay = 0;  // what the resampler holds, in 1 / (rate x outRate) s
    int rate = 0, outRate = 0, longest = 0;
    AVRational tb{1, 1};
  };
  // Keeps the mark of the first frame placed once at least `at` output
  // samples have been given.
  void watch(int64_t at) { watch_ = at; }
  const std::optional<Mark>& mark() const { return mark_; }

 private:
  // What is being done between packets, one step at a time.
  enum class Stage {
    idle,     // nothing in hand: the next frame from the decoder
    flush,    // the resampler's last samples, for a change of settings or the end
    pad,      // then silence up to the length its input calls for
    setup,    // a resampler for the frame in hand
    convert,  // the frame in hand, after its silence
  };
  // A run of input on its way through the resampler.
  struct Run {
    std::vector<const uint8_t*> planes;
    int bytes = 0;  // per sample step in each plane
    int left = 0;
  };

  bool work();
  void begin();
  void setup();
  void place();
  int build(bool fold);
  void startRun();
  void step();
  void pull();
  bool closeStep();
  uint8_t** outPlanes();
  void give(uint8_t* const* planes, int n);
  void fail(Error e);
  void refuse();
  void end();
  // A packet's stamp in seconds on the timeline (NaN for none), where its
  // sound starts (priming left out) and where its container says it ends.
  double stampOf(const AVPacket* pkt) const;
  // A stamp in the stream's time base on the timeline, holes closed; NaN
  // for none.
  double timeOf(int64_t ts) const;
  double contentStart(const AVPacket* pkt) const;
  double contentEnd(const AVPacket* pkt) const;

  SoundForm form_;
  double start_;
  bool lead_;
  Timeline timeline_;
  Codec dec_;
  Frame frame_;  // the frame in hand
  AVRational tb_{1, 1};
  std::vector<Hole> holes_;  // the file's, closed on the timeline

  Swr swr_;
  int inRate_ = 0;
  AVSampleFormat inFmt_ = AV_SAMPLE_FMT_NONE;   // of the frames
  AVChannelLayout inLayout_{};                  // of the frames
  bool fold_ = false;                           // channels without a layout: summed to one first
  AVSampleFormat swrFmt_ = AV_SAMPLE_FMT_NONE;  // what the resampler takes
  int swrCh_ = 0;
  int stepIn_ = 1;  // input samples per resampling step: about a piece of output
  uint8_t* planes_[2] = {};
  std::vector<float> folded_;  // the fold of one piece
  std::vector<uint8_t> out_;   // one piece of output
  std::vector<uint8_t> zeros_;
  int64_t segIn_ = 0;     // input samples given to this resampler
  int64_t segStart_ = 0;  // output position when it was made

  Stage stage_ = Stage::idle;
  Run run_;
  bool pending_ = false;     // the resampler holds output past the last piece
  int64_t silence_ = 0;      // silence still to give before the frame in hand
  int pos_ = 0, count_ = 0;  // samples of the frame in hand done, and its end
  int64_t padTo_ = 0;
  bool draining_ = false;       // the end of the data was sent
  bool ending_ = false;         // the last flush is under way
  bool hungry_ = false;         // next() asked for a packet, not yet fed
  std::optional<Piece> ready_;  // the piece the last step made

  int64_t given_ = 0, origin_ = 0;
  int64_t packets_ = 0;        // packets given
  int64_t refused_ = 0;        // packets or frames the decoder refused
  int64_t refusedBefore_ = 0;  // as the packet in hand was sent
  int64_t placed_ = 0;
  int64_t watch_ = -1;
  std::optional<Mark> mark_;

  bool done_ = false;
  std::optional<Error> failure_;
};

}  // namespace media::ff
