// Reading audio: the listed tracks mixed (mix.h), or a single long track
// read in legs side by side (relay.h), as blocks of stereo float at the
// output rate.
#include <cmath>

#include "media/sound/mix.h"
#include "media/sound/reader_testing.h"
#include "media/sound/relay.h"

namespace media {

namespace {

class FFReader : public Reader {
 public:
  FFReader(const Asset& asset, const Parting& parting)
      : input_(asset.input), start_(asset.start), end_(seconds(asset.duration)), parting_(parting) {}

  bool add(const std::vector<const Track*>& tracks, double rate) override {
    if (added_ || tracks.empty() || !std::isfinite(rate)) return false;
    double whole = std::trunc(rate);
    if (whole < minRate || whole > maxRate) return false;
    for (const Track* t : tracks) {
      if (!t || t->type != Type::audio || t->index < 0) return false;
      // A rate the file claims beyond what sound has is refused at once: it
      // would only ask for absurd amounts of work. An unknown one is checked
      // frame by frame.
      double in = t->desc && t->desc->audio ? t->desc->audio->rate : 0;
      if (in != 0 && !(in >= minRate && in <= maxRate)) return false;
    }
    tracks_ = tracks;
    rate_ = int(whole);
    added_ = true;
    return true;
  }

  bool start() override {
    if (!added_ || status_ != Status::unknown) return false;
    std::optional<Error> err;
    size_t legs = tracks_.size() == 1 ? Relay::legs(*input_, tracks_.front()->index, end_, parting_)
                                      : 1;
    if (legs > 1) {
      relay_ = std::make_unique<Relay>(input_, tracks_.front()->index, start_, end_, rate_, legs);
      err = relay_->start();
    } else {
      mix_ = std::make_unique<Mix>(input_, tracks_, start_, end_, rate_);
      err = mix_->start();
    }
    if (err) {
      relay_.reset();
      mix_.reset();
      return fail(*err);
    }
    status_ = Status::reading;
    return true;
  }

  bool next(Block& b) override {
    if (status_ != Status::reading) return false;
    return relay_ ? nextOfRelay(b) : nextInOrder(b);
  }

  Outcome outcome() const override {
    return {status_, (relay_ ? relay_->length() : pos_) * 2, error_};
  }

  Split split() const { return relay_ ? relay_->split() : Split::none; }

 private:
  bool nextInOrder(Block& b) {
    // Chunks of the last block go back to be filled again.
    for (Chunk& c : held_) mix_->recycle(std::move(c));
    held_.clear();
    // Every track gives its chunk of this position, or has ended.
    size_t samples = 0;
    for (size_t i = 0; i < mix_->lanes(); i++) {
      std::optional<Error> failure;
      auto c = mix_->pop(i, failure);
      if (!c) {
        if (failure) return fail(*failure);
        c.emplace();
      }
      samples = std::max(samples, c->samples());
      held_.push_back(std::move(*c));
    }
    if (samples == 0) return complete();
    // Tracks are summed at unity gain, in their order, into the first chunk
    // of sound as long as the block, or into silence; going past full scale
    // is the caller's to clamp.
    std::vector<float>* into = nullptr;
    for (Chunk& c : held_) {
      if (!c.v.empty() && c.samples() == samples) {
        into = &c.v;
        break;
      }
    }
    if (!into) {
      quiet_.assign(samples * 2, 0.0f);
      into = &quiet_;
    }
    std::vector<float>& sum = *into;
    for (const Chunk& c : held_) {
      if (&c.v == into) continue;
      for (size_t k = 0; k < c.v.size(); k++) sum[k] += c.v[k];
    }
    b.sound = std::as_bytes(std::span<const float>(sum));
    b.done = Time{pos_, rate_, true};
    b.value = pos_ * 2;
    pos_ += int64_t(samples);
    return true;
  }

  bool nextOfRelay(Block& b) {
    std::span<const float> values;
    int64_t at = 0, done = 0;
    if (!relay_->next(values, at, done)) {
      if (auto err = relay_->error()) return fail(*err);
      return complete();
    }
    b.sound = std::as_bytes(values);
    b.done = Time{done, rate_, true};
    b.value = at * 2;
    return true;
  }

  // The end of the sound: a whole reading, if the file is still as it was.
  bool complete() {
    if (!input_->unchanged()) return fail({"le fichier a changé pendant la lecture"});
    status_ = Status::completed;
    return false;
  }

  bool fail(Error err) {
    error_ = std::move(err);
    status_ = Status::failed;
    return false;
  }

  std::shared_ptr<Input> input_;
  double start_, end_;
  Parting parting_;
  std::vector<const Track*> tracks_;
  int rate_ = 0;
  bool added_ = false;
  Status status_ = Status::unknown;
  std::optional<Error> error_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<Mix> mix_;
  std::vector<Chunk> held_;
  std::vector<float> quiet_;  // a block where every track is silent
  int64_t pos_ = 0;           // samples handed out in order
};

}  // namespace

Split splitForTesting(const Reader& reader) {
  auto* r = dynamic_cast<const FFReader*>(&reader);
  return r ? r->split() : Split::none;
}

std::unique_ptr<Reader> reader(const Asset& asset, Error& err, const Parting& parting) {
  if (asset.tracks.empty() || !asset.input) {
    err = {"format de fichier non reconnu"};
    return nullptr;
  }
  return std::make_unique<FFReader>(asset, parting);
}

}  // namespace media
