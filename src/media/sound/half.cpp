#include "media/sound/half.h"

#include <pthread.h>

#include <algorithm>

#include "media/sound/damage.h"
#include "media/sound/settle.h"

namespace media {

namespace {

// How much sound past J the two halves must give alike, in samples, and how
// much is kept at most while waiting for a frame to start past J (one frame
// of a file at 1 Hz can make minutes of output).
constexpr size_t checkSamples = 16384;
constexpr size_t checkMost = 4 * checkSamples;

}  // namespace

// What the thread owns; it lives and dies on that thread, so that no memory
// it writes sits beside what the other half writes.
struct Half::Reading {
  explicit Reading(Pool& pool) : cut(chunkSamples, pool) {}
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

Half::Half(std::shared_ptr<Input> input, int index, double start, double end, int rate,
           ChunkQueue& chunks, size_t lane, Plan plan)
    : input_(std::move(input)),
      index_(index),
      start_(start),
      end_(end),
      rate_(rate),
      chunks_(chunks),
      lane_(lane),
      plan_(plan) {}

Half::~Half() {
  if (thread_.joinable()) thread_.join();
}

std::future<std::optional<Error>> Half::start() {
  auto opened = opened_.get_future();
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "tessivo-audio");
    if (plan_.role == Role::first)
      first();
    else
      second();
  });
  return opened;
}

bool Half::open(Reading& r, Error& err) {
  r.fmt = ff::reopen(*input_, {index_}, err);
  if (!r.fmt) return false;
  r.sound =
      std::make_unique<ff::Sound>(ff::SoundForm{rate_, 2, AV_SAMPLE_FMT_FLT}, start_, end_, true);
  if (!r.sound->open(*input_, r.fmt->streams[index_], err)) return false;
  r.pkt.reset(av_packet_alloc());
  if (!r.pkt) {
    err = ff::error("mémoire insuffisante", AVERROR(ENOMEM));
    return false;
  }
  return true;
}

// One packet of the track, the sound it makes, then where the reading
// stands.
void Half::feed(Reading& r, const AVPacket* pkt) {
  if (r.damage && pkt && r.damage->seen(pkt, r.sound->refused())) {
    plan_.join->damaged();
    r.done = true;
    return;
  }
  r.sound->feed(pkt);
  drain(r);
  if (r.damage && pkt && r.damage->refusedSince(r.sound->refused())) {
    plan_.join->damaged();
    r.done = true;
  }
  // A decoder whose state does not settle gives up before the first half
  // has done any work for it.
  if (r.settle && pkt && r.settle->feed(pkt) == Settling::unsettled) {
    plan_.join->unsettled();
    r.done = true;
    return;
  }
  look(r, r.sound->given());
}

// Takes each piece the sound makes of what it was fed. The first half's
// sound is held once joined: it waits for the second half, and reads on
// alone, from where it stands, if that one met damage.
void Half::drain(Reading& r) {
  ff::Sound::Piece p;
  while (!r.done && r.sound->next(p) == ff::Sound::Next::piece) {
    take(r, p);
    if (r.done || !r.joined) continue;
    if (!plan_.join->park()) {
      r.done = true;
      return;
    }
    r.joined = false;
    goAlone(r);
  }
}

// Where the reading stands as sound comes out at pos, or a packet has gone
// in: the first half tells where its sound starts once its first frame is
// placed; the second picks J a little past its trusted start, on a chunk's
// boundary, and both keep their state at their first frame from J on.
void Half::look(Reading& r, int64_t pos) {
  if (plan_.role == Role::first) {
    if (!r.started && r.sound->started()) {
      r.started = true;
      plan_.join->started(r.sound->shift());
    }
  } else if (r.join < 0 && r.sound->placed() > plan_.trust &&
             (!r.settle || r.settle->state() == Settling::settled)) {
    int64_t whole = int64_t(chunkSamples);
    r.join = (pos + 256 + whole - 1) / whole * whole;
    r.cut.from(r.join);
    r.sound->watch(r.join);
    plan_.join->from(r.join);
  }
}

// Reads and decodes to the end of the file, then drains the decoder and the
// resampler; false on a failure.
bool Half::read(Reading& r) {
  Error err;
  while (!r.done) {
    int rc = av_read_frame(r.fmt.get(), r.pkt.get());
    if (rc < 0) {
      if (!ff::endOfFile(r.fmt.get(), rc, err)) {
        r.failure = err;
        return false;
      }
      r.atEnd = true;
      r.sound->feed(nullptr);
      drain(r);
      if (!r.done) emit(r, true);
      break;
    }
    if (r.pkt->stream_index == index_) feed(r, r.pkt.get());
    av_packet_unref(r.pkt.get());
    if (r.sound->failure()) break;
  }
  if (!r.failure) r.failure = r.sound->failure();
  return !r.failure;
}

// The first half: reads from the start, as reading alone does, until the
// second half's sound stands.
void Half::first() {
  Reading r(chunks_.pool());
  Error err;
  if (!open(r, err)) {
    opened_.set_value(err);
    plan_.join->leave(true, false, -1);
    chunks_.close(lane_);
    return;
  }
  opened_.set_value(std::nullopt);
  read(r);
  // The end came before the halves could be compared: this half has all.
  if (!r.alone && !r.done) {
    plan_.join->refuse();
    goAlone(r);
    // The sound short of a whole chunk goes out only from the end of the
    // file, as reading alone gives it: not after a read error.
    if (r.atEnd) emit(r, true);
  }
  plan_.join->leave(true, !r.failure, r.sound->given());
  chunks_.close(lane_, r.failure);
}

// The second half: opened like the first, then decoded from a little before
// the middle, its sound kept from J on.
void Half::second() {
  Reading r(chunks_.pool());
  Error err;
  Join& join = *plan_.join;
  bool opened = open(r, err);
  opened_.set_value(std::nullopt);  // its failures are never the reading's
  auto shift = opened ? join.shift() : std::nullopt;
  if (!shift) {
    join.leave(false, false, -1);
    chunks_.close(lane_);
    return;
  }
  r.sound->inside(*shift);
  const AVStream* st = r.fmt->streams[index_];
  if (Damage::watched(r.fmt.get(), st)) r.damage.emplace();
  if (plan_.trust > 0)
    r.settle = std::make_unique<Settle>(*input_, index_, st->time_base, plan_.trust);
  double from = plan_.middle - leadSeconds;
  int64_t ts = int64_t((from + start_) / av_q2d(st->time_base));
  bool sought = ff::container(r.fmt->iformat).seeksExactly &&
                avformat_seek_file(r.fmt.get(), index_, INT64_MIN, ts, ts, 0) >= 0;
  bool ok = true;
  if (!sought) {
    // Read from the start without decoding up to where the decoding begins.
    while (ok) {
      int rc = av_read_frame(r.fmt.get(), r.pkt.get());
      if (rc < 0) {
        ok = false;
        break;
      }
      bool mine = r.pkt->stream_index == index_;
      int64_t at = r.pkt->pts != ff::none ? r.pkt->pts : r.pkt->dts;
      if (mine && ff::sane(at) && at >= ts) {
        feed(r, r.pkt.get());
        av_packet_unref(r.pkt.get());
        break;
      }
      av_packet_unref(r.pkt.get());
    }
  }
  ok = ok && read(r);
  bool stands = join.leave(false, ok && r.offered, r.sound->given());
  chunks_.close(lane_, stands ? r.failure : std::nullopt);
}

// A piece of sound: the first half compares it, from J on, with the second
// half's; the second keeps it from J on.
void Half::take(Reading& r, const ff::Sound::Piece& p) {
  const auto* f = reinterpret_cast<const float*>(p.planes[0]);
  int64_t pos = p.at;
  int n = p.n;
  look(r, pos);
  switch (plan_.role) {
    case Role::first:
      compare(r, f, pos, n);
      break;
    case Role::second: {
      if (r.join < 0 || pos + n <= r.join) break;  // not yet trusted
      auto skip = size_t(std::max<int64_t>(0, r.join - pos)) * 2;
      f += skip;
      size_t values = size_t(n) * 2 - skip;
      const auto& mark = r.sound->mark();
      if (!r.offered) {
        r.check.insert(r.check.end(), f, f + values);
        if (!mark && r.check.size() > checkMost * 2) {
          r.done = true;  // nothing to offer: the first half reads alone
          break;
        }
        if (mark && r.check.size() >= checkSamples * 2) {
          plan_.join->offer(*mark, std::move(r.check));
          r.check = {};
          r.offered = true;
        }
      }
      keep(r, f, values);
      break;
    }
  }
}

// The first half's sound: handed on up to J; from J on kept to compare with
// the second half's, then dropped when they agree, or handed on when not.
void Half::compare(Reading& r, const float* f, int64_t pos, int n) {
  if (!r.alone && r.join < 0) {
    // J lies after where the second half starts decoding; closer to it, wait.
    double safe = (plan_.middle - leadSeconds - 1) * rate_;
    if (double(pos + n) > safe) {
      auto at = plan_.join->at();
      // A J before what this half already handed on cannot be taken.
      if (!at || *at < pos) {
        plan_.join->refuse();
        goAlone(r);
      } else {
        r.join = *at;
        r.sound->watch(r.join);
      }
    }
  }
  if (r.alone || r.join < 0) return keep(r, f, size_t(n) * 2);
  auto before = size_t(std::clamp<int64_t>(r.join - pos, 0, n)) * 2;
  keep(r, f, before);
  r.check.insert(r.check.end(), f + before, f + size_t(n) * 2);
  const auto& mark = r.sound->mark();
  if (!mark && r.check.size() > checkMost * 2) {
    plan_.join->refuse();
    return goAlone(r);
  }
  if (!mark || r.check.size() < checkSamples * 2) return;
  auto same = plan_.join->check(*mark, r.check);
  if (!same) return;  // more sound is needed to compare
  if (*same) {
    emit(r, true);  // what is left before J
    r.joined = true;
  } else {
    goAlone(r);
  }
}

// The second half is not taken: its chunks go back, and this half hands on
// what it kept from J and reads on to the end.
void Half::goAlone(Reading& r) {
  chunks_.drop(1 - lane_);
  r.alone = true;
  std::vector<float> kept = std::move(r.check);
  r.check = {};
  keep(r, kept.data(), kept.size());
}

void Half::keep(Reading& r, const float* f, size_t values) {
  r.cut.put(f, values);
  emit(r, false);
}

// Hands out every whole chunk that is ready; with all, the rest as well.
void Half::emit(Reading& r, bool all) {
  if (r.done) return;
  if (all) r.cut.flush();
  if (r.cut.made().empty()) return;
  if (!chunks_.put(lane_, r.cut.made(), true)) r.done = true;
  r.cut.handed();
}
}  // namespace media
