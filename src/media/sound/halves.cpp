// The two halves of a long track. Each half has an opening of the file, a
// decoder and a thread of its own: the second starts a little before the
// middle and its sound stands from a position it chooses (J), which the first
// half checks when it gets there. The two must agree on the track's state at
// the same frame and give the same sound for a stretch past J; then the first
// stops and the second's sound stands. Otherwise the second half's chunks are
// taken back and the first goes on to the end alone, as reading alone would.
#include "media/sound/halves.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "media/chains.h"
#include "media/sound/chunks.h"
#include "media/sound/sound.h"

namespace media {

namespace {

// Chunks each half may have ready: about 2.7 s at 48 kHz.
constexpr size_t queueChunks = 32;

// How much sound past J the two halves must give alike, in frames, and how
// much is kept at most while waiting for a frame to start past J (one frame
// of a file at 1 Hz can make minutes of output).
constexpr size_t checkFrames = 16384;
constexpr size_t checkMost = 4 * checkFrames;
// The second half starts decoding this long before the middle.
constexpr double leadSeconds = 1;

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
    cv_.wait(lock, [&] { return at_ >= 0 || bGone_ || stopped_ || damaged_; });
    if (at_ < 0 || stopped_ || damaged_) return std::nullopt;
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
    cv_.wait(lock, [&] { return offered_ || bGone_ || stopped_ || damaged_; });
    bool usable = offered_ && !bFailed_ && !stopped_ && !damaged_;
    if (usable && sound.size() < sound_.size()) return std::nullopt;
    bool same = usable && agree(mark, mark_) &&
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
  // The second half has met damage, which a demuxer or a parser may cut
  // otherwise after a seek than from the start: its sound cannot stand,
  // even once joined.
  void damaged() {
    std::lock_guard lock(m_);
    damaged_ = true;
    verdict_ = Verdict::refused;
    cv_.notify_all();
  }
  // The second half gives up: its decoder's state does not settle.
  void unsettled() {
    std::lock_guard lock(m_);
    unsettled_ = true;
  }
  bool gaveUp() {
    std::lock_guard lock(m_);
    return unsettled_;
  }
  // The first half, its sound held once joined: whether it must read on
  // alone from where it stands, as the second half met damage before its
  // end.
  bool park() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return bGone_ || stopped_ || damaged_; });
    return damaged_ && !stopped_;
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
  bool damaged_ = false, unsettled_ = false;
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
    // The longest frame so far is how far stamps may stray: the halves go on
    // alike only if they allow the same.
    return a.rate == b.rate && a.longest == b.longest && place(a) == place(b) && drift >= -1 &&
           drift <= 1;
  }
};

// The half a source reads.
enum class Role { first, second };

// Frames the second half decodes before its sound is trusted: enough for
// the decoder's state to be the one decoding from the start leaves there.
// Codecs not listed are read from the start alone: MPEG layer I/II and AC-3
// are among them, as their decoders carry a rounding residue or a dither
// generator from the first frame on, and so never agree with one started
// later; and AAC, whose noise substitution draws from a generator that runs
// from the first frame: two halves that agree where they meet part again at
// the next noise band, which may come anywhere (joined encodes).
std::map<AVCodecID, int> trustForTesting;

int trustAfter(const AVCodecParameters* p) {
  if (auto t = trustForTesting.find(p->codec_id); t != trustForTesting.end()) return t->second;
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

// Containers whose packets and time stamps after a seek are those of reading
// from the start; in others the second half reads from the start without
// decoding. Raw FLAC is one as long as it is whole: its parser cuts damaged
// stretches into other packets when it starts elsewhere, so there the
// second half watches for damage (Damage).
bool seeksExactly(const AVInputFormat* f) {
  for (std::string_view n : {"mov,mp4,m4a,3gp,3g2,mj2", "wav", "w64", "ogg", "aiff", "caf", "flac"})
    if (n == f->name) return true;
  return false;
}

// Signs of damage in a raw FLAC stream, as its parser gives it: a packet
// that does not follow the one before in the file (bytes skipped to find a
// frame again), or whose header is not the next frame's (frames merged or
// lost), a packet the decoder refuses (a frame with garbage after it). A
// whole file shows none, and is read alike from anywhere: its packets are
// cut where its frame headers are, whatever came before. The first packet
// after the seek is where the seek put the reading, and may hold a part of
// a frame.
class Damage {
 public:
  static bool watched(const AVFormatContext* f, const AVStream* st) {
    return std::string_view(f->iformat->name) == "flac" &&
           st->codecpar->codec_id == AV_CODEC_ID_FLAC;
  }
  // Each packet before it is decoded; refused: the decoder's count so far.
  bool seen(const AVPacket* pkt, int64_t refused) {
    bool first = packets_++ == 0;
    bool skipped = next_ >= 0 && pkt->pos >= 0 && pkt->pos != next_;
    next_ = pkt->pos >= 0 ? pkt->pos + pkt->size : -1;
    auto h = ff::flacHeader(pkt->data, size_t(std::max(0, pkt->size)));
    bool unlike =
        !h || (last_ && (h->variable != last_->variable ||
                         h->number != last_->number + (h->variable ? last_->samples : 1)));
    last_ = h;
    if (first) return false;
    if (packets_ == 2) refusedBefore_ = refused;
    return skipped || unlike || refusedSince(refused);
  }
  // Whether the decoder refused a packet since the first.
  bool refusedSince(int64_t refused) const { return packets_ >= 2 && refused > refusedBefore_; }

 private:
  int64_t packets_ = 0, next_ = -1, refusedBefore_ = 0;
  std::optional<ff::FlacHeader> last_;
};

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

// Whether the codec's state settles in this file: a decoder started a
// lead-in after the second half's start must give the frames one started
// there gives, once it has had its lead-in. Where it does not (a noise
// generator, a rounding residue carried along), the halves would never
// join, and the second half gives up before the first has done any work for
// it.
class Settle {
 public:
  enum class State { testing, settled, unsettled };

  Settle(const Input& in, int index, AVRational tb, int trust)
      : in_(in), index_(index), tb_(tb), trust_(trust) {}

  // Each packet of the track, from the second half's first on.
  State feed(const AVPacket* pkt);
  State state() const { return state_; }

 private:
  bool open(ff::Codec& dec);

  const Input& in_;
  int index_;
  AVRational tb_;
  int trust_;
  State state_ = State::testing;
  ff::Codec early_, late_;
  ff::Frame frame_;
  int64_t fed_ = 0, refused_ = 0, same_ = 0;
  std::map<int64_t, uint64_t> first_;  // the early decoder's frames, by stamp
};

// Frames of the late decoder compared before the state counts as settled.
constexpr int settleFrames = 4;

bool Settle::open(ff::Codec& dec) {
  Error err;
  dec = ff::openDecoder(in_, index_, tb_, err, 1);
  if (!frame_) frame_.reset(av_frame_alloc());
  return dec && frame_;
}

// The late decoder gets the packets from the lead-in's length on; its frames
// past its own lead-in are compared with the early one's of the same stamp.
Settle::State Settle::feed(const AVPacket* pkt) {
  if (state_ != State::testing) return state_;
  if (!early_ && !open(early_)) return state_ = State::unsettled;
  ff::decode(early_.get(), pkt, frame_.get(), refused_, [&](const AVFrame* fr) {
    first_[fr->best_effort_timestamp] = digest(fr);
    if (first_.size() > 64) first_.erase(first_.begin());
    return true;
  });
  if (fed_++ < trust_) return state_;
  if (!late_ && !open(late_)) return state_ = State::unsettled;
  bool trusted = fed_ - trust_ > trust_;
  ff::decode(late_.get(), pkt, frame_.get(), refused_, [&](const AVFrame* fr) {
    auto own = first_.find(fr->best_effort_timestamp);
    if (!trusted || own == first_.end()) return true;
    if (own->second != digest(fr)) {
      state_ = State::unsettled;
      return false;
    }
    if (++same_ >= settleFrames) state_ = State::settled;
    return state_ == State::testing;
  });
  // Frames that cannot be matched by their stamps tell nothing either.
  if (state_ == State::testing && fed_ > 3 * trust_ + 32) state_ = State::unsettled;
  if (state_ != State::testing) {
    early_.reset();
    late_.reset();
    first_.clear();
  }
  return state_;
}

// The part a source plays.
struct Half {
  Role role = Role::first;
  Join* join = nullptr;
  double middle = 0;  // seconds on the timeline
  int trust = 0;      // trustAfter of the track
};

// One half, from the file to stereo float chunks. Everything it owns is
// made and used on its own thread, so that no memory it writes sits beside
// what the other half writes.
class Source {
 public:
  Source(std::shared_ptr<Input> input, int index, double start, double end, int rate,
         ChunkQueue& chunks, size_t id, Half half)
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
      if (half_.role == Role::first)
        first();
      else
        second();
    });
    return opened;
  }

 private:
  // What the thread owns; it lives and dies on that thread.
  struct State {
    explicit State(Pool& pool) : cut(blockFrames, pool) {}
    ff::Format fmt;
    ff::Packet pkt;
    std::unique_ptr<ff::Sound> sound;
    Cutter cut;
    std::optional<Error> failure;
    bool done = false;   // the reader stopped listening, a failure, or the halves joined
    bool atEnd = false;  // the file was read to its end
    // Two halves: J once known, and the sound from J on.
    int64_t join = -1;
    bool started = false;  // the first half said where its sound starts
    bool alone = false;    // the first half reads on by itself
    bool joined = false;   // the first half's sound is held: the second's stands
    bool offered = false;
    std::vector<float> check;
    std::unique_ptr<Settle> settle;
    std::optional<Damage> damage;  // watched by the second half
  };

  void first();
  void second();
  bool open(State& s, Error& err);
  bool read(State& s);
  void feed(State& s, const AVPacket* pkt);
  void look(State& s, int64_t pos);
  void go(State& s, ff::Sound::Flow flow);
  ff::Sound::Take take(State& s, const uint8_t* const* planes, int n);
  void compare(State& s, const float* f, int64_t pos, int n);
  void keep(State& s, const float* f, size_t values);
  void goAlone(State& s);
  void emit(State& s, bool all);

  std::shared_ptr<Input> input_;
  int index_;
  double start_;
  double end_;  // the asset's duration, which may be unknown
  int rate_;
  ChunkQueue& chunks_;
  size_t id_;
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
  s.pkt.reset(av_packet_alloc());
  if (!s.pkt) {
    err = ff::error("mémoire insuffisante", AVERROR(ENOMEM));
    return false;
  }
  return true;
}

// One packet of the track, then where the reading stands.
void Source::feed(State& s, const AVPacket* pkt) {
  if (s.damage && pkt && s.damage->seen(pkt, s.sound->refused())) {
    half_.join->damaged();
    s.done = true;
    return;
  }
  go(s, s.sound->feed(pkt));
  if (s.damage && pkt && s.damage->refusedSince(s.sound->refused())) {
    half_.join->damaged();
    s.done = true;
  }
  // A decoder whose state does not settle gives up before the first half
  // has done any work for it.
  if (s.settle && pkt && s.settle->feed(pkt) == Settle::State::unsettled) {
    half_.join->unsettled();
    s.done = true;
    return;
  }
  look(s, s.sound->given());
}

// The first half's sound is held once joined: it waits for the second half,
// and reads on alone, from where it stands, if that one met damage.
void Source::go(State& s, ff::Sound::Flow flow) {
  while (flow == ff::Sound::Flow::held) {
    if (!half_.join->park()) {
      s.done = true;
      return;
    }
    s.joined = false;
    goAlone(s);
    flow = s.sound->resume();
  }
}

// Where the reading stands as sound comes out at pos, or a packet has gone
// in: the first half tells where its sound starts once its first frame is
// placed; the second picks J a little past its trusted start, on a chunk's
// boundary, and both keep their state at their first frame from J on.
void Source::look(State& s, int64_t pos) {
  if (half_.role == Role::first) {
    if (!s.started && s.sound->started()) {
      s.started = true;
      half_.join->started(s.sound->shift());
    }
  } else if (s.join < 0 && s.sound->placed() > half_.trust &&
             (!s.settle || s.settle->state() == Settle::State::settled)) {
    int64_t whole = int64_t(blockFrames);
    s.join = (pos + 256 + whole - 1) / whole * whole;
    s.cut.from(s.join);
    s.sound->watch(s.join);
    half_.join->from(s.join, s.fmt->streams[index_]->time_base);
  }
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
      go(s, s.sound->feed(nullptr));
      if (!s.done) emit(s, true);
      break;
    }
    if (s.pkt->stream_index == index_) feed(s, s.pkt.get());
    av_packet_unref(s.pkt.get());
    if (s.sound->failure()) break;
  }
  if (!s.failure) s.failure = s.sound->failure();
  return !s.failure;
}

// The first half: reads from the start, as reading alone does, until the
// second half's sound stands.
void Source::first() {
  State s(chunks_.pool());
  Error err;
  if (!open(s, err)) {
    opened_.set_value(err);
    half_.join->leave(true, false, -1);
    chunks_.close(id_);
    return;
  }
  opened_.set_value(std::nullopt);
  read(s);
  // The end came before the halves could be compared: this half has all.
  if (!s.alone && !s.done) {
    half_.join->refuse();
    goAlone(s);
    // The sound short of a whole chunk goes out only from the end of the
    // file, as reading alone gives it: not after a read error.
    if (s.atEnd) emit(s, true);
  }
  half_.join->leave(true, !s.failure, s.sound->given());
  chunks_.close(id_, s.failure);
}

// The second half: opened like the first, then decoded from a little before
// the middle, its sound kept from J on.
void Source::second() {
  State s(chunks_.pool());
  Error err;
  Join& join = *half_.join;
  bool opened = open(s, err);
  opened_.set_value(std::nullopt);  // its failures are never the reading's
  auto shift = opened ? join.shift() : std::nullopt;
  if (!shift) {
    join.leave(false, false, -1);
    chunks_.close(id_);
    return;
  }
  s.sound->inside(*shift);
  const AVStream* st = s.fmt->streams[index_];
  if (Damage::watched(s.fmt.get(), st)) s.damage.emplace();
  if (half_.trust > 0)
    s.settle = std::make_unique<Settle>(*input_, index_, st->time_base, half_.trust);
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
        feed(s, s.pkt.get());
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

ff::Sound::Take Source::take(State& s, const uint8_t* const* planes, int n) {
  const auto* f = reinterpret_cast<const float*>(planes[0]);
  int64_t pos = s.sound->given() - n;
  look(s, pos);
  switch (half_.role) {
    case Role::first:
      compare(s, f, pos, n);
      break;
    case Role::second: {
      if (s.join < 0 || pos + n <= s.join) break;  // not yet trusted
      auto skip = size_t(std::max<int64_t>(0, s.join - pos)) * 2;
      f += skip;
      size_t values = size_t(n) * 2 - skip;
      const auto& mark = s.sound->mark();
      if (!s.offered) {
        s.check.insert(s.check.end(), f, f + values);
        if (!mark && s.check.size() > checkMost * 2) {
          s.done = true;  // nothing to offer: the first half reads alone
          break;
        }
        if (mark && s.check.size() >= checkFrames * 2) {
          half_.join->offer(*mark, std::move(s.check));
          s.check = {};
          s.offered = true;
        }
      }
      keep(s, f, values);
      break;
    }
  }
  if (s.done) return ff::Sound::Take::stop;
  return s.joined ? ff::Sound::Take::hold : ff::Sound::Take::more;
}

// The first half's sound: handed on up to J; from J on kept to compare with
// the second half's, then dropped when they agree, or handed on when not.
void Source::compare(State& s, const float* f, int64_t pos, int n) {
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
        s.sound->watch(s.join);
      }
    }
  }
  if (s.alone || s.join < 0) return keep(s, f, size_t(n) * 2);
  auto before = size_t(std::clamp<int64_t>(s.join - pos, 0, n)) * 2;
  keep(s, f, before);
  s.check.insert(s.check.end(), f + before, f + size_t(n) * 2);
  const auto& mark = s.sound->mark();
  if (!mark && s.check.size() > checkMost * 2) {
    half_.join->refuse();
    return goAlone(s);
  }
  if (!mark || s.check.size() < checkFrames * 2) return;
  auto same = half_.join->check(*mark, s.check);
  if (!same) return;  // more sound is needed to compare
  if (*same) {
    emit(s, true);  // what is left before J
    s.joined = true;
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
  s.cut.put(f, values);
  emit(s, false);
}

// Hands out every whole chunk that is ready; with all, the rest as well.
void Source::emit(State& s, bool all) {
  if (s.done) return;
  if (all) s.cut.flush();
  if (s.cut.made().empty()) return;
  if (!chunks_.put(id_, s.cut.made(), true)) s.done = true;
  s.cut.handed();
}

}  // namespace

struct Halves::State {
  State(std::shared_ptr<Input> input, int i, double from, double to, int r)
      : in(std::move(input)), index(i), start(from), end(to), rate(r), join(r) {}

  std::shared_ptr<Input> in;
  int index;
  double start, end;
  int rate;
  // Declared before the sources, which use them until they are joined.
  ChunkQueue queue{2, queueChunks, blockFrames};
  Join join;
  std::vector<std::unique_ptr<Source>> sources;
  std::vector<Chunk> held;
  std::vector<float> quiet;  // a chunk of silence, as values
  int64_t given[2] = {};     // frames each half handed out
  bool completed = false;
  std::optional<Error> error;
};

bool Halves::fits(const Input& in, int index, double end, double least) {
  auto i = size_t(index);
  if (!std::isfinite(end) || end < least || std::thread::hardware_concurrency() < 2 || in.joined ||
      i >= in.params.size())
    return false;
  const AVCodecParameters* p = in.params[i].get();
  // Time stamps in whole samples, so that a frame's stamp is its place.
  AVRational tb = i < in.timeBases.size() ? in.timeBases[i] : AVRational{0, 1};
  return trustAfter(p) >= 0 && p->sample_rate > 0 && tb.den % p->sample_rate == 0;
}

Halves::Halves(std::shared_ptr<Input> in, int index, double start, double end, int rate)
    : s_(std::make_unique<State>(std::move(in), index, start, end, rate)) {}

Halves::~Halves() {
  s_->queue.stop();
  s_->join.stop();
  s_->sources.clear();
}

std::optional<Error> Halves::start() {
  State& s = *s_;
  Half half{Role::first, &s.join, s.end / 2, trustAfter(s.in->params[size_t(s.index)].get())};
  for (size_t id : {0, 1}) {
    s.sources.push_back(
        std::make_unique<Source>(s.in, s.index, s.start, s.end, s.rate, s.queue, id, half));
    half.role = Role::second;
  }
  std::vector<std::future<std::optional<Error>>> opened;
  for (auto& src : s.sources) opened.push_back(src->start());
  std::optional<Error> failure;
  for (auto& o : opened)
    if (auto err = o.get(); err && !failure) failure = err;
  if (failure) {
    s.queue.stop();
    s.join.stop();
    s.sources.clear();
  }
  return failure;
}

bool Halves::next(Block& b) {
  State& s = *s_;
  for (auto& c : s.held) s.queue.recycle(std::move(c));
  s.held.clear();
  size_t from = 0;
  auto c = s.queue.popAny(from);
  if (!c) {
    s.error = s.queue.failure();
    s.completed = !s.error;
    return false;
  }
  // Progress counts the second half's sound only while it may stand.
  b.done = s.given[0];
  if (s.join.verdict() != Join::Verdict::refused) b.done += s.given[1];
  s.given[from] += int64_t(c->frames());
  b.at = c->at;
  if (c->v.empty()) {
    s.quiet.assign(c->frames() * 2, 0.0f);
    b.v = s.quiet;
  } else {
    s.held.push_back(std::move(*c));
    b.v = s.held.back().v;
  }
  return true;
}

std::optional<Error> Halves::error() const { return s_->error; }

int64_t Halves::length() const {
  const State& s = *s_;
  if (s.completed) return s_->join.end();
  bool joined = s_->join.verdict() == Join::Verdict::joined;
  return s.given[0] + (joined ? s.given[1] : 0);
}

Split Halves::split() const {
  if (s_->join.gaveUp()) return Split::unsettled;
  return s_->join.verdict() == Join::Verdict::joined ? Split::joined : Split::refused;
}

void settleAfterForTesting(const std::string& codec, int packets) {
  if (const AVCodec* c = avcodec_find_decoder_by_name(codec.c_str()))
    trustForTesting[c->id] = packets;
}

}  // namespace media
