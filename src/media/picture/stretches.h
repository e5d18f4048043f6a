// The proxy's video made in stretches side by side. The track is cut by the
// file alone, at key frames of its index, into stretches of at least
// stretchSeconds of source time; each is decoded, scaled and encoded by a
// worker of its own, from its own opening of the file, with an encoder set
// up as every other one (the same parameters, the same headers), so that its
// first picture is an IDR picture the stretches before it need not precede.
// The packets come out in the track's order. How many stretches are made at
// once depends on the machine; where the cuts lie and every byte given do
// not. A track that cannot be cut so is one stretch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "media/ff.h"
#include "media/picture/picture.h"

namespace media::ff {

// The shortest stretch: two seconds, as long as the proxy's own distance
// between key frames, so that the cuts add few of them. Key frames are
// found by their decode times, which run a frame or two early where the
// encoder's delay changed (a stream's first): an eighth of a second short
// of it still counts.
constexpr double stretchSeconds = 2, keyJitter = 0.125;

// A key frame a stretch starts at: its presentation, sought to, and its
// decode time, which the index gives.
struct Key {
  int64_t pts = 0, dts = 0;
};

struct Stretch {
  std::optional<Key> key;  // none for the first, which reads from the start
  Span span;
};

// Of key frame times in their order, those that begin a stretch after the
// first: each at least least after the one the stretch before began at
// (the first at 0). None when the times do not rise.
std::vector<size_t> cutsAt(const std::vector<int64_t>& keys, int64_t least);

// The decode time a stretch's packet is written with: its own, or one after
// the last one written where two encoders' clocks overlap at a cut; none
// when that would pass its presentation.
std::optional<int64_t> followingDts(int64_t dts, int64_t pts, std::optional<int64_t> last);

// How many stretches are made at once, and the threads each decodes and
// scales on: one worker a core, each decoding on one thread where its
// pictures are no larger than 1080p (a decoder on several does no better
// beside the others, and conceals damage in a way that differs from run to
// run), on more for larger ones, as many as the memory for pictures allows
// (memoryForPictures) beside what each opening of the file holds
// (indexBytes), and two at least, so that one's start and end overlap
// another's. pictureBytes: one decoded picture of the source.
struct Crew {
  size_t workers = 1;
  int cores = 1;
};
// With the rest of the run (the sound, the muxer, the first picture),
// within a gigabyte.
constexpr double memoryForPictures = 900e6;
Crew crew(size_t stretches, int cores, double pictureBytes, double indexBytes);

// Whether pictures of this size may be cut into stretches: three workers
// on three cores each hold them within memoryForPictures. Fewer are no
// faster than one decoder on every thread, which is what larger pictures
// (4K of ten bits) have.
bool cuttable(double pictureBytes);

// The track's last packet, as the muxer ends the track: where its last
// packet in decode order ends, counted from the first packet's decode time,
// shift before its presentation. It lasts until the last picture shown
// (shownEnd) has had its own duration (a still held at the end). A last
// packet decoded far behind its showing (the encoder's decode times of
// pictures far apart: a still held in a screen recording) is decoded as
// late as the first one was, where the one before (decoded at before)
// allows: the container ends a track at the end of the last packet shown
// and at the end of the last decoded alike, and the two then meet.
struct Ending {
  int64_t dts = 0, duration = 0;
};
Ending lastPacket(int64_t pts, int64_t dts, int64_t duration, int64_t shift, int64_t shownEnd,
                  std::optional<int64_t> before);

// Whether a stretch is done reading at a packet decoded at dts (to as in
// Span): no packet from it on is shown before to.
inline bool pastSpan(const Span& s, int64_t dts) { return s.to && sane(dts) && dts >= *s.to; }

// The stretches of video track index of the file: one, from the start to the
// end, unless its container seeks to each key frame exactly, the file is
// not joined and has no holes, and its index has key frames far enough
// apart, and its pictures are cuttable. start: the asset's start, taken off
// every time, in seconds.
std::vector<Stretch> plan(Input& in, int index, double start, double pictureBytes);

class Stretches {
 public:
  // end as Picture's; cancelled is watched by every worker.
  Stretches(Input& in, int index, double start, double end, const std::atomic<bool>& cancelled);
  ~Stretches();
  Stretches(const Stretches&) = delete;
  Stretches& operator=(const Stretches&) = delete;

  // The track's first picture, which every stretch's encoder is set up
  // for, and the plan; false with err set, as Picture::open.
  bool open(Error& err);
  // An encoder set up as every stretch's is, and the first picture's
  // height, read before start; the encoders' time base, every packet's.
  const AVCodecContext* encoder() const;
  int firstHeight() const;
  AVRational timeBase() const { return timeBase_; }
  // The workers, as many as the cores keep busy.
  void start();
  // The next packet of the track, in its order, in the encoder's time base,
  // waiting for it at most wait.
  Taken next(std::chrono::milliseconds wait);
  const std::optional<Error>& failure() const { return failure_; }
  // Seconds of the track encoded so far, the stretches ahead included, and
  // the time of the furthest picture encoded.
  double covered() const;
  double reached() const;

 private:
  struct Work;
  Taken take(std::chrono::milliseconds wait);
  void work();
  bool make(Work& w);
  bool stopped() const { return stop_.load() || cancelled_.load(); }

  Input& in_;
  int index_;
  double start_, end_;
  const std::atomic<bool>& cancelled_;
  std::vector<std::unique_ptr<Work>> works_;
  std::unique_ptr<Picture> finder_;  // found the first picture; its encoder is every one's model
  std::vector<uint8_t> header_;  // the first encoder's, which every one must give
  Frame first_;                  // the track's first picture, every encoder's model
  AVRational timeBase_{1, 1};
  mutable std::mutex m_;
  std::condition_variable ready_, room_;
  size_t taken_ = 0;   // stretches a worker took
  size_t muxing_ = 0;  // the stretch whose packets next gives
  Crew crew_;
  size_t ahead_ = 1;  // how far past muxing_ a worker may take one
  std::optional<int64_t> lastDts_;  // of the last packet taken
  // The track's end: the packet held back, the first one's shift, where
  // the last picture shown ends, the decode time of the one before.
  Packet pending_;
  std::optional<int64_t> shift_;
  int64_t shownEnd_ = 0;
  std::optional<int64_t> before_;
  std::optional<Error> failure_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace media::ff
