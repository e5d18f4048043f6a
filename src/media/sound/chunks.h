// Sound on its way from the threads that decode it to the one that writes
// it: cut in chunks of a fixed number of samples counted from the timeline's
// start, in a lane per producer (a track of a mix, a leg of a track), each
// lane bounded, the buffers handed back to be filled again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "media/media.h"

namespace media {

// Sound goes out in chunks of this many samples, however it is read: what a
// failure cuts is whole chunks, and so the same in every way of reading.
// Many tracks mixed are cut smaller, as the reader holds one of each.
constexpr size_t chunkSamples = 4096;

struct Chunk {
  std::vector<float> v;  // interleaved stereo; none for silence
  int64_t at = 0;        // its first sample
  size_t silent = 0;     // samples of silence it stands for, without v
  size_t samples() const { return v.empty() ? silent : v.size() / 2; }
};

// Buffers the reader has done with, for the producers to fill again.
class Pool {
 public:
  void give(std::vector<float> v);
  // Moves up to n buffers into stock.
  void take(std::vector<std::vector<float>>& stock, size_t n);

 private:
  std::mutex m_;
  std::vector<std::vector<float>> spare_;
};

// Cuts a track's interleaved stereo float into chunks as it comes, so that
// a producer holds at most one chunk being filled. Silence (a late start, a
// jump in the stamps: hours of it in a hostile file) is kept as a count of
// samples, a run of it as one chunk. Used by one thread.
class Cutter {
 public:
  Cutter(size_t samples, Pool& pool) : samples_(samples), pool_(pool) {}

  // Where the next value belongs, before any is put.
  void from(int64_t sample) { fill_.at = sample; }
  void put(const float* f, size_t values);
  // The chunk being filled goes out as it is.
  void flush();
  // Chunks cut and not yet handed over, and their samples.
  std::vector<Chunk>& made() { return made_; }
  size_t madeSamples() const { return madeSamples_; }
  void handed() {
    made_.clear();
    madeSamples_ = 0;
  }

 private:
  void cut();

  size_t samples_;
  Pool& pool_;
  Chunk fill_;  // fill_.at: the sample its first value belongs to
  std::vector<Chunk> made_;
  size_t madeSamples_ = 0;
  std::vector<std::vector<float>> stock_;  // buffers to fill
};

class ChunkQueue {
 public:
  // lanes: one per producer; cap: chunks a lane holds before it is full;
  // samples: the chunk size, in which runs of silence are handed out.
  ChunkQueue(size_t lanes, size_t cap, size_t samples);

  // ---- Producers, each on its own lane.
  // Appends the chunks to the lane (emptying chunks). With wait, first
  // blocks while the lane is full. False once the lane has been dropped or
  // the reading stopped; the chunks are then let go.
  bool put(size_t lane, std::vector<Chunk>& chunks, bool wait);
  bool full(size_t lane);
  size_t size(size_t lane);
  // Wakes the reader if it waits for this lane: nothing more comes soon.
  void nudge(size_t lane);
  // No more from the lane; err: why, when it is not the end of its data.
  void close(size_t lane, std::optional<Error> err = std::nullopt);
  // Takes back what the lane holds, and refuses more.
  void drop(size_t lane);

  // ---- The reader.
  // The lane's next chunk, once there is one; none once it is closed and
  // has nothing left (failure says why, if it failed).
  std::optional<Chunk> pop(size_t lane);
  // The next chunk of the lane taken from last, up to a lane's fill in a
  // row, else the oldest chunk of any lane, once a few are ready, and its
  // lane; none once every lane is empty and closed, or one has failed and
  // every lane before it has closed and is empty.
  std::optional<Chunk> popAny(size_t& lane);
  std::optional<Error> failure(size_t lane);
  std::optional<Error> failure();
  void recycle(Chunk c);
  // Every wait ends, and producers are refused.
  void stop();
  Pool& pool() { return pool_; }

  // Called, without the queue's lock, as the reader starts to wait for a
  // lane that has nothing.
  std::function<void(size_t lane)> waiting;

 private:
  struct Lane {
    std::deque<Chunk> q;
    std::deque<uint64_t> order;  // when each chunk came
    bool closed = false, dropped = false;
    std::optional<Error> failure;
    // Its producer waits here for room, so that room in one lane wakes no
    // other lane's producer.
    std::condition_variable room;
  };
  Chunk front(Lane& l);
  bool failedAfterAll() const;

  // Chunks ready that wake the reader.
  static constexpr size_t wakeAt = 8;
  size_t cap_, samples_;
  std::mutex m_;
  std::condition_variable ready_;
  std::vector<Lane> lanes_;
  size_t total_ = 0;
  uint64_t count_ = 0;
  int waiting_ = -1;  // the lane the reader waits for; -2 for any
  std::optional<size_t> last_;  // the lane popAny took from last
  size_t run_ = 0;              // and how many in a row
  bool stopped_ = false;
  Pool pool_;
};

}  // namespace media
