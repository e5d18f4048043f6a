#include "media/sound/relay.h"

#include <algorithm>
#include <cmath>

#include "media/sound/settle.h"

namespace media {

namespace {

// Chunks the legs may have ready together, and each at least and at most
// (32: about 2.7 s at 48 kHz). The reader takes a lane's fill in a row, so
// a few suffice each once there are many.
constexpr size_t queueChunks = 64;
constexpr size_t laneLeast = 8, laneMost = 32;

// What the legs' openings of the file may hold of its seek index together
// (Input::indexBytes): a long MPEG-4 file is read in fewer legs rather than
// in more memory.
constexpr size_t legsIndexBytes = 48 << 20;

}  // namespace

size_t Relay::legs(const Input& in, int index, double end, const Parting& parting) {
  auto i = size_t(index);
  if (!std::isfinite(end) || !(parting.least > 0) || in.joined || !in.holes.empty() ||
      i >= in.params.size())
    return 1;
  const AVCodecParameters* p = in.params[i].get();
  // Time stamps in whole samples, so that a frame's stamp is its place.
  AVRational tb = i < in.timeBases.size() ? in.timeBases[i] : AVRational{0, 1};
  if (trustAfter(p) < 0 || p->sample_rate <= 0 || tb.den % p->sample_rate != 0) return 1;
  double fit = std::floor(end / parting.least);
  size_t legs = std::min(parting.most, fit < 1e6 ? size_t(fit) : parting.most);
  if (in.indexed > 0) legs = std::min(legs, legsIndexBytes / in.indexBytes());
  return std::max<size_t>(1, legs);
}

Relay::Relay(std::shared_ptr<Input> in, int index, double start, double end, int rate,
             size_t legs)
    : in_(std::move(in)),
      index_(index),
      start_(start),
      end_(end),
      rate_(rate),
      queue_(legs, std::clamp(queueChunks / std::max<size_t>(legs, 1), laneLeast, laneMost),
             chunkSamples),
      joins_(legs),
      given_(legs) {}

Relay::~Relay() { stop(); }

// Every wait ends, then every thread.
void Relay::stop() {
  queue_.stop();
  joins_.stop();
  legs_.clear();
}

std::optional<Error> Relay::start() {
  const AVCodecParameters* p = in_->params[size_t(index_)].get();
  Leg::Plan plan{0, &joins_, {}, trustAfter(p), noiseWatched(p)};
  size_t n = given_.size();
  for (size_t k = 0; k < n; k++) plan.places.push_back(end_ * double(k) / double(n));
  for (size_t k = 0; k < n; k++) {
    plan.k = k;
    legs_.push_back(std::make_unique<Leg>(in_, index_, start_, end_, rate_, queue_, plan));
  }
  std::vector<std::future<std::optional<Error>>> opened;
  for (auto& l : legs_) opened.push_back(l->start());
  std::optional<Error> failure;
  for (auto& o : opened)
    if (auto err = o.get(); err && !failure) failure = err;
  if (failure) stop();
  return failure;
}

bool Relay::next(std::span<const float>& values, int64_t& at, int64_t& done) {
  for (auto& c : held_) queue_.recycle(std::move(c));
  held_.clear();
  size_t from = 0;
  auto c = queue_.popAny(from);
  if (!c) {
    for (size_t k = 0; k < given_.size() && !error_; k++)
      if ((error_ = queue_.failure(k))) failed_ = k;
    completed_ = !error_;
    return false;
  }
  // Progress counts a leg's sound only while it may stand.
  done = 0;
  for (size_t k = 0; k < given_.size(); k++)
    if (joins_.counts(k)) done += given_[k];
  given_[from] += int64_t(c->samples());
  at = c->at;
  if (c->v.empty()) {
    quiet_.assign(c->samples() * 2, 0.0f);
    values = quiet_;
  } else {
    held_.push_back(std::move(*c));
    values = held_.back().v;
  }
  return true;
}

int64_t Relay::length() const {
  if (completed_) return joins_.end().value_or(0);
  // A leg's sound runs on from its J: the one that failed stood, and
  // handed out all it had before its failure.
  return failed_ ? joins_.joinOf(*failed_) + given_[*failed_] : 0;
}

Split Relay::split() const {
  if (joins_.gaveUp()) return Split::unsettled;
  for (size_t k = 1; k < given_.size(); k++)
    if (joins_.verdict(k) != Joins::Verdict::joined) return Split::refused;
  return Split::joined;
}

}  // namespace media
