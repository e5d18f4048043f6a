/*
 * Reads one track through two Half objects that share a join and a queue with a lane for each, and
 * hands their sound on chunk by chunk. start() relies on the index range that fits() checks.
 * next() then runs until it returns false, which settles whether length() takes the join's end or
 * the counts in given_.
 */
#include "media/sound/halves.h"

#include <thread>

#include "media/sound/settle.h"

namespace media {

namespace {

// Chunks each half may have ready: about 2.7 s at 48 kHz.
constexpr size_t queueChunks = 32;

}  // namespace

bool Halves::fits(const Input& in, int index, double end, double least) {
  auto i = size_t(index);
  if (!std::isfinite(end) || end < least || std::thread::hardware_concurrency() < 2 || in.joined ||
      !in.holes.empty() || i >= in.params.size())
    return false;
  const AVCodecParameters* p = in.params[i].get();
  // Time stamps in whole samples, so that a frame's stamp is its place.
  AVRational tb = i < in.timeBases.size() ? in.timeBases[i] : AVRational{0, 1};
  // The rate is checked before it divides. At 48000 Hz a time base of 1/48000 leaves 0 and passes;
  // 1/90000 leaves 42000 and fails.
  return trustAfter(p) >= 0 && p->sample_rate > 0 && tb.den % p->sample_rate == 0;
}

Halves::Halves(std::shared_ptr<Input> in, int index, double start, double end, int rate)
    : in_(std::move(in)),
      index_(index),
      start_(start),
      end_(end),
      rate_(rate),
      queue_(2, queueChunks, chunkSamples) {}

Halves::~Halves() { stop(); }

// Every wait ends, then both threads.
void Halves::stop() {
  queue_.stop();
  join_.stop();
  halves_.clear();
}

std::optional<Error> Halves::start() {
  Half::Plan plan{Half::Role::first, &join_, end_ / 2,
                  trustAfter(in_->params[size_t(index_)].get())};
  // Lane 0 gets the first role; the plan is changed only after that half is built.
  for (size_t lane : {0, 1}) {
    halves_.push_back(std::make_unique<Half>(in_, index_, start_, end_, rate_, queue_, lane, plan));
    plan.role = Half::Role::second;
  }
  std::vector<std::future<std::optional<Error>>> opened;
  for (auto& h : halves_) opened.push_back(h->start());
  // Both futures are waited for, even after a failure; the lower lane's error is kept.
  std::optional<Error> failure;
  for (auto& o : opened)
    if (auto err = o.get(); err && !failure) failure = err;
  if (failure) stop();
  return failure;
}

bool Halves::next(std::span<const float>& values, int64_t& at, int64_t& done) {
  for (auto& c : held_) queue_.recycle(std::move(c));
  held_.clear();
  size_t from = 0;
  auto c = queue_.popAny(from);
  if (!c) {
    error_ = queue_.failure();
    completed_ = !error_;
    return false;
  }
  // Progress counts the second half's sound only while it may stand.
  done = given_[0];
  if (join_.verdict() != Join::Verdict::refused) done += given_[1];
  given_[from] += int64_t(c->samples());
  at = c->at;
  // A chunk without values stands for silence of its length.
  if (c->v.empty()) {
    quiet_.assign(c->samples() * 2, 0.0f);
    values = quiet_;
  } else {
    // Held until the next call, as the span points into it.
    held_.push_back(std::move(*c));
    values = held_.back().v;
  }
  return true;
}

int64_t Halves::length() const {
  if (completed_) return join_.end();
  bool joined = join_.verdict() == Join::Verdict::joined;
  return given_[0] + (joined ? given_[1] : 0);
}

Split Halves::split() const {
  // Asked first, as a verdict still pending would otherwise read as refused.
  if (join_.gaveUp()) return Split::unsettled;
  return join_.verdict() == Join::Verdict::joined ? Split::joined : Split::refused;
}

}  // namespace media
