// Reading audio. The listed tracks are read from one opening of the file:
// one thread demuxes and hands each track its packets; a pool of threads,
// one per core, decodes them, each track by one thread at a time, placed on
// the asset's timeline and converted to stereo float at the output rate, in
// chunks of a fixed number of frames counted from the timeline's start. The
// reader sums the chunks of the same position. Memory is bounded by what the
// file's interleaving asks for, not by the number of tracks. A single long
// track is read in two halves side by side instead (halves.h).
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "media/halves.h"
#include "media/reader_testing.h"
#include "media/sound.h"

namespace media {

namespace {

// Chunks a track may have ready, shared among the tracks, each keeping at
// least two and at most 32 (about 2.7 s at 48 kHz).
constexpr size_t readyChunks = 128;
// Packets waiting to be decoded, in bytes, beyond which demuxing waits unless
// the reader waits for a track that has nothing. Chunks are bounded apart.
constexpr size_t queuedBytes = 256 << 10;
// Packets a decoding thread takes from a track at once.
constexpr size_t batch = 64;
// Chunks of the track the reader waits for that wake it.
constexpr size_t wakeAt = 8;
// Frames a track may make within one batch before handing them over: more
// than a batch of any codec's packets gives (a FLAC batch is about 300,000 at
// 48 kHz).
constexpr size_t heldFrames = 128 * blockFrames;

struct Chunk {
  std::vector<float> v;  // interleaved stereo; none for silence
  int64_t at = 0;        // its first frame
  size_t silent = 0;     // frames of silence it stands for, without v
  size_t frames() const { return v.empty() ? silent : v.size() / 2; }
};

// The tracks' chunks, from one demuxer and a pool of decoding threads.
class Mix {
 public:
  Mix(std::shared_ptr<Input> in, const std::vector<const Track*>& tracks, double start,
      double end, int rate)
      : in_(std::move(in)), start_(start), end_(end), rate_(rate), lanes_(tracks.size()) {
    for (size_t i = 0; i < tracks.size(); i++) {
      lanes_[i].lane = i;
      lanes_[i].index = tracks[i]->index;
    }
    // Many tracks are cut in smaller chunks, as the reader holds one of each
    // at once.
    size_t n = lanes_.size();
    chunk_ = n <= 8 ? blockFrames : std::max<size_t>(256, std::bit_floor(blockFrames * 8 / n));
    cap_ = std::clamp<size_t>(readyChunks * blockFrames / (n * chunk_), 2, 32);
  }
  ~Mix() {
    {
      std::lock_guard lock(m_);
      stopped_ = true;
      stopping_ = true;
    }
    for (auto& w : work_) w.notify_all();
    ready_.notify_all();
    room_.notify_all();
    taken_.notify_all();
    if (demuxer_.joinable()) demuxer_.join();
    for (auto& t : pool_) t.join();
  }
  Mix(const Mix&) = delete;
  Mix& operator=(const Mix&) = delete;

  std::optional<Error> start() {
    Error err;
    std::vector<int> keep;
    for (const Lane& l : lanes_) keep.push_back(l.index);
    fmt_ = ff::reopen(*in_, keep, err);
    if (!fmt_) return err;
    pkt_.reset(av_packet_alloc());
    if (!pkt_) return ff::error("mémoire insuffisante", AVERROR(ENOMEM));
    lanesOf_.resize(fmt_->nb_streams);
    for (size_t i = 0; i < lanes_.size(); i++) {
      Lane& l = lanes_[i];
      lanesOf_[size_t(l.index)].push_back(i);
      l.sound = std::make_unique<ff::Sound>(
          ff::SoundForm{rate_, 2, AV_SAMPLE_FMT_FLT, int(chunk_)}, start_, end_, true,
          [this, &l](const uint8_t* const* p, int n) { return take(l, p, n); });
      if (!l.sound->open(*in_, fmt_->streams[l.index], err)) return err;
    }
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // One track is decoded by the demuxing thread itself.
    workers_ = lanes_.size() == 1 ? 0 : std::min(cores, lanes_.size());
    runnable_.resize(workers_);
    work_ = std::vector<std::condition_variable>(workers_);
    demuxer_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "tessivo-demux");
      demux();
    });
    for (size_t i = 0; i < workers_; i++)
      pool_.emplace_back([this, i] {
        pthread_setname_np(pthread_self(), "tessivo-audio");
        work(i);
      });
    return std::nullopt;
  }

  size_t lanes() const { return lanes_.size(); }

  // The lane's next chunk, or none once it has no more: its failure, if any,
  // is then in failure.
  std::optional<Chunk> pop(size_t lane, std::optional<Error>& failure) {
    std::unique_lock lock(m_);
    Lane& l = lanes_[lane];
    if (l.ready.empty() && !l.finished) {
      waiting_ = int(lane);
      if (demuxWaits_ && starved()) room_.notify_one();
      taken_.notify_all();
      ready_.wait(lock, [&] { return stopped_ || !l.ready.empty() || l.finished; });
      waiting_ = -1;
    }
    if (l.ready.empty()) {
      failure = l.failure;
      return std::nullopt;
    }
    Chunk c;
    Chunk& front = l.ready.front();
    if (front.v.empty() && front.silent > chunk_) {
      // Silence is held as one run, and handed out a chunk at a time.
      c.at = front.at;
      c.silent = chunk_;
      front.at += int64_t(chunk_);
      front.silent -= chunk_;
    } else {
      c = std::move(front);
      l.ready.pop_front();
    }
    taken_.notify_all();
    schedule(lane);
    if (demuxWaits_ && workers_ == 0) room_.notify_one();
    return c;
  }

  void recycle(Chunk c) {
    // An ended track's stand-in has no buffer: kept, it would be taken for
    // one and another made in its place, for every block to the end.
    if (c.v.capacity() == 0) return;
    std::lock_guard lock(m_);
    // Kept whatever their number: there are never more than chunks in flight.
    spare_.push_back(std::move(c.v));
  }

 private:
  // One track. What the decoding side uses is touched only by the thread
  // that has the lane busy; the rest under the lock.
  struct Lane {
    size_t lane = 0;  // its place in lanes_
    int index = -1;
    std::unique_ptr<ff::Sound> sound;
    Chunk fifo;               // fifo.at: the frame its first value belongs to
    std::vector<Chunk> made;  // whole chunks of the batch in hand
    size_t holding = 0;       // their frames
    std::vector<std::vector<float>> spare;  // buffers to fill
    std::deque<ff::Packet> packets;
    bool ended = false;  // no more packets will come
    bool broken = false;  // they stopped at a read error
    bool queued = false, busy = false;
    bool finished = false;  // no more chunks will come
    std::deque<Chunk> ready;
    std::optional<Error> failure;
  };

  // A track is decoded a batch of packets at a time, so that threads wake
  // each other seldom; fewer at its end or when demuxing waits.
  bool runnable(const Lane& l) const {
    if (l.queued || l.busy || l.finished || l.ready.size() >= cap_) return false;
    return l.ended || l.packets.size() >= batch || (demuxWaits_ && !l.packets.empty());
  }
  // Puts the lane in line for a decoding thread when it may run, waking that
  // thread unless the caller is it (wake); whether it is in line. Under the
  // lock.
  bool schedule(size_t lane, bool wake = true) {
    Lane& l = lanes_[lane];
    if (workers_ == 0 || !runnable(l)) return l.queued;
    l.queued = true;
    size_t w = lane % workers_;
    runnable_[w].push_back(lane);
    if (wake) work_[w].notify_one();
    return true;
  }
  // The reader waits for a track that has nothing to decode: demuxing must go
  // on whatever is held.
  bool starved() const {
    if (waiting_ < 0) return false;
    const Lane& l = lanes_[size_t(waiting_)];
    return l.ready.empty() && l.packets.empty() && !l.busy && !l.ended;
  }

  void demux() {
    Error err;
    std::unique_lock lock(m_);
    while (true) {
      auto room = [&] {
        if (stopped_) return true;
        if (workers_ == 0) return lanes_[0].ready.size() < cap_;
        // Once stopped, it waits for half the packets to be taken.
        return queued_ < (demuxWaits_ ? queuedBytes / 2 : queuedBytes) || starved();
      };
      if (!room()) {
        // What is ready goes to the reader, and what is waiting to the
        // decoding threads, before demuxing sleeps.
        ready_.notify_one();
        demuxWaits_ = true;
        for (size_t i = 0; i < lanes_.size(); i++) schedule(i);
        room_.wait(lock, room);
        demuxWaits_ = false;
      }
      if (stopped_ || finished_ == lanes_.size()) return;
      lock.unlock();
      int rc = av_read_frame(fmt_.get(), pkt_.get());
      bool end = rc < 0 && ff::endOfFile(fmt_.get(), rc, err);
      lock.lock();
      if (rc < 0) {
        if (!end) readError_ = err;
        for (size_t i = 0; i < lanes_.size(); i++) {
          lanes_[i].ended = true;
          lanes_[i].broken = !end;
          if (workers_ == 0) run(i, lock);
          schedule(i);
        }
        return;
      }
      auto stream = size_t(pkt_->stream_index);
      if (stream < lanesOf_.size()) {
        for (size_t lane : lanesOf_[stream]) {
          ff::Packet p = shell();
          if (!p || av_packet_ref(p.get(), pkt_.get()) < 0) continue;
          give(lane, std::move(p));
          if (workers_ == 0) run(lane, lock);
        }
      }
      av_packet_unref(pkt_.get());
    }
  }

  // A packet to fill, from those the decoding threads are done with: packets
  // are made and freed on the demuxing thread alone, so that the threads do
  // not contend for the allocator. Under the lock.
  ff::Packet shell() {
    if (used_.empty()) return ff::Packet(av_packet_alloc());
    ff::Packet p = std::move(used_.back());
    used_.pop_back();
    av_packet_unref(p.get());
    return p;
  }

  // Under the lock.
  void give(size_t lane, ff::Packet p) {
    Lane& l = lanes_[lane];
    if (l.finished) return;
    queued_ += size_t(std::max(0, p->size));
    l.packets.push_back(std::move(p));
    schedule(lane);
  }

  // A track is always decoded by the same thread: its decoder's memory stays
  // with one thread's allocator and cache (moving tracks between threads
  // made them contend for the allocator's locks).
  void work(size_t w) {
    std::unique_lock lock(m_);
    std::deque<size_t>& mine = runnable_[w];
    while (true) {
      work_[w].wait(lock, [&] { return stopped_ || !mine.empty(); });
      if (stopped_) return;
      size_t lane = mine.front();
      mine.pop_front();
      lanes_[lane].queued = false;
      run(lane, lock);
    }
  }

  // Decodes a batch of the lane's packets, or drains it at its end. Called
  // with the lock held; it is let go while decoding.
  void run(size_t lane, std::unique_lock<std::mutex>& lock) {
    Lane& l = lanes_[lane];
    if (l.finished || l.busy) return;
    l.busy = true;
    std::vector<ff::Packet> packets;
    while (!l.packets.empty() && packets.size() < batch) {
      queued_ -= size_t(std::max(0, l.packets.front()->size));
      packets.push_back(std::move(l.packets.front()));
      l.packets.pop_front();
    }
    bool last = l.ended && l.packets.empty();
    bool broken = l.broken;
    while (l.spare.size() < 16 && !spare_.empty()) {
      l.spare.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
    lock.unlock();
    bool ok = true;
    for (auto& p : packets) {
      ok = l.sound->feed(p.get());
      if (!ok) break;
    }
    // At the end of the file the decoder and the resampler are drained and
    // the sound short of a whole chunk goes out, even when the track then
    // fails (too many packets refused); not after a read error.
    if (ok && last && !broken) {
      l.sound->feed(nullptr);
      if (!l.fifo.v.empty()) cut(l);
    }
    lock.lock();
    for (auto& p : packets) used_.push_back(std::move(p));
    l.busy = false;
    for (Chunk& c : l.made) {
      l.ready.push_back(std::move(c));
    }
    l.made.clear();
    l.holding = 0;
    if (l.sound->failure() || (last && broken)) {
      l.failure = l.sound->failure() ? l.sound->failure() : readError_;
      for (auto& p : l.packets) queued_ -= size_t(std::max(0, p->size));
      l.packets.clear();
      finish(l);
    } else if (last || !ok) {
      finish(l);
    }
    // Demuxing feeds a single track on: it will come back to it.
    bool again = !l.finished && (workers_ == 0 || schedule(lane, false));
    // The reader is woken for a few chunks at once, or when no more come
    // for now.
    if (waiting_ == int(lane) && (l.ready.size() >= std::min(wakeAt, cap_) || !again))
      ready_.notify_one();
    if (demuxWaits_ && (queued_ < queuedBytes / 2 || starved())) room_.notify_one();
  }

  void finish(Lane& l) {
    if (!l.finished) finished_++;
    l.finished = true;
  }

  // Cuts the sound in chunks as it comes, so that a track holds at most one
  // chunk being filled.
  bool take(Lane& l, const uint8_t* const* planes, int n) {
    const auto* f = reinterpret_cast<const float*>(planes[0]);
    size_t values = size_t(n) * 2, whole = chunk_ * 2;
    while (values > 0) {
      if (l.fifo.v.capacity() < whole) l.fifo.v.reserve(whole);
      size_t k = std::min(values, whole - l.fifo.v.size());
      l.fifo.v.insert(l.fifo.v.end(), f, f + k);
      f += k;
      values -= k;
      if (l.fifo.v.size() == whole) cut(l);
    }
    return !stopping_.load(std::memory_order_relaxed);
  }

  // The chunk being filled goes out as it is.
  void cut(Lane& l) {
    Chunk next;
    if (l.spare.empty()) {
      // More are taken as needed: a buffer is made only when none is free,
      // so that there are never more than chunks in flight.
      std::lock_guard lock(m_);
      while (l.spare.size() < 16 && !spare_.empty()) {
        l.spare.push_back(std::move(spare_.back()));
        spare_.pop_back();
      }
    }
    if (!l.spare.empty()) {
      next.v = std::move(l.spare.back());
      l.spare.pop_back();
      next.v.clear();
    }
    next.at = l.fifo.at + int64_t(l.fifo.v.size() / 2);
    std::swap(next, l.fifo);
    // Silence (a late start, a jump in the stamps: hours of it in a hostile
    // file) is kept as a count of frames, its buffer filled again.
    size_t n = next.v.size() / 2;
    if (std::all_of(next.v.begin(), next.v.end(), [](float x) { return x == 0; })) {
      next.v.clear();
      l.spare.push_back(std::move(next.v));
      Chunk* run = l.made.empty() ? nullptr : &l.made.back();
      if (run && run->v.empty() && run->at + int64_t(run->silent) == next.at) {
        run->silent += n;
      } else {
        l.made.push_back({{}, next.at, n});
      }
    } else {
      l.made.push_back(std::move(next));
    }
    l.holding += n;
    if (l.holding >= heldFrames) handOver(l.lane);
  }

  // A batch may give more sound than memory should hold (a rate far below
  // the output's, hours of silence where the stamps jump): the track's chunks
  // then go to the reader once a batch's worth is made, and it waits for
  // them to be taken. It does not wait while the reader waits for another
  // track of the same thread, which could not come meanwhile: held as a
  // count, silence then costs little.
  void handOver(size_t lane) {
    Lane& l = lanes_[lane];
    std::unique_lock lock(m_);
    for (Chunk& c : l.made) l.ready.push_back(std::move(c));
    l.made.clear();
    l.holding = 0;
    if (waiting_ == int(lane)) ready_.notify_one();
    auto sameThread = [&](size_t other) {
      return workers_ == 0 || other % workers_ == lane % workers_;
    };
    taken_.wait(lock, [&] {
      return stopped_ || l.ready.size() < cap_ ||
             (waiting_ >= 0 && size_t(waiting_) != lane && sameThread(size_t(waiting_)));
    });
  }

  std::shared_ptr<Input> in_;
  double start_, end_;
  int rate_;
  ff::Format fmt_;
  ff::Packet pkt_;
  std::vector<std::vector<size_t>> lanesOf_;  // by stream index
  size_t chunk_ = blockFrames;  // frames
  size_t cap_ = 2;              // chunks a track may have ready
  size_t workers_ = 0;

  std::mutex m_;
  std::condition_variable ready_, room_;
  std::condition_variable taken_;  // a chunk was taken, or the reader waits
  std::vector<std::condition_variable> work_;  // one per decoding thread
  std::deque<Lane> lanes_;
  std::vector<std::deque<size_t>> runnable_;  // lanes in line, per decoding thread
  std::vector<std::vector<float>> spare_;
  std::vector<ff::Packet> used_;
  size_t queued_ = 0;  // bytes of packets waiting
  size_t finished_ = 0;  // lanes
  std::optional<Error> readError_;
  int waiting_ = -1;
  bool stopped_ = false;
  bool demuxWaits_ = false;
  std::atomic<bool> stopping_{false};  // stopped_, read without the lock
  std::thread demuxer_;
  std::vector<std::thread> pool_;
};

class FFReader : public Reader {
 public:
  FFReader(const Asset& asset, double halves)
      : input_(asset.input), start_(asset.start), end_(seconds(asset.duration)), halves_(halves) {}

  bool add(const std::vector<const Track*>& tracks, double rate) override {
    if (added_ || tracks.empty() || !std::isfinite(rate)) return false;
    double whole = std::trunc(rate);
    if (whole < minRate || whole > maxRate) return false;
    for (const Track* t : tracks) {
      if (!t || t->type != Type::audio || t->index < 0) return false;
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
    std::optional<Error> err;
    if (tracks_.size() == 1 && Halves::fits(*input_, tracks_.front()->index, end_, halves_)) {
      halves_read_ = std::make_unique<Halves>(input_, tracks_.front()->index, start_, end_, rate_);
      err = halves_read_->start();
    } else {
      mix_ = std::make_unique<Mix>(input_, tracks_, start_, end_, rate_);
      err = mix_->start();
    }
    if (err) {
      halves_read_.reset();
      mix_.reset();
      return fail(*err);
    }
    status_ = Status::reading;
    return true;
  }

  bool next(Sample& s) override {
    if (status_ != Status::reading) return false;
    return halves_read_ ? nextOfHalves(s) : nextInOrder(s);
  }

  Outcome outcome() const override {
    return {status_, (halves_read_ ? halves_read_->length() : pos_) * 2, error_};
  }

  Split split() const { return halves_read_ ? halves_read_->split() : Split::none; }

 private:
  bool nextInOrder(Sample& s) {
    // Chunks of the last block go back to be filled again.
    for (Chunk& c : held_) mix_->recycle(std::move(c));
    held_.clear();
    // Every track gives its chunk of this position, or has ended.
    size_t frames = 0;
    for (size_t i = 0; i < mix_->lanes(); i++) {
      std::optional<Error> failure;
      auto c = mix_->pop(i, failure);
      if (!c) {
        if (failure) return fail(*failure);
        c.emplace();
      }
      frames = std::max(frames, c->frames());
      held_.push_back(std::move(*c));
    }
    if (frames == 0) {
      status_ = Status::completed;
      return false;
    }
    // Tracks are summed at unity gain, in their order, into the first chunk
    // of sound as long as the block, or into silence; going past full scale
    // is the caller's to clamp.
    std::vector<float>* into = nullptr;
    for (Chunk& c : held_) {
      if (!c.v.empty() && c.frames() == frames) {
        into = &c.v;
        break;
      }
    }
    if (!into) {
      quiet_.assign(frames * 2, 0.0f);
      into = &quiet_;
    }
    std::vector<float>& sum = *into;
    for (const Chunk& c : held_) {
      if (&c.v == into) continue;
      for (size_t k = 0; k < c.v.size(); k++) sum[k] += c.v[k];
    }
    s.hasBlock = true;
    s.block = std::as_bytes(std::span<const float>(sum));
    s.pts = Time{pos_, rate_, Time::valid};
    s.at = pos_ * 2;
    pos_ += int64_t(frames);
    return true;
  }

  bool nextOfHalves(Sample& s) {
    Halves::Block b;
    if (!halves_read_->next(b)) {
      if (auto err = halves_read_->error()) return fail(*err);
      status_ = Status::completed;
      return false;
    }
    s.hasBlock = true;
    s.block = std::as_bytes(b.v);
    s.pts = Time{b.done, rate_, Time::valid};
    s.at = b.at * 2;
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
  std::unique_ptr<Halves> halves_read_;
  std::unique_ptr<Mix> mix_;
  std::vector<Chunk> held_;
  std::vector<float> quiet_;  // a block where every track is silent
  int64_t pos_ = 0;  // frames handed out in order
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
