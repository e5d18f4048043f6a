// Reading audio. Each listed track runs on a thread of its own: demuxed,
// decoded, placed on the asset's timeline and converted to stereo float at the
// output rate, in chunks of a fixed number of frames counted from the
// timeline's start. The reader sums the chunks of the same position.
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "media/sound.h"

namespace media {

namespace {

constexpr size_t blockFrames = 4096;
constexpr size_t queueChunks = 32;  // about 2.7 s at 48 kHz, per track

using Chunk = std::vector<float>;  // interleaved stereo

// Converted chunks handed from a track's thread to the reader, and used
// chunks handed back to be filled again. The reader sleeps until a few chunks
// are ready, so that the threads wake each other seldom.
class ChunkQueue {
 public:
  // Blocks while full; false once the reader has stopped listening.
  bool push(Chunk c) {
    std::unique_lock lock(m_);
    changed_.wait(lock, [&] { return stopped_ || q_.size() < queueChunks; });
    if (stopped_) return false;
    q_.push_back(std::move(c));
    if (q_.size() >= wakeAt) changed_.notify_all();
    return true;
  }
  // No more chunks; err says why when it is not the end of the data.
  void close(std::optional<Error> err) {
    std::lock_guard lock(m_);
    closed_ = true;
    err_ = std::move(err);
    changed_.notify_all();
  }
  // The next chunk, or none once closed and empty.
  std::optional<Chunk> pop() {
    std::unique_lock lock(m_);
    if (q_.empty()) changed_.wait(lock, [&] { return closed_ || q_.size() >= wakeAt; });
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
    c.clear();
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
  static constexpr size_t wakeAt = 8;
  std::mutex m_;
  std::condition_variable changed_;
  std::deque<Chunk> q_;
  std::vector<Chunk> spare_;
  bool closed_ = false, stopped_ = false;
  std::optional<Error> err_;
};

// One track from the file to stereo float chunks. Everything it owns is made
// and used on its own thread, so that no memory it writes sits beside what
// another thread writes. Each track reads the file for itself: handing
// packets between threads costs more than reading the file again.
class Source {
 public:
  Source(std::shared_ptr<Input> input, int index, double start, double end, int rate)
      : input_(std::move(input)), index_(index), start_(start), end_(end), rate_(rate) {}
  ~Source() {
    chunks_.stop();
    if (thread_.joinable()) thread_.join();
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Starts the thread; the returned future tells whether the track opened.
  std::future<std::optional<Error>> start() {
    auto opened = opened_.get_future();
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "tessivo-audio");
      run();
    });
    return opened;
  }
  ChunkQueue& chunks() { return chunks_; }

 private:
  // What the thread owns; it lives and dies on that thread.
  struct State {
    ff::Format fmt;
    ff::Packet pkt;
    std::unique_ptr<ff::Sound> sound;
    Chunk fifo;
    std::optional<Error> failure;
    bool done = false;  // the reader stopped listening, or a failure
  };

  void run();
  bool open(State& s, Error& err);
  bool take(State& s, const uint8_t* const* planes, int n);
  void emit(State& s, bool all);

  std::shared_ptr<Input> input_;
  int index_;
  double start_;
  double end_;  // the asset's duration, which may be unknown
  int rate_;
  std::promise<std::optional<Error>> opened_;
  ChunkQueue chunks_;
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

void Source::run() {
  State s;
  Error err;
  if (!open(s, err)) {
    opened_.set_value(err);
    chunks_.close(std::nullopt);
    return;
  }
  opened_.set_value(std::nullopt);
  while (!s.done) {
    int rc = av_read_frame(s.fmt.get(), s.pkt.get());
    if (rc < 0) {
      if (!ff::endOfFile(s.fmt.get(), rc, err)) {
        s.failure = err;
        break;
      }
      // The end of the file: drain the decoder, then the resampler.
      s.sound->feed(nullptr);
      if (!s.done) emit(s, true);
      break;
    }
    if (s.pkt->stream_index == index_) s.sound->feed(s.pkt.get());
    av_packet_unref(s.pkt.get());
    if (s.sound->failure()) break;
  }
  if (!s.failure) s.failure = s.sound->failure();
  chunks_.close(s.failure);
}

bool Source::take(State& s, const uint8_t* const* planes, int n) {
  const auto* f = reinterpret_cast<const float*>(planes[0]);
  s.fifo.insert(s.fifo.end(), f, f + size_t(n) * 2);
  emit(s, false);
  return !s.done;
}

// Hands out every whole chunk that is ready; with all, the rest as well. The
// buffer itself goes out as the chunk: only what lies past it is copied.
void Source::emit(State& s, bool all) {
  const size_t whole = blockFrames * 2;
  while (!s.done && (s.fifo.size() >= whole || (all && !s.fifo.empty()))) {
    Chunk rest = chunks_.fresh();
    if (s.fifo.size() > whole) {
      rest.assign(s.fifo.begin() + long(whole), s.fifo.end());
      s.fifo.resize(whole);
    }
    std::swap(rest, s.fifo);
    if (!chunks_.push(std::move(rest))) s.done = true;
  }
}

class FFReader : public Reader {
 public:
  explicit FFReader(const Asset& asset)
      : input_(asset.input), start_(asset.start), end_(seconds(asset.duration)) {}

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
    for (const Track* t : tracks_) {
      sources_.push_back(std::make_unique<Source>(input_, t->index, start_, end_, rate_));
      opened.push_back(sources_.back()->start());
    }
    for (auto& o : opened) {
      auto err = o.get();
      if (err && !error_) error_ = err;
    }
    if (error_) {
      sources_.clear();
      status_ = Status::failed;
      return false;
    }
    status_ = Status::reading;
    return true;
  }

  bool next(Sample& s) override {
    if (status_ != Status::reading) return false;
    // Chunks of the last block go back to be filled again.
    for (auto& [src, c] : held_) src->chunks().recycle(std::move(c));
    held_.clear();
    // Every track gives its chunk of this position, or has ended.
    size_t frames = 0;
    for (auto& src : sources_) {
      auto c = src->chunks().pop();
      if (!c) {
        if (auto err = src->chunks().error()) {
          error_ = err;
          status_ = Status::failed;
          return false;
        }
        continue;
      }
      frames = std::max(frames, c->size() / 2);
      held_.emplace_back(src.get(), std::move(*c));
    }
    if (frames == 0) {
      status_ = Status::completed;
      return false;
    }
    std::span<const float> block;
    if (held_.size() == 1) {
      block = held_.front().second;
    } else {
      // Tracks are summed at unity gain into the longest chunk; going past
      // full scale is the caller's to clamp.
      auto longest = std::max_element(held_.begin(), held_.end(), [](auto& x, auto& y) {
        return x.second.size() < y.second.size();
      });
      Chunk& sum = longest->second;
      for (const auto& held : held_) {
        if (&held == &*longest) continue;
        const Chunk& c = held.second;
        for (size_t i = 0; i < c.size(); i++) sum[i] += c[i];
      }
      block = sum;
    }
    s.hasBlock = true;
    s.block = std::as_bytes(block);
    s.pts = Time{pos_, rate_, Time::valid};
    pos_ += int64_t(frames);
    return true;
  }

  Status status() const override { return status_; }
  std::optional<Error> error() const override { return error_; }

 private:
  std::shared_ptr<Input> input_;
  double start_, end_;
  std::vector<const Track*> tracks_;
  int rate_ = 0;
  bool added_ = false;
  Status status_ = Status::unknown;
  std::optional<Error> error_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::vector<std::pair<Source*, Chunk>> held_;
  int64_t pos_ = 0;
};

}  // namespace

std::unique_ptr<Reader> reader(const Asset& asset, Error& err) {
  if (asset.tracks.empty() || !asset.input) {
    err = {"format de fichier non reconnu"};
    return nullptr;
  }
  return std::make_unique<FFReader>(asset);
}

}  // namespace media
