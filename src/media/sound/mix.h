// The tracks of a mix, read from one opening of the file: one thread demuxes
// and hands each track its packets; a pool of as many threads as there are
// cores or tracks, whichever is fewer, decodes them, each track always on
// the same thread (a single track is decoded by the demuxing thread itself),
// placed on the asset's timeline and converted to stereo float at the
// output rate, in chunks of a fixed number of samples counted from the
// timeline's start. Memory is bounded whatever the file's interleaving, the
// number of tracks or how much sound one packet makes: a track that has
// nothing to give for long (it ended early, or pauses) is read on from an
// opening of its own rather than holding every other track's packets
// meanwhile.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "media/ff.h"
#include "media/sound/chunks.h"
#include "media/sound/sound.h"

namespace media {

class Mix {
 public:
  Mix(std::shared_ptr<Input> in, const std::vector<const Track*>& tracks, double start, double end,
      int rate);
  ~Mix();
  Mix(const Mix&) = delete;
  Mix& operator=(const Mix&) = delete;

  // Opens the tracks and starts the threads; the failure when it cannot.
  std::optional<Error> start();

  size_t lanes() const;
  // The lane's next chunk, or none once it has no more: its failure, if any,
  // is then in failure.
  std::optional<Chunk> pop(size_t lane, std::optional<Error>& failure);
  void recycle(Chunk c) { queue_->recycle(std::move(c)); }

 private:
  struct Lane;

  bool runnable(const Lane& l) const;
  bool schedule(size_t lane, bool wake = true);
  bool starved() const;
  void demux();
  ff::Packet shell();
  void give(size_t lane, ff::Packet p);
  void work(size_t w);
  void run(size_t lane, std::unique_lock<std::mutex>& lock);
  void finish(Lane& l, std::optional<Error> failure = std::nullopt);
  bool take(Lane& l, const ff::Sound::Piece& piece);
  const AVPacket* readOwn(Lane& l, std::optional<Error>& failure);

  std::shared_ptr<Input> in_;
  double start_, end_;
  int rate_;
  ff::Format fmt_;
  ff::Packet pkt_;
  std::vector<std::vector<size_t>> lanesOf_;  // by stream index
  size_t chunk_ = chunkSamples;               // samples
  size_t cap_ = 2;                            // chunks a track may have ready
  size_t hold_ = 0;                           // samples a track makes before it hands them over
  size_t workers_ = 0;
  std::unique_ptr<ChunkQueue> queue_;

  std::mutex m_;
  std::condition_variable room_;
  std::vector<std::condition_variable> work_;  // one per decoding thread
  std::deque<Lane> lanes_;
  std::vector<std::deque<size_t>> runnable_;  // lanes waiting their turn, per decoding thread
  std::vector<ff::Packet> used_;
  size_t queued_ = 0;    // what the packets waiting cost, in bytes
  size_t finished_ = 0;  // lanes
  std::optional<Error> readError_;
  int waiting_ = -1;  // the lane the reader waits for
  bool stopped_ = false;
  bool demuxWaits_ = false;
  std::atomic<bool> stopping_{false};  // stopped_, read without the lock
  std::thread demuxer_;
  std::vector<std::thread> pool_;
};

}  // namespace media
