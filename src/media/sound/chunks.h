// Sound on its way from the threads that decode it to the one that writes
// it: cut in chunks of a fixed number of frames counted from the timeline's
// start, in a line per producer (a track of a mix, a half of a track), each
// line bounded, the buffers handed back to be filled again.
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

// Sound goes out in chunks of this many frames, however it is read: what a
// failure cuts is whole chunks, and so the same in every way of reading.
// Many tracks mixed are cut smaller, as the reader holds one of each.
constexpr size_t blockFrames = 4096;

struct Chunk {
  std::vector<float> v;  // interleaved stereo; none for silence
  int64_t at = 0;        // its first frame
  size_t silent = 0;     // frames of silence it stands for, without v
  size_t frames() const { return v.empty() ? silent : v.size() / 2; }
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
// frames, a run of it as one chunk. Used by one thread.
class Cutter {
 public:
  Cutter(size_t frames, Pool& pool) : frames_(frames), pool_(pool) {}

  // Where the next value belongs, before any is put.
  void from(int64_t frame) { fill_.at = frame; }
  void put(const float* f, size_t values);
  // The chunk being filled goes out as it is.
  void flush();
  // Chunks cut and not yet handed over, and their frames.
  std::vector<Chunk>& made() { return made_; }
  size_t madeFrames() const { return madeFrames_; }
  void handed() {
    made_.clear();
    madeFrames_ = 0;
  }

 private:
  void cut();

  size_t frames_;
  Pool& pool_;
  Chunk fill_;  // fill_.at: the frame its first value belongs to
  std::vector<Chunk> made_;
  size_t madeFrames_ = 0;
  std::vector<std::vector<float>> stock_;  // buffers to fill
};

class ChunkQueue {
 public:
  // lines: one per producer; cap: chunks a line holds before it is full;
  // frames: the chunk size, in which runs of silence are handed out.
  ChunkQueue(size_t lines, size_t cap, size_t frames);

  // ---- Producers, each on its own line.
  // Appends the chunks to the line (emptying chunks). With wait, first
  // blocks while the line is full. False once the line has been dropped or
  // the reading stopped; the chunks are then let go.
  bool put(size_t line, std::vector<Chunk>& chunks, bool wait);
  bool full(size_t line);
  size_t size(size_t line);
  // Wakes the reader if it waits for this line: nothing more comes soon.
  void nudge(size_t line);
  // No more from the line; err: why, when it is not the end of its data.
  void close(size_t line, std::optional<Error> err = std::nullopt);
  // Takes back what the line holds, and refuses more.
  void drop(size_t line);

  // ---- The reader.
  // The line's next chunk, once there is one; none once it is closed and
  // has nothing left (failure says why, if it failed).
  std::optional<Chunk> pop(size_t line);
  // The oldest chunk of any line, once a few are ready, and its line; none
  // once every line is empty and closed, or one has failed.
  std::optional<Chunk> popAny(size_t& line);
  std::optional<Error> failure(size_t line);
  std::optional<Error> failure();
  void recycle(Chunk c);
  // Every wait ends, and producers are refused.
  void stop();
  Pool& pool() { return pool_; }

  // Called, without the queue's lock, as the reader starts to wait for a
  // line that has nothing.
  std::function<void(size_t line)> waiting;

 private:
  struct Line {
    std::deque<Chunk> q;
    std::deque<uint64_t> order;  // when each chunk came
    bool closed = false, dropped = false;
    std::optional<Error> failure;
  };
  Chunk front(Line& l);
  bool anyFailed() const;

  // Chunks ready that wake the reader.
  static constexpr size_t wakeAt = 8;
  size_t cap_, frames_;
  std::mutex m_;
  std::condition_variable ready_, room_;
  std::vector<Line> lines_;
  size_t total_ = 0;
  uint64_t count_ = 0;
  int waiting_ = -1;  // the line the reader waits for; -2 for any
  bool stopped_ = false;
  Pool pool_;
};

}  // namespace media
