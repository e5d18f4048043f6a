#include "media/sound/leg.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>

#include "media/sound/damage.h"
#include "media/sound/settle.h"

namespace media {

namespace {

// How much sound past J the two legs that meet must give alike, in
// samples, and how much is kept at most while waiting for a frame to start
// past J (one frame of a file at 1 Hz can make minutes of output).
constexpr size_t checkSamples = 16384;
constexpr size_t checkMost = 4 * checkSamples;

// Chunks a leg hands on at once: fewer turns of the queue's lock, which
// every leg and the reader share.
constexpr size_t handBatch = 4;

// The earliest J of meeting t, in output samples: its holder asks for J,
// or passes the meeting by, before it hands any sound on from there. So no
// sound of a leg ever lands after the sound that stands in its place: a
// leg's chunks go out before its holder's of the same place, or after the
// leg's lane was dropped.
int64_t earliest(const Leg::Plan& plan, size_t t, int rate) {
  return std::max<int64_t>(0, int64_t(std::ceil((plan.places[t] - leadSeconds - 1) * rate)));
}

}  // namespace

// What the thread owns; it lives and dies on that thread, so that no memory
// it writes sits beside what another leg writes.
struct Leg::Reading {
  explicit Reading(Pool& pool) : cut(chunkSamples, pool) {}
  ff::Format fmt;
  ff::Packet pkt;
  std::unique_ptr<ff::Sound> sound;
  Cutter cut;
  std::optional<Error> failure;
  bool done = false;     // the reader stopped listening, a failure, refused, or parked for good
  bool atEnd = false;    // the file was read to its end
  bool started = false;  // leg 0 said where its sound starts
  // Where this leg meets the one before: J_k once chosen (0 for leg 0),
  // its state there, and its sound from there until offered.
  std::optional<int64_t> own;
  int64_t refusedBefore = 0;  // what the decoder had refused when J was chosen
  std::optional<ff::Sound::Mark> ownMark;
  bool offered = false;
  std::vector<float> offer;
  // The next meeting it holds the sound up to, J there once known, and its
  // sound from J, to compare; joined: held until that leg leaves.
  size_t target = 0;
  std::optional<int64_t> next;
  std::vector<float> check;
  bool joined = false;
  std::unique_ptr<Settle> settle;
  std::optional<Damage> damage;  // watched by the legs after the first
};

Leg::Leg(std::shared_ptr<Input> input, int index, double start, double end, int rate,
           ChunkQueue& chunks, Plan plan)
    : input_(std::move(input)),
      index_(index),
      start_(start),
      end_(end),
      rate_(rate),
      chunks_(chunks),
      plan_(std::move(plan)) {}

Leg::~Leg() {
  if (thread_.joinable()) thread_.join();
}

std::future<std::optional<Error>> Leg::start() {
  auto opened = opened_.get_future();
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "tessivo-audio");
    run();
  });
  return opened;
}

bool Leg::open(Reading& r, Error& err) {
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
void Leg::feed(Reading& r, const AVPacket* pkt) {
  if (r.damage && pkt && r.damage->seen(pkt, r.sound->refused())) return cannotStand(r);
  r.sound->feed(pkt);
  drain(r);
  if (r.damage && pkt && r.damage->refusedSince(r.sound->refused())) return cannotStand(r);
  // Refused packets are judged over the whole track, as reading alone
  // judges them (ff::Sound): a leg after the first that meets one from its
  // J on cannot stand (one in its lead-in is where the seek put it), and
  // leg 0, meeting one, reads on to the end by itself.
  if (plan_.k > 0 && r.own && r.sound->refused() > r.refusedBefore) return cannotStand(r);
  if (plan_.k == 0 && !r.done && r.sound->refused() > 0) readAlone(r);
  // A band filled with noise draws from a generator whose state this leg
  // does not share with reading from the start: its sound cannot stand.
  if (plan_.noise && plan_.k > 0 && !noiseFree(r.sound->decoder())) {
    if (!r.offered) plan_.joins->unsettled(plan_.k);
    return cannotStand(r);
  }
  // A decoder whose state does not settle gives up before the leg before
  // has done any work for it.
  if (r.settle && pkt && r.settle->feed(pkt) == Settling::unsettled) {
    plan_.joins->unsettled(plan_.k);
    r.done = true;
    return;
  }
  look(r, r.sound->given());
}

// This leg's sound cannot stand, even where it was joined: its holder
// reads on.
void Leg::cannotStand(Reading& r) {
  plan_.joins->damaged(plan_.k);
  r.done = true;
}

// Takes each piece the sound makes of what it was fed. Sound past a meeting
// joined is held: the holder waits for that leg to leave, and reads on
// from where it stands if that leg met damage first.
void Leg::drain(Reading& r) {
  ff::Sound::Piece p;
  while (!r.done && r.sound->next(p) == ff::Sound::Next::piece) {
    take(r, p);
    while (!r.done && r.joined) {
      if (!plan_.joins->park(r.target)) {
        r.done = true;
        return;
      }
      r.joined = false;
      goAlone(r);
    }
  }
}

// Where the reading stands as sound comes out at pos, or a packet has gone
// in: leg 0 tells where its sound starts once its first frame is placed;
// another picks J a little past its trusted start, on a chunk's boundary,
// from the earliest J of its meeting and before the earliest of the next
// (else it leaves), and keeps its state at its first frame from J on.
void Leg::look(Reading& r, int64_t pos) {
  if (plan_.k == 0) {
    if (!r.started && r.sound->started()) {
      r.started = true;
      plan_.joins->started(r.sound->shift());
    }
  } else if (!r.own && r.sound->placed() > plan_.trust &&
             (!r.settle || r.settle->state() == Settling::settled)) {
    int64_t whole = int64_t(chunkSamples);
    int64_t least = std::max(pos + 256, earliest(plan_, plan_.k, rate_));
    int64_t own = (least + whole - 1) / whole * whole;
    if (plan_.k + 1 < plan_.places.size() && own >= earliest(plan_, plan_.k + 1, rate_)) {
      r.done = true;
      return;
    }
    r.own = own;
    r.refusedBefore = r.sound->refused();
    r.cut.from(own);
    r.sound->watch(own);
    plan_.joins->from(plan_.k, own);
  }
}

// Reads and decodes to the end of the file, then drains the decoder and the
// resampler; false on a failure.
bool Leg::read(Reading& r) {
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
      if (!r.done) emit(r, Hand::all);
      break;
    }
    if (r.pkt->stream_index == index_) feed(r, r.pkt.get());
    av_packet_unref(r.pkt.get());
    if (r.sound->failure()) break;
  }
  if (!r.failure) r.failure = r.sound->failure();
  return !r.failure;
}

// Opened like leg 0, then decoded from a little before its place.
bool Leg::inside(Reading& r) {
  auto shift = plan_.joins->shift();
  if (!shift) return false;
  r.sound->inside(*shift);
  const AVStream* st = r.fmt->streams[index_];
  if (Damage::watched(r.fmt.get(), st)) r.damage.emplace();
  if (plan_.trust > 0)
    r.settle = std::make_unique<Settle>(*input_, index_, st->time_base, plan_.trust);
  double from = plan_.places[plan_.k] - leadSeconds;
  int64_t ts = int64_t((from + start_) / av_q2d(st->time_base));
  if (ff::container(r.fmt->iformat).seeksExactly &&
      avformat_seek_file(r.fmt.get(), index_, INT64_MIN, ts, ts, 0) >= 0)
    return true;
  // Read from the start without decoding up to where the decoding begins.
  for (;;) {
    if (av_read_frame(r.fmt.get(), r.pkt.get()) < 0) return false;
    bool mine = r.pkt->stream_index == index_;
    int64_t at = r.pkt->pts != ff::none ? r.pkt->pts : r.pkt->dts;
    if (mine && ff::sane(at) && at >= ts) {
      feed(r, r.pkt.get());
      av_packet_unref(r.pkt.get());
      return true;
    }
    av_packet_unref(r.pkt.get());
  }
}

// Leg 0 reads from the start, as reading alone does; the others from
// inside, their failures the reading's only once their sound stands. Each
// holds the sound up to the next meeting, and reads on past every meeting
// it is refused at.
void Leg::run() {
  Reading r(chunks_.pool());
  size_t k = plan_.k;
  r.target = k + 1;
  if (k == 0) {
    r.own = 0;
    r.offered = true;
  }
  Error err;
  bool ok = open(r, err);
  opened_.set_value(ok || k > 0 ? std::nullopt : std::optional<Error>(err));
  ok = ok && (k == 0 || inside(r)) && read(r);
  // The end came before the meetings ahead could be checked: this leg has
  // all from there.
  if (r.sound && !r.done && (ok || r.failure)) {
    readAlone(r);
    // The sound short of a whole chunk goes out only from the end of the
    // file, as reading alone gives it: not after a read error.
    emit(r, r.atEnd ? Hand::all : Hand::whole);
  }
  bool stands =
      plan_.joins->leave(k, ok, r.sound ? std::optional(r.sound->given()) : std::nullopt);
  chunks_.close(k, stands ? r.failure : std::nullopt);
}

// A piece of sound: a leg after the first keeps it from its J on, and
// offers its start; then each holds it up to the next meeting, and compares
// it with that leg's from there.
void Leg::take(Reading& r, const ff::Sound::Piece& p) {
  const auto* f = reinterpret_cast<const float*>(p.planes[0]);
  int64_t pos = p.at;
  int n = p.n;
  look(r, pos);
  if (plan_.k > 0) {
    if (!r.own || pos + n <= *r.own) return;  // not yet trusted
    auto skip = std::max<int64_t>(0, *r.own - pos);
    f += skip * 2;
    pos += skip;
    n -= int(skip);
    if (!r.offered) {
      if (!r.ownMark) r.ownMark = r.sound->mark();
      r.offer.insert(r.offer.end(), f, f + size_t(n) * 2);
      if (!r.ownMark && r.offer.size() > checkMost * 2) {
        r.done = true;  // nothing to offer: the holder reads on
        return;
      }
      if (r.ownMark && r.offer.size() >= checkSamples * 2) {
        plan_.joins->offer(plan_.k, *r.ownMark, std::move(r.offer));
        r.offer = {};
        r.offered = true;
      }
    }
  }
  compare(r, f, pos, n);
}

// The sound held up to the next meeting's J: handed on before J; from J on
// kept to compare with that leg's, then dropped when they agree, or handed
// on when not.
void Leg::compare(Reading& r, const float* f, int64_t pos, int n) {
  Joins& joins = *plan_.joins;
  size_t legs = plan_.places.size();
  // J lies past the earliest place it may be; closer to it, wait for it. A
  // leg whose own state is not kept yet cannot keep another: it passes the
  // meeting by.
  while (r.target < legs && !r.next && pos + n > earliest(plan_, r.target, rate_)) {
    auto at = plan_.k == 0 || r.ownMark ? joins.at(r.target) : std::nullopt;
    // A J before what this leg already handed on cannot be taken.
    if (!at || *at < pos) {
      joins.refuse(r.target);
      pass(r);
      continue;
    }
    r.next = *at;
    r.sound->watch(*at);
  }
  if (!r.next) return keep(r, f, size_t(n) * 2);
  auto before = size_t(std::clamp<int64_t>(*r.next - pos, 0, n)) * 2;
  keep(r, f, before);
  r.check.insert(r.check.end(), f + before, f + size_t(n) * 2);
  const auto& mark = r.sound->mark();
  if (!mark && r.check.size() > checkMost * 2) {
    joins.refuse(r.target);
    return goAlone(r);
  }
  if (!mark || r.check.size() < checkSamples * 2) return;
  // Only a holder whose own sound stands may say whose sound stands after.
  if (plan_.k > 0 && !joins.confirmed(plan_.k)) {
    r.done = true;
    return;
  }
  auto same = joins.check(r.target, plan_.k, *mark, r.check);
  if (!same) return;  // more sound is needed to compare
  if (*same) {
    emit(r, Hand::all);  // what is left before J
    r.joined = true;
  } else {
    goAlone(r);
  }
}

// This leg reads on to the end by itself: every meeting ahead is passed
// by, and what it kept from the next J goes out.
void Leg::readAlone(Reading& r) {
  if (r.target >= plan_.places.size()) return;
  for (; r.target < plan_.places.size(); r.target++) {
    plan_.joins->refuse(r.target);
    chunks_.drop(r.target);
  }
  r.next.reset();
  std::vector<float> kept = std::move(r.check);
  r.check = {};
  keep(r, kept.data(), kept.size());
}

// The meeting ahead is passed by: that leg's chunks go back.
void Leg::pass(Reading& r) {
  chunks_.drop(r.target);
  r.target++;
  r.next.reset();
}

// The leg met is not taken, or lost its stretch: this leg hands on what
// it kept from J, as it holds the sound up to the next meeting now.
void Leg::goAlone(Reading& r) {
  auto from = r.next;
  pass(r);
  std::vector<float> kept = std::move(r.check);
  r.check = {};
  if (from && !kept.empty()) compare(r, kept.data(), *from, int(kept.size() / 2));
}

void Leg::keep(Reading& r, const float* f, size_t values) {
  r.cut.put(f, values);
  emit(r, Hand::batch);
}

void Leg::emit(Reading& r, Hand how) {
  if (r.done) return;
  if (how == Hand::all) r.cut.flush();
  size_t least = how == Hand::batch ? handBatch : 1;
  if (r.cut.made().size() < least) return;
  if (!chunks_.put(plan_.k, r.cut.made(), true)) r.done = true;
  r.cut.handed();
}

}  // namespace media
