#include "media/sound/mix.h"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <utility>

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
// What a waiting packet costs beyond its data (the packet, its buffer's
// bookkeeping, the allocator's): a track of tiny packets is bounded too.
constexpr size_t packetCost = 256;
// Packets waiting, in bytes, beyond which a track the reader waits for, and
// which has had nothing to decode all that while, is read from an opening
// of its own: a track that has ended early, or has a long gap, would else
// hold the file's every packet until its next or the end.
constexpr size_t aloneBytes = 4 * queuedBytes;

size_t cost(const ff::Packet& p) { return size_t(std::max(0, p->size)) + packetCost; }

}  // namespace

// One track. What the decoding side uses is touched only by the thread that
// has the lane busy; the rest under the lock.
struct Mix::Lane {
  size_t lane = 0;  // its place in lanes_
  int index = -1;
  std::unique_ptr<ff::Sound> sound;
  std::unique_ptr<Cutter> cut;
  std::deque<ff::Packet> packets;
  bool ended = false;   // no more packets will come
  bool broken = false;  // they stopped at a read error
  bool queued = false, busy = false;
  bool held = false;      // its sound waits for the reader to take chunks
  bool draining = false;  // the end of its data went to the decoder
  bool finished = false;  // no more chunks will come
  // Read from an opening of its own (aloneBytes), past the packets of its
  // stream that demuxing had given it (given).
  bool alone = false;
  int64_t given = 0;
  ff::Format own;
  ff::Packet ownPacket;
};

Mix::Mix(std::shared_ptr<Input> in, const std::vector<const Track*>& tracks, double start,
         double end, int rate)
    : in_(std::move(in)), start_(start), end_(end), rate_(rate), lanes_(tracks.size()) {
  for (size_t i = 0; i < tracks.size(); i++) {
    lanes_[i].lane = i;
    lanes_[i].index = tracks[i]->index;
  }
  // Many tracks are cut in smaller chunks, as the reader holds one of each
  // at once.
  size_t n = lanes_.size();
  chunk_ = n <= 8 ? chunkSamples : std::max<size_t>(256, std::bit_floor(chunkSamples * 8 / n));
  cap_ = std::clamp<size_t>(readyChunks * chunkSamples / (n * chunk_), 2, 32);
  hold_ = cap_ * chunk_;
  queue_ = std::make_unique<ChunkQueue>(n, cap_, chunk_);
  // The reader waits for a track: demuxing must go on if that track has
  // nothing to decode, whatever is held.
  queue_->waiting = [this](size_t lane) {
    std::lock_guard lock(m_);
    waiting_ = int(lane);
    if (demuxWaits_ && starved()) room_.notify_one();
  };
}

Mix::~Mix() {
  queue_->stop();
  {
    std::lock_guard lock(m_);
    stopped_ = true;
    stopping_ = true;
  }
  for (auto& w : work_) w.notify_all();
  room_.notify_all();
  if (demuxer_.joinable()) demuxer_.join();
  for (auto& t : pool_) t.join();
}

std::optional<Error> Mix::start() {
  Error err;
  std::vector<int> keep;
  for (const Lane& l : lanes_) keep.push_back(l.index);
  fmt_ = ff::reopen(*in_, keep, err);
  if (!fmt_) return err;
  ff::readOnce(fmt_.get());
  pkt_.reset(av_packet_alloc());
  if (!pkt_) return ff::error("mémoire insuffisante", AVERROR(ENOMEM));
  lanesOf_.resize(fmt_->nb_streams);
  for (size_t i = 0; i < lanes_.size(); i++) {
    Lane& l = lanes_[i];
    lanesOf_[size_t(l.index)].push_back(i);
    l.cut = std::make_unique<Cutter>(chunk_, queue_->pool());
    l.sound = std::make_unique<ff::Sound>(ff::SoundForm{rate_, 2, AV_SAMPLE_FMT_FLT, int(chunk_)},
                                          start_, end_, true);
    if (!l.sound->open(*in_, fmt_->streams[l.index], err)) return err;
  }
  size_t cores = media::cores();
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

size_t Mix::lanes() const { return lanes_.size(); }

std::optional<Chunk> Mix::pop(size_t lane, std::optional<Error>& failure) {
  auto c = queue_->pop(lane);
  std::lock_guard lock(m_);
  waiting_ = -1;
  if (!c) {
    failure = queue_->failure(lane);
    return c;
  }
  // Taking a chunk may give the lane room to go on.
  schedule(lane);
  if (demuxWaits_ && workers_ == 0) room_.notify_one();
  return c;
}

// A track is decoded a batch of packets at a time, so that threads wake
// each other seldom; fewer at its end or when demuxing waits; and it goes on
// where its sound was held once the reader has made room. Under the lock.
bool Mix::runnable(const Lane& l) const {
  if (l.queued || l.busy || l.finished || queue_->full(l.lane)) return false;
  return l.held || l.alone || l.ended || l.packets.size() >= batch ||
         (demuxWaits_ && !l.packets.empty());
}

// Gives the lane its turn on its decoding thread when it may run, waking
// that thread unless the caller is it (wake); whether it waits its turn. Under the
// lock.
bool Mix::schedule(size_t lane, bool wake) {
  Lane& l = lanes_[lane];
  if (workers_ == 0 || !runnable(l)) return l.queued;
  l.queued = true;
  size_t w = lane % workers_;
  runnable_[w].push_back(lane);
  if (wake) work_[w].notify_one();
  return true;
}

// The reader waits for a track that has nothing to decode. Under the lock.
bool Mix::starved() const {
  if (waiting_ < 0) return false;
  const Lane& l = lanes_[size_t(waiting_)];
  return queue_->size(l.lane) == 0 && l.packets.empty() && !l.busy && !l.held && !l.ended &&
         !l.finished && !l.alone;
}

void Mix::demux() {
  Error err;
  std::unique_lock lock(m_);
  auto room = [&] {
    if (stopped_) return true;
    if (workers_ == 0) return !queue_->full(0);
    // Once stopped, it waits for half the packets to be taken.
    return queued_ < (demuxWaits_ ? queuedBytes / 2 : queuedBytes) || starved();
  };
  auto wait = [&] {
    // What is ready goes to the reader, and what is waiting to the decoding
    // threads, before demuxing sleeps.
    if (waiting_ >= 0) queue_->nudge(size_t(waiting_));
    demuxWaits_ = true;
    for (size_t i = 0; i < lanes_.size(); i++) schedule(i);
    room_.wait(lock, room);
    demuxWaits_ = false;
  };
  while (true) {
    if (!room()) wait();
    if (stopped_ || finished_ == lanes_.size()) return;
    if (starved() && queued_ >= aloneBytes) {
      Lane& l = lanes_[size_t(waiting_)];
      l.alone = true;
      schedule(l.lane);
      continue;
    }
    // The one track, decoded here, goes on where the reader held it.
    if (workers_ == 0 && lanes_[0].held) {
      run(0, lock);
      continue;
    }
    lock.unlock();
    int rc = av_read_frame(fmt_.get(), pkt_.get());
    bool end = rc < 0 && ff::endOfFile(fmt_.get(), rc, err);
    lock.lock();
    if (rc < 0) {
      if (!end) readError_ = err;
      for (size_t i = 0; i < lanes_.size(); i++) {
        if (lanes_[i].alone) continue;
        lanes_[i].ended = true;
        lanes_[i].broken = !end;
        schedule(i);
      }
      // The one track is drained here, held as often as the reader asks.
      while (workers_ == 0 && !stopped_ && !lanes_[0].finished) {
        if (!room()) wait();
        run(0, lock);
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
ff::Packet Mix::shell() {
  if (used_.empty()) return ff::Packet(av_packet_alloc());
  ff::Packet p = std::move(used_.back());
  used_.pop_back();
  av_packet_unref(p.get());
  return p;
}

// Under the lock.
void Mix::give(size_t lane, ff::Packet p) {
  Lane& l = lanes_[lane];
  if (l.finished || l.alone) {
    used_.push_back(std::move(p));
    return;
  }
  l.given++;
  queued_ += cost(p);
  l.packets.push_back(std::move(p));
  schedule(lane);
}

// A track is always decoded by the same thread: its decoder's memory stays
// with one thread's allocator and cache (moving tracks between threads
// made them contend for the allocator's locks).
void Mix::work(size_t w) {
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

// Decodes a batch of the lane's packets, or drains it at its end, until its
// sound is held. Called with the lock held; it is let go while decoding.
void Mix::run(size_t lane, std::unique_lock<std::mutex>& lock) {
  Lane& l = lanes_[lane];
  if (l.finished || l.busy) return;
  l.busy = true;
  std::vector<ff::Packet> packets;
  while (!l.packets.empty() && packets.size() < batch) {
    queued_ -= cost(l.packets.front());
    packets.push_back(std::move(l.packets.front()));
    l.packets.pop_front();
  }
  bool last = !l.alone && l.ended && l.packets.empty();
  bool broken = l.broken;
  bool alone = l.alone;
  std::optional<Error> ownFailure;
  l.held = false;
  lock.unlock();
  // The sound is asked for piece after piece, fed the batch's packets as it
  // wants them, until it has no packet left to want, is held, or ends.
  bool held = false, ended = false, wanting = false;
  size_t fed = 0;
  ff::Sound::Piece piece;
  while (!held && !ended && !wanting) {
    switch (l.sound->next(piece)) {
      case ff::Sound::Next::piece:
        if (stopping_.load(std::memory_order_relaxed))
          ended = true;
        else
          held = !take(l, piece);
        break;
      case ff::Sound::Next::packet:
        if (fed < packets.size()) {
          l.sound->feed(packets[fed++].get());
        } else if (alone && !l.draining) {
          if (const AVPacket* p = readOwn(l, ownFailure)) {
            l.sound->feed(p);
          } else if (ownFailure) {
            ended = true;
          } else {
            l.draining = true;
            l.sound->feed(nullptr);
          }
        } else if (last && !broken && !l.draining) {
          // At the end of the file the decoder and the resampler are
          // drained and the sound short of a whole chunk goes out, even
          // when the track then fails (too many packets refused); not
          // after a read error.
          l.draining = true;
          l.sound->feed(nullptr);
        } else {
          wanting = true;
        }
        break;
      case ff::Sound::Next::end:
        ended = true;
        break;
    }
  }
  if (ended && l.draining) l.cut->flush();
  // An opening of its own holds the file's index: let go once it is done.
  if (ended || ownFailure) {
    l.own.reset();
    l.ownPacket.reset();
  }
  lock.lock();
  // Packets not fed while the sound is held go back to the head of its packets.
  for (size_t i = packets.size(); i-- > fed;) {
    queued_ += cost(packets[i]);
    l.packets.push_front(std::move(packets[i]));
  }
  packets.resize(fed);
  for (auto& p : packets) used_.push_back(std::move(p));
  l.busy = false;
  l.held = held;
  queue_->put(lane, l.cut->made(), false);
  l.cut->handed();
  if (l.sound->failure() || (last && broken) || ownFailure) {
    for (auto& p : l.packets) queued_ -= cost(p);
    l.packets.clear();
    finish(l, l.sound->failure() ? l.sound->failure() : ownFailure ? ownFailure : readError_);
  } else if (ended) {
    finish(l);
  }
  // Demuxing feeds a single track on: it will come back to it.
  bool again = !l.finished && (workers_ == 0 || schedule(lane, false));
  // The reader is woken for a few chunks at once, or when no more come for
  // now.
  if (!again) queue_->nudge(lane);
  if (demuxWaits_ && (queued_ < queuedBytes / 2 || starved())) room_.notify_one();
}

// The lane's next packet from its own opening, past those demuxing gave it;
// null at the end of the file, or on a failure (failure set). Used by the
// thread that has the lane busy.
const AVPacket* Mix::readOwn(Lane& l, std::optional<Error>& failure) {
  Error err;
  if (!l.own) {
    l.own = ff::reopen(*in_, {l.index}, err);
    l.ownPacket.reset(av_packet_alloc());
    if (!l.own || !l.ownPacket) {
      failure = l.own ? ff::error("mémoire insuffisante", AVERROR(ENOMEM)) : err;
      return nullptr;
    }
    ff::readOnce(l.own.get());
  }
  AVPacket* p = l.ownPacket.get();
  av_packet_unref(p);
  while (true) {
    int rc = av_read_frame(l.own.get(), p);
    if (rc < 0) {
      if (!ff::endOfFile(l.own.get(), rc, err)) failure = err;
      return nullptr;
    }
    if (p->stream_index == l.index && l.given == 0) return p;
    if (p->stream_index == l.index) l.given--;
    av_packet_unref(p);
  }
}

void Mix::finish(Lane& l, std::optional<Error> failure) {
  if (!l.finished) finished_++;
  l.finished = true;
  queue_->close(l.lane, std::move(failure));
}

// Cuts the sound in chunks as it comes. Once a track has made its share of
// what may be held, the chunks go to the reader; while its lane is full, its
// sound is held (false), and the thread goes on with other tracks (a rate
// far below the output's, or a jump in the stamps, can make hours of sound
// of one packet).
bool Mix::take(Lane& l, const ff::Sound::Piece& piece) {
  l.cut->put(reinterpret_cast<const float*>(piece.planes[0]), size_t(piece.n) * 2);
  if (l.cut->madeSamples() < hold_) return true;
  queue_->put(l.lane, l.cut->made(), false);
  l.cut->handed();
  return !queue_->full(l.lane);
}

}  // namespace media
