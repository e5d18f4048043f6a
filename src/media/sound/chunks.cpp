#include "media/sound/chunks.h"

#include <algorithm>

namespace media {

void Pool::give(std::vector<float> v) {
  // A stand-in without a buffer is no buffer: kept, it would be taken for one.
  if (v.capacity() == 0) return;
  std::lock_guard lock(m_);
  // Kept whatever their number: there are never more than chunks in flight.
  spare_.push_back(std::move(v));
}

// Adds to what stock already holds until it has n buffers, or fewer if the spares run out; the
// caller makes up the difference by allocating.
void Pool::take(std::vector<std::vector<float>>& stock, size_t n) {
  std::lock_guard lock(m_);
  while (stock.size() < n && !spare_.empty()) {
    stock.push_back(std::move(spare_.back()));
    spare_.pop_back();
  }
}

void Cutter::put(const float* f, size_t values) {
  size_t whole = samples_ * 2;
  while (values > 0) {
    if (fill_.v.capacity() < whole) fill_.v.reserve(whole);
    size_t k = std::min(values, whole - fill_.v.size());
    fill_.v.insert(fill_.v.end(), f, f + k);
    f += k;
    values -= k;
    if (fill_.v.size() == whole) cut();
  }
}

void Cutter::flush() {
  if (!fill_.v.empty()) cut();
}

void Cutter::cut() {
  Chunk next;
  // A buffer is made only when none is free, so that there are never more
  // than chunks in flight; they are taken a few at a time.
  if (stock_.empty()) pool_.take(stock_, 4);
  if (!stock_.empty()) {
    next.v = std::move(stock_.back());
    stock_.pop_back();
    next.v.clear();
  }
  next.at = fill_.at + int64_t(fill_.v.size() / 2);
  std::swap(next, fill_);
  size_t n = next.v.size() / 2;
  madeSamples_ += n;
  if (std::all_of(next.v.begin(), next.v.end(), [](float x) { return x == 0; })) {
    next.v.clear();
    stock_.push_back(std::move(next.v));
    Chunk* run = made_.empty() ? nullptr : &made_.back();
    if (run && run->v.empty() && run->at + int64_t(run->silent) == next.at) {
      run->silent += n;
    } else {
      made_.push_back({{}, next.at, n});
    }
  } else {
    made_.push_back(std::move(next));
  }
}

ChunkQueue::ChunkQueue(size_t lanes, size_t cap, size_t samples)
    : cap_(cap), samples_(samples), lanes_(lanes) {}

bool ChunkQueue::put(size_t lane, std::vector<Chunk>& chunks, bool wait) {
  std::unique_lock lock(m_);
  Lane& l = lanes_[lane];
  if (wait) l.room.wait(lock, [&] { return stopped_ || l.dropped || l.q.size() < cap_; });
  if (stopped_ || l.dropped) {
    chunks.clear();
    return false;
  }
  for (Chunk& c : chunks) {
    l.q.push_back(std::move(c));
    l.order.push_back(count_++);
  }
  total_ += chunks.size();
  chunks.clear();
  // The reader is woken for a few chunks at once.
  bool wake = waiting_ == int(lane) ? l.q.size() >= std::min(wakeAt, cap_)
                                    : waiting_ == -2 && total_ >= wakeAt;
  if (wake) ready_.notify_all();
  return true;
}

bool ChunkQueue::full(size_t lane) {
  std::lock_guard lock(m_);
  return lanes_[lane].q.size() >= cap_;
}

size_t ChunkQueue::size(size_t lane) {
  std::lock_guard lock(m_);
  return lanes_[lane].q.size();
}

void ChunkQueue::nudge(size_t lane) {
  std::lock_guard lock(m_);
  if (waiting_ == int(lane) || waiting_ == -2) ready_.notify_all();
}

void ChunkQueue::close(size_t lane, std::optional<Error> err) {
  std::lock_guard lock(m_);
  Lane& l = lanes_[lane];
  if (l.closed) return;
  l.closed = true;
  if (err) l.failure = std::move(err);
  ready_.notify_all();
}

void ChunkQueue::drop(size_t lane) {
  std::lock_guard lock(m_);
  Lane& l = lanes_[lane];
  l.dropped = true;
  l.closed = true;
  total_ -= l.q.size();
  for (Chunk& c : l.q) pool_.give(std::move(c.v));
  l.q.clear();
  l.order.clear();
  ready_.notify_all();
  l.room.notify_all();
}

// The lane's first chunk, taken off; silence held as one run is handed out
// a chunk at a time. Under the lock.
Chunk ChunkQueue::front(Lane& l) {
  Chunk c;
  Chunk& f = l.q.front();
  if (f.v.empty() && f.silent > samples_) {
    c.at = f.at;
    c.silent = samples_;
    f.at += int64_t(samples_);
    f.silent -= samples_;
    return c;
  }
  c = std::move(f);
  l.q.pop_front();
  l.order.pop_front();
  total_--;
  // A producer waiting for room is woken once it is worth its while.
  if (l.q.size() + std::min(wakeAt, cap_ / 2) <= cap_) l.room.notify_all();
  return c;
}

std::optional<Chunk> ChunkQueue::pop(size_t lane) {
  std::unique_lock lock(m_);
  Lane& l = lanes_[lane];
  if (l.q.empty() && !l.closed && !stopped_) {
    waiting_ = int(lane);
    if (waiting) {
      lock.unlock();
      waiting(lane);
      lock.lock();
    }
    ready_.wait(lock, [&] { return stopped_ || !l.q.empty() || l.closed; });
    waiting_ = -1;
  }
  if (l.q.empty()) return std::nullopt;
  return front(l);
}

// A lane failed, and every lane before it has closed: the producers before
// a failure, which hold the sound before it, have handed out all of it.
bool ChunkQueue::failedAfterAll() const {
  for (const Lane& l : lanes_) {
    if (l.failure) return true;
    if (!l.closed) return false;
  }
  return false;
}

std::optional<Chunk> ChunkQueue::popAny(size_t& lane) {
  std::unique_lock lock(m_);
  auto ended = [&] {
    return stopped_ || failedAfterAll() ||
           std::all_of(lanes_.begin(), lanes_.end(), [](const Lane& l) { return l.closed; });
  };
  if (total_ == 0) {
    waiting_ = -2;
    ready_.wait(lock, [&] { return ended() || total_ >= wakeAt; });
    waiting_ = -1;
  }
  // A lane's chunks follow one another in the sound: taken a lane's fill
  // at a time, they reach the file in long runs of one place.
  Lane* from = nullptr;
  if (last_ && !lanes_[*last_].q.empty() && run_ < cap_) {
    from = &lanes_[*last_];
    run_++;
  } else {
    for (Lane& l : lanes_)
      if (!l.q.empty() && (!from || l.order.front() < from->order.front())) from = &l;
    run_ = 1;
  }
  if (!from) return std::nullopt;
  lane = size_t(from - lanes_.data());
  last_ = lane;
  return front(*from);
}

std::optional<Error> ChunkQueue::failure(size_t lane) {
  std::lock_guard lock(m_);
  return lanes_[lane].failure;
}

std::optional<Error> ChunkQueue::failure() {
  std::lock_guard lock(m_);
  for (const Lane& l : lanes_)
    if (l.failure) return l.failure;
  return std::nullopt;
}

void ChunkQueue::recycle(Chunk c) { pool_.give(std::move(c.v)); }

void ChunkQueue::stop() {
  std::lock_guard lock(m_);
  stopped_ = true;
  ready_.notify_all();
  for (Lane& l : lanes_) l.room.notify_all();
}

}  // namespace media
