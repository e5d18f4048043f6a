// Reading audio. Each listed track runs on a thread of its own: demuxed,
// decoded, placed on the asset's timeline and converted to stereo float at the
// output rate, in chunks of a fixed number of frames counted from the
// timeline's start. The reader sums the chunks of the same position.
//
// A single long track is read in two halves side by side instead, each by a
// demuxer and decoder of its own: the second starts a little before the
// middle and its sound stands from a position it chooses (J), which the first
// half checks when it gets there. The two must agree on the track's state at
// the same frame and give the same sound for a stretch past J; then the first
// stops and the second's sound stands. Otherwise the second half's chunks are
// taken back and the first goes on to the end alone, as a single reader would.
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "media/reader_testing.h"
#include "media/sound.h"

namespace media {

namespace {

constexpr size_t blockFrames = 4096;
constexpr size_t queueChunks = 32;  // about 2.7 s at 48 kHz, per track

// How much sound past J the two halves must give alike, in frames, and how
// much is kept at most while waiting for a frame to start past J (one frame
// of a file at 1 Hz can make minutes of output).
constexpr size_t checkFrames = 16384;
constexpr size_t checkMost = 4 * checkFrames;
// The second half starts decoding this long before the middle.
constexpr double leadSeconds = 1;

struct Chunk {
  std::vector<float> v;  // interleaved stereo
  int64_t at = 0;        // its first frame
  int from = 0;          // the source that made it
};

// Converted chunks handed from the tracks' threads to the reader, and used
// chunks handed back to be filled again. The reader sleeps until a few chunks
// are ready, so that the threads wake each other seldom.
class ChunkQueue {
 public:
  explicit ChunkQueue(int producers = 1) : open_(producers) {}

  // Blocks while full; false once the reader has stopped listening, or has
  // stopped listening to this producer.
  bool push(Chunk c) {
    std::unique_lock lock(m_);
    int bit = 1 << c.from;
    changed_.wait(lock, [&] { return stopped_ || (dropped_ & bit) || q_.size() < queueChunks; });
    if (stopped_ || (dropped_ & bit)) return false;
    q_.push_back(std::move(c));
    if (q_.size() >= wakeAt) changed_.notify_all();
    return true;
  }
  // A producer has no more chunks; err says why when it is not the end of its
  // data, and ends the reading.
  void close(int from, std::optional<Error> err) {
    std::lock_guard lock(m_);
    int bit = 1 << from;
    if (closed_ & bit) return;
    closed_ |= bit;
    open_--;
    if (err && !err_) err_ = std::move(err);
    changed_.notify_all();
  }
  // Takes back what a producer handed in and not yet taken, and refuses more.
  void drop(int from) {
    std::lock_guard lock(m_);
    int bit = 1 << from;
    dropped_ |= bit;
    std::erase_if(q_, [&](const Chunk& c) { return c.from == from; });
    if (!(closed_ & bit)) {
      closed_ |= bit;
      open_--;
    }
    changed_.notify_all();
  }
  // The next chunk, or none once every producer is done and all is taken.
  std::optional<Chunk> pop() {
    std::unique_lock lock(m_);
    if (q_.empty()) changed_.wait(lock, [&] { return ended() || q_.size() >= wakeAt; });
    if (q_.empty()) return std::nullopt;
    Chunk c = std::move(q_.front());
    q_.pop_front();
    if (q_.size() + wakeAt <= queueChunks) changed_.notify_all();
    return c;
  }
  void recycle(Chunk c) {
    std::lock_guard lock(m_);
    if (spare_.size() < queueChunks + 2) spare_.push_back(std::move(c));
  }
  // An empty chunk, from those handed back when there is one.
  Chunk fresh() {
    std::lock_guard lock(m_);
    if (spare_.empty()) return {};
    Chunk c = std::move(spare_.back());
    spare_.pop_back();
    c.v.clear();
    return c;
  }
  void stop() {
    std::lock_guard lock(m_);
    stopped_ = true;
    changed_.notify_all();
  }
  std::optional<Error> error() {
    std::lock_guard lock(m_);
    return err_;
  }

 private:
  bool ended() const { return open_ <= 0 || err_; }

  static constexpr size_t wakeAt = 8;
  std::mutex m_;
  std::condition_variable changed_;
  std::deque<Chunk> q_;
  std::vector<Chunk> spare_;
  int open_;
  int closed_ = 0, dropped_ = 0;
  bool stopped_ = false;
  std::optional<Error> err_;
};

using Mark = ff::Sound::Mark;

// Where the two halves of a track meet; shared by their threads. Every wait
// ends when the other side leaves or the reading stops.
class Join {
 public:
  enum class Verdict { pending, joined, refused };

  // rate: the output rate.
  explicit Join(int rate) : rate_(rate) {}

  // The first half: its first frame has come, with this delay found.
  void started(double shift) {
    std::lock_guard lock(m_);
    shift_ = shift;
    aStarted_ = true;
    cv_.notify_all();
  }
  // The second half: the first half's delay, or none when it will not come.
  std::optional<double> shift() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return aStarted_ || aGone_ || stopped_; });
    if (!aStarted_ || stopped_) return std::nullopt;
    return shift_;
  }
  // The second half: where its sound stands from; tb: the track's time base.
  void from(int64_t at, AVRational tb) {
    std::lock_guard lock(m_);
    at_ = at;
    tb_ = tb;
    cv_.notify_all();
  }
  // The first half: J, or none when the second half will not give one.
  std::optional<int64_t> at() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return at_ >= 0 || bGone_ || stopped_; });
    if (at_ < 0 || stopped_) return std::nullopt;
    return at_;
  }
  // The second half: its state at its first frame from J on, and its sound
  // from J.
  void offer(const Mark& mark, std::vector<float> sound) {
    std::lock_guard lock(m_);
    mark_ = mark;
    sound_ = std::move(sound);
    offered_ = true;
    cv_.notify_all();
  }
  // The first half: whether its own state and sound (from J, at least as long
  // as what the second half offered; more is asked for by returning none)
  // agree with the second half's, which it waits for. The verdict is final.
  std::optional<bool> check(const Mark& mark, const std::vector<float>& sound) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return offered_ || bGone_ || stopped_; });
    if (offered_ && !bFailed_ && !stopped_ && sound.size() < sound_.size()) return std::nullopt;
    bool same = offered_ && !bFailed_ && !stopped_ && agree(mark, mark_) &&
                std::memcmp(sound.data(), sound_.data(), sound_.size() * sizeof(float)) == 0;
    verdict_ = same ? Verdict::joined : Verdict::refused;
    sound_ = {};
    cv_.notify_all();
    return same;
  }
  // The first half gives up on the second: its end came first.
  void refuse() {
    std::lock_guard lock(m_);
    if (verdict_ == Verdict::pending) verdict_ = Verdict::refused;
  }
  // A half leaves; end: where its sound ended, when it got there. True for
  // the second half when its sound stands, so that its failure is the
  // reading's.
  bool leave(bool first, bool ok, int64_t end) {
    std::lock_guard lock(m_);
    if (first) {
      aGone_ = true;
      aEnd_ = end;
    } else {
      bGone_ = true;
      bFailed_ = !ok;
      bEnd_ = end;
    }
    cv_.notify_all();
    return !first && verdict_ == Verdict::joined;
  }
  void stop() {
    std::lock_guard lock(m_);
    stopped_ = true;
    cv_.notify_all();
  }
  Verdict verdict() {
    std::lock_guard lock(m_);
    return verdict_;
  }
  // Where the whole sound ends, once both halves have left.
  int64_t end() {
    std::lock_guard lock(m_);
    return verdict_ == Verdict::joined ? bEnd_ : aEnd_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool aStarted_ = false, aGone_ = false, bGone_ = false, bFailed_ = false, offered_ = false;
  bool stopped_ = false;
  double shift_ = 0;
  int64_t at_ = -1, aEnd_ = -1, bEnd_ = -1;
  Mark mark_;
  std::vector<float> sound_;
  Verdict verdict_ = Verdict::pending;
  AVRational tb_{1, 1};
  int rate_;

  // Whether two marks, not necessarily of the same frame (packets may be cut
  // elsewhere after a seek), tell the same state: stamps that map to the
  // same input samples, and a resampler in the same phase with the same
  // output before it. Rounding in the resampler's delay is allowed for.
  bool agree(const Mark& a, const Mark& b) const {
    __extension__ using Big = __int128;
    auto place = [&](const Mark& m) {
      return Big(m.next) * tb_.den - Big(m.ts) * tb_.num * m.rate;
    };
    auto phase = [&](const Mark& m) {
      return Big(m.next) * rate_ - Big(m.given) * m.rate - Big(m.delay);
    };
    Big drift = phase(a) - phase(b);
    return a.rate == b.rate && place(a) == place(b) && drift >= -1 && drift <= 1;
  }
};

// How a track is read: alone from its start, or as one of two halves.
enum class Role { whole, first, second };

// Frames the second half decodes before its sound is trusted: enough for
// the decoder's state to be the one decoding from the start leaves there.
// Codecs not listed are read from the start alone: MPEG layer I/II and AC-3
// are among them, as their decoders carry a rounding residue or a dither
// generator from the first frame on, and so never agree with one started
// later; and AAC, whose noise substitution draws from a generator that runs
// from the first frame: two halves that agree where they meet part again at
// the next noise band, which may come anywhere (joined encodes).
int trustAfter(const AVCodecParameters* p) {
  switch (p->codec_id) {
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_WAVPACK:
    case AV_CODEC_ID_TTA:
      return 0;
    case AV_CODEC_ID_VORBIS:
      return 2;  // the overlap of the block before
    case AV_CODEC_ID_MP3:
      return 12;  // the bit reservoir reaches back up to 511 bytes
    default:
      if (p->codec_id >= AV_CODEC_ID_PCM_S16LE && p->codec_id < AV_CODEC_ID_ADPCM_IMA_QT) return 0;
      return -1;
  }
}

// Containers whose time stamps after a seek are those of reading from the
// start; in others the second half reads from the start without decoding.
bool seeksExactly(const AVInputFormat* f) {
  for (std::string_view n : {"mov,mp4,m4a,3gp,3g2,mj2", "wav", "w64", "flac", "ogg", "aiff", "caf"})
    if (n == f->name) return true;
  return false;
}

// A digest of a frame's samples.
uint64_t digest(const AVFrame* fr) {
  auto fmt = AVSampleFormat(fr->format);
  int ch = fr->ch_layout.nb_channels;
  bool planar = av_sample_fmt_is_planar(fmt);
  size_t plane = size_t(std::max(0, fr->nb_samples)) *
                 size_t(std::max(0, av_get_bytes_per_sample(fmt))) * size_t(planar ? 1 : ch);
  uint64_t h = 1469598103934665603u ^ uint64_t(fr->nb_samples);
  for (int i = 0; i < (planar ? ch : 1); i++)
    for (size_t k = 0; k < plane; k++) h = (h ^ fr->extended_data[i][k]) * 1099511628211u;
  return h;
}

// Whether the codec's state settles in this file: a second decoder, started
// a lead-in after the second half's own, must give the same frames once it
// has had its lead-in. Where it does not (a noise generator, a rounding
// residue carried along), the halves would never join, and the second half
// gives up before the first has done any work for it.
struct Settle {
  enum class State { testing, settled, unsettled };
  State state = State::testing;
  ff::Codec dec;
  ff::Frame frame;
  int64_t fed = 0, refused = 0, same = 0;
  std::map<int64_t, uint64_t> first;  // the second half's own frames, by stamp
};

// Frames of the late decoder compared before the state counts as settled.
constexpr int settleFrames = 4;

// The part a source plays.
struct Half {
  Role role = Role::whole;
  Join* join = nullptr;
  double middle = 0;  // seconds on the timeline
  int trust = 0;      // trustAfter of the track
};

// One track from the file to stereo float chunks. Everything it owns is made
// and used on its own thread, so that no memory it writes sits beside what
// another thread writes. Each track reads the file for itself: handing
// packets between threads costs more than reading the file again.
class Source {
 public:
  Source(std::shared_ptr<Input> input, int index, double start, double end, int rate,
         ChunkQueue& chunks, int id, Half half = {})
      : input_(std::move(input)),
        index_(index),
        start_(start),
        end_(end),
        rate_(rate),
        chunks_(chunks),
        id_(id),
        half_(half) {}
  ~Source() {
    if (thread_.joinable()) thread_.join();
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Starts the thread; the returned future tells whether the track opened.
  std::future<std::optional<Error>> start() {
    auto opened = opened_.get_future();
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "tessivo-audio");
      if (half_.role == Role::second)
        second();
      else
        run();
    });
    return opened;
  }

 private:
  // What the thread owns; it lives and dies on that thread.
  struct State {
    ff::Format fmt;
    ff::Packet pkt;
    std::unique_ptr<ff::Sound> sound;
    Chunk fifo;  // fifo.at: the frame its first value belongs to
    std::optional<Error> failure;
    bool done = false;  // the reader stopped listening, a failure, or the halves joined
    bool atEnd = false;  // the file was read to its end
    // Two halves: J once known, and the state and sound from J on.
    int64_t join = -1;
    bool alone = false;  // the first half reads on by itself
    bool offered = false;
    int frames = 0;
    std::optional<Mark> mark;
    std::vector<float> check;
    std::unique_ptr<Settle> settle;
  };

  void run();
  void second();
  bool open(State& s, Error& err);
  bool read(State& s);
  bool take(State& s, const uint8_t* const* planes, int n);
  void first(State& s, const float* f, int64_t pos, int n);
  void seen(State& s, const Mark& m);
  void keep(State& s, const float* f, size_t values);
  void goAlone(State& s);
  void settle(State& s, const AVPacket* pkt);
  void emit(State& s, bool all);

  std::shared_ptr<Input> input_;
  int index_;
  double start_;
  double end_;  // the asset's duration, which may be unknown
  int rate_;
  ChunkQueue& chunks_;
  int id_;
  Half half_;
  std::promise<std::optional<Error>> opened_;
  std::thread thread_;
};

bool Source::open(State& s, Error& err) {
  s.fmt = ff::reopen(*input_, {index_}, err);
  if (!s.fmt) return false;
  s.sound = std::make_unique<ff::Sound>(
      ff::SoundForm{rate_, 2, AV_SAMPLE_FMT_FLT}, start_, end_, true,
      [this, &s](const uint8_t* const* p, int n) { return take(s, p, n); });
  if (!s.sound->open(*input_, s.fmt->streams[index_], err)) return false;
  if (half_.role != Role::whole) s.sound->watch([this, &s](const Mark& m) { seen(s, m); });
  s.pkt.reset(av_packet_alloc());
  if (!s.pkt) {
    err = ff::error("mémoire insuffisante", AVERROR(ENOMEM));
    return false;
  }
  return true;
}

// Reads and decodes to the end of the file, then drains the decoder and the
// resampler; false on a failure.
bool Source::read(State& s) {
  Error err;
  while (!s.done) {
    int rc = av_read_frame(s.fmt.get(), s.pkt.get());
    if (rc < 0) {
      if (!ff::endOfFile(s.fmt.get(), rc, err)) {
        s.failure = err;
        return false;
      }
      s.atEnd = true;
      s.sound->feed(nullptr);
      if (!s.done) emit(s, true);
      break;
    }
    if (s.pkt->stream_index == index_) {
      s.sound->feed(s.pkt.get());
      if (s.settle && s.settle->state == Settle::State::testing) settle(s, s.pkt.get());
    }
    av_packet_unref(s.pkt.get());
    if (s.sound->failure()) break;
  }
  if (!s.failure) s.failure = s.sound->failure();
  return !s.failure;
}

// The late decoder gets the packets from the lead-in's length on; its frames
// past its own lead-in are compared with the second half's of the same stamp.
void Source::settle(State& s, const AVPacket* pkt) {
  Settle& t = *s.settle;
  if (t.fed++ < half_.trust) return;
  if (!t.dec) {
    Error err;
    t.dec = ff::openDecoder(*input_, index_, s.fmt->streams[index_]->time_base, err, 1);
    t.frame.reset(av_frame_alloc());
    if (!t.dec || !t.frame) {
      t.state = Settle::State::unsettled;
      return;
    }
  }
  bool trusted = t.fed - half_.trust > half_.trust;
  ff::decode(t.dec.get(), pkt, t.frame.get(), t.refused, [&](const AVFrame* fr) {
    auto own = t.first.find(fr->best_effort_timestamp);
    if (!trusted || own == t.first.end()) return true;
    if (own->second != digest(fr)) {
      t.state = Settle::State::unsettled;
      return false;
    }
    if (++t.same >= settleFrames) t.state = Settle::State::settled;
    return t.state == Settle::State::testing;
  });
  // Frames that cannot be matched by their stamps tell nothing either.
  if (t.state == Settle::State::testing && t.fed > 3 * half_.trust + 32)
    t.state = Settle::State::unsettled;
  if (t.state == Settle::State::unsettled) s.done = true;
  if (t.state != Settle::State::testing) {
    t.dec.reset();
    t.first.clear();
  }
}

void Source::run() {
  State s;
  Error err;
  if (!open(s, err)) {
    opened_.set_value(err);
    if (half_.join) half_.join->leave(true, false, -1);
    chunks_.close(id_, std::nullopt);
    return;
  }
  opened_.set_value(std::nullopt);
  read(s);
  if (half_.role == Role::first) {
    // The end came before the halves could be compared: this half has all.
    if (!s.alone && !s.done) {
      half_.join->refuse();
      goAlone(s);
      // The sound short of a whole chunk goes out only from the end of the
      // file, as reading alone gives it: not after a read error.
      if (s.atEnd) emit(s, true);
    }
    half_.join->leave(true, !s.failure, s.sound->given());
  }
  chunks_.close(id_, s.failure);
}

// The second half: opened like the first, then decoded from a little before
// the middle, its sound kept from J on.
void Source::second() {
  State s;
  Error err;
  Join& join = *half_.join;
  bool opened = open(s, err);
  opened_.set_value(std::nullopt);  // its failures are never the reading's
  auto shift = opened ? join.shift() : std::nullopt;
  if (!shift) {
    join.leave(false, false, -1);
    chunks_.close(id_, std::nullopt);
    return;
  }
  s.sound->resume(*shift);
  if (half_.trust > 0) {
    s.settle = std::make_unique<Settle>();
    s.sound->tap([&s](const AVFrame* fr) {
      Settle& t = *s.settle;
      if (t.state != Settle::State::testing) return;
      t.first[fr->best_effort_timestamp] = digest(fr);
      if (t.first.size() > 64) t.first.erase(t.first.begin());
    });
  }
  const AVStream* st = s.fmt->streams[index_];
  double from = half_.middle - leadSeconds;
  int64_t ts = int64_t((from + start_) / av_q2d(st->time_base));
  bool sought = seeksExactly(s.fmt->iformat) &&
                avformat_seek_file(s.fmt.get(), index_, INT64_MIN, ts, ts, 0) >= 0;
  bool ok = true;
  if (!sought) {
    // Read from the start without decoding up to where the decoding begins.
    while (ok) {
      int rc = av_read_frame(s.fmt.get(), s.pkt.get());
      if (rc < 0) {
        ok = false;
        break;
      }
      bool mine = s.pkt->stream_index == index_;
      int64_t at = s.pkt->pts != ff::none ? s.pkt->pts : s.pkt->dts;
      if (mine && ff::sane(at) && at >= ts) {
        s.sound->feed(s.pkt.get());
        av_packet_unref(s.pkt.get());
        break;
      }
      av_packet_unref(s.pkt.get());
    }
  }
  ok = ok && read(s);
  bool stands = join.leave(false, ok && s.offered, s.sound->given());
  chunks_.close(id_, stands ? s.failure : std::nullopt);
}

// Each frame's state as it comes in: the second half picks J a little past
// its trusted start, on a chunk's boundary; both halves keep their state at
// their first frame from J on.
void Source::seen(State& s, const Mark& m) {
  if (half_.role == Role::first) {
    if (s.frames++ == 0) half_.join->started(s.sound->shift());
  } else if (s.join < 0 && s.frames++ >= half_.trust &&
             (!s.settle || s.settle->state == Settle::State::settled)) {
    s.join =
        (m.given + 256 + int64_t(blockFrames) - 1) / int64_t(blockFrames) * int64_t(blockFrames);
    s.fifo.at = s.join;
    half_.join->from(s.join, s.fmt->streams[index_]->time_base);
  }
  if (s.join >= 0 && !s.mark && m.given >= s.join) s.mark = m;
}

bool Source::take(State& s, const uint8_t* const* planes, int n) {
  const auto* f = reinterpret_cast<const float*>(planes[0]);
  int64_t pos = s.sound->given() - n;
  switch (half_.role) {
    case Role::whole:
      keep(s, f, size_t(n) * 2);
      break;
    case Role::first:
      first(s, f, pos, n);
      break;
    case Role::second: {
      if (s.join < 0 || pos + n <= s.join) break;  // not yet trusted
      auto skip = size_t(std::max<int64_t>(0, s.join - pos)) * 2;
      f += skip;
      size_t values = size_t(n) * 2 - skip;
      if (!s.offered) {
        s.check.insert(s.check.end(), f, f + values);
        if (!s.mark && s.check.size() > checkMost * 2) {
          s.done = true;  // nothing to offer: the first half reads alone
          break;
        }
        if (s.mark && s.check.size() >= checkFrames * 2) {
          half_.join->offer(*s.mark, std::move(s.check));
          s.check = {};
          s.offered = true;
        }
      }
      keep(s, f, values);
      break;
    }
  }
  return !s.done;
}

// The first half's sound: handed on up to J; from J on kept to compare with
// the second half's, then dropped when they agree, or handed on when not.
void Source::first(State& s, const float* f, int64_t pos, int n) {
  if (!s.alone && s.join < 0) {
    // J lies after where the second half starts decoding; closer to it, wait.
    double safe = (half_.middle - leadSeconds - 1) * rate_;
    if (double(pos + n) > safe) {
      auto at = half_.join->at();
      // A J before what this half already handed on cannot be taken.
      if (!at || *at < pos) {
        half_.join->refuse();
        goAlone(s);
      } else {
        s.join = *at;
      }
    }
  }
  if (s.alone || s.join < 0) return keep(s, f, size_t(n) * 2);
  auto before = size_t(std::clamp<int64_t>(s.join - pos, 0, n)) * 2;
  keep(s, f, before);
  s.check.insert(s.check.end(), f + before, f + size_t(n) * 2);
  if (!s.mark && s.check.size() > checkMost * 2) {
    half_.join->refuse();
    return goAlone(s);
  }
  if (!s.mark || s.check.size() < checkFrames * 2) return;
  auto same = half_.join->check(*s.mark, s.check);
  if (!same) return;  // more sound is needed to compare
  if (*same) {
    emit(s, true);  // what is left before J
    s.done = true;
  } else {
    goAlone(s);
  }
}

// The second half is not taken: its chunks go back, and this half hands on
// what it kept from J and reads on to the end.
void Source::goAlone(State& s) {
  chunks_.drop(1 - id_);
  s.alone = true;
  std::vector<float> kept = std::move(s.check);
  s.check = {};
  keep(s, kept.data(), kept.size());
}

void Source::keep(State& s, const float* f, size_t values) {
  s.fifo.v.insert(s.fifo.v.end(), f, f + values);
  emit(s, false);
}

// Hands out every whole chunk that is ready; with all, the rest as well. The
// buffer itself goes out as the chunk: only what lies past it is copied.
void Source::emit(State& s, bool all) {
  const size_t whole = blockFrames * 2;
  while (!s.done && (s.fifo.v.size() >= whole || (all && !s.fifo.v.empty()))) {
    Chunk rest = chunks_.fresh();
    if (s.fifo.v.size() > whole) {
      rest.v.assign(s.fifo.v.begin() + long(whole), s.fifo.v.end());
      s.fifo.v.resize(whole);
    }
    rest.at = s.fifo.at + int64_t(s.fifo.v.size() / 2);
    std::swap(rest, s.fifo);
    rest.from = id_;
    if (!chunks_.push(std::move(rest))) s.done = true;
  }
}

class FFReader : public Reader {
 public:
  FFReader(const Asset& asset, double halves)
      : input_(asset.input), start_(asset.start), end_(seconds(asset.duration)), halves_(halves) {}
  ~FFReader() override {
    for (auto& q : queues_) q->stop();
    if (join_) join_->stop();
    sources_.clear();
  }

  bool add(const std::vector<const Track*>& tracks, double rate) override {
    if (added_ || tracks.empty() || !std::isfinite(rate)) return false;
    double whole = std::trunc(rate);
    if (whole < minRate || whole > maxRate) return false;
    for (const Track* t : tracks) {
      if (!t || t->type != Type::audio) return false;
      // A rate the file claims beyond what sound has is refused at once: it
      // would only ask for absurd amounts of work. An unknown one is checked
      // frame by frame.
      double in = t->descs.empty() || !t->descs.front().audio ? 0 : t->descs.front().audio->rate;
      if (in != 0 && !(in >= minRate && in <= maxRate)) return false;
    }
    tracks_ = tracks;
    rate_ = int(whole);
    added_ = true;
    return true;
  }

  bool start() override {
    if (!added_ || status_ != Status::unknown) return false;
    std::vector<std::future<std::optional<Error>>> opened;
    if (splits()) {
      int index = tracks_.front()->index;
      join_ = std::make_unique<Join>(rate_);
      queues_.push_back(std::make_unique<ChunkQueue>(2));
      Half half{Role::first, join_.get(), end_ / 2,
                trustAfter(input_->params[size_t(index)].get())};
      for (int id : {0, 1}) {
        sources_.push_back(std::make_unique<Source>(input_, index, start_, end_, rate_,
                                                    *queues_.front(), id, half));
        half.role = Role::second;
      }
    } else {
      for (const Track* t : tracks_) {
        queues_.push_back(std::make_unique<ChunkQueue>());
        sources_.push_back(
            std::make_unique<Source>(input_, t->index, start_, end_, rate_, *queues_.back(), 0));
      }
    }
    for (auto& s : sources_) opened.push_back(s->start());
    for (auto& o : opened) {
      auto err = o.get();
      if (err && !error_) error_ = err;
    }
    if (error_) {
      for (auto& q : queues_) q->stop();
      if (join_) join_->stop();
      sources_.clear();
      status_ = Status::failed;
      return false;
    }
    status_ = Status::reading;
    return true;
  }

  bool next(Sample& s) override { return join_ ? nextOfHalves(s) : nextInOrder(s); }

  Outcome outcome() const override { return {status_, length(), error_}; }

  Split split() const {
    if (!join_) return Split::none;
    return join_->verdict() == Join::Verdict::joined ? Split::joined : Split::refused;
  }

 private:
  // Values in the sound. Read in halves: once complete, to where the half
  // that stands ended; on a failure, what the halves that stand handed out,
  // which is what reading alone gives before the same failure (a refused
  // second half's blocks past it do not count).
  int64_t length() const {
    if (!join_) return pos_ * 2;
    if (status_ == Status::completed) return join_->end() * 2;
    bool joined = join_->verdict() == Join::Verdict::joined;
    return (given_[0] + (joined ? given_[1] : 0)) * 2;
  }

  // One track long enough to be worth two halves, of a codec whose state
  // settles, with a second core to run on.
  bool splits() const {
    if (tracks_.size() != 1 || !std::isfinite(end_) || end_ < halves_ ||
        std::thread::hardware_concurrency() < 2)
      return false;
    auto index = size_t(tracks_.front()->index);
    const AVCodecParameters* p = input_->params[index].get();
    // Time stamps in whole samples, so that a frame's stamp is its place.
    AVRational tb = index < input_->timeBases.size() ? input_->timeBases[index] : AVRational{0, 1};
    return trustAfter(p) >= 0 && p->sample_rate > 0 && tb.den % p->sample_rate == 0 &&
           !input_->joined;
  }

  bool nextInOrder(Sample& s) {
    if (status_ != Status::reading) return false;
    // Chunks of the last block go back to be filled again.
    for (size_t i = 0; i < held_.size(); i++) queues_[i]->recycle(std::move(held_[i]));
    held_.clear();
    // Every track gives its chunk of this position, or has ended.
    size_t frames = 0, longest = 0;
    for (auto& q : queues_) {
      auto c = q->pop();
      if (!c) {
        if (auto err = q->error()) return fail(*err);
        c.emplace();
      }
      if (c->v.size() / 2 > frames) {
        frames = c->v.size() / 2;
        longest = held_.size();
      }
      held_.push_back(std::move(*c));
    }
    if (frames == 0) {
      status_ = Status::completed;
      return false;
    }
    // Tracks are summed at unity gain into the longest chunk; going past full
    // scale is the caller's to clamp.
    std::vector<float>& sum = held_[longest].v;
    for (size_t i = 0; i < held_.size(); i++) {
      if (i == longest) continue;
      const std::vector<float>& c = held_[i].v;
      for (size_t k = 0; k < c.size(); k++) sum[k] += c[k];
    }
    s.hasBlock = true;
    s.block = std::as_bytes(std::span<const float>(sum));
    s.pts = Time{pos_, rate_, Time::valid};
    s.at = pos_ * 2;
    pos_ += int64_t(frames);
    return true;
  }

  bool nextOfHalves(Sample& s) {
    if (status_ != Status::reading) return false;
    ChunkQueue& q = *queues_.front();
    for (auto& c : held_) q.recycle(std::move(c));
    held_.clear();
    auto c = q.pop();
    if (!c) {
      if (auto err = q.error()) return fail(*err);
      status_ = Status::completed;
      return false;
    }
    // Progress counts the second half's sound only while it may stand.
    int64_t done = given_[0];
    if (join_->verdict() != Join::Verdict::refused) done += given_[1];
    given_[c->from] += int64_t(c->v.size() / 2);
    held_.push_back(std::move(*c));
    s.hasBlock = true;
    s.block = std::as_bytes(std::span<const float>(held_.back().v));
    s.pts = Time{done, rate_, Time::valid};
    s.at = held_.back().at * 2;
    return true;
  }

  bool fail(Error err) {
    error_ = std::move(err);
    status_ = Status::failed;
    return false;
  }

  std::shared_ptr<Input> input_;
  double start_, end_;
  double halves_;
  std::vector<const Track*> tracks_;
  int rate_ = 0;
  bool added_ = false;
  Status status_ = Status::unknown;
  std::optional<Error> error_;
  // Declared before the sources, which use them until they are joined.
  std::vector<std::unique_ptr<ChunkQueue>> queues_;
  std::unique_ptr<Join> join_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::vector<Chunk> held_;
  int64_t pos_ = 0;
  int64_t given_[2] = {};
};

}  // namespace

Split splitForTesting(const Reader& reader) {
  auto* r = dynamic_cast<const FFReader*>(&reader);
  return r ? r->split() : Split::none;
}

std::unique_ptr<Reader> reader(const Asset& asset, Error& err, double halves) {
  if (asset.tracks.empty() || !asset.input) {
    err = {"format de fichier non reconnu"};
    return nullptr;
  }
  return std::make_unique<FFReader>(asset, halves);
}

}  // namespace media
