// One half of a long track, from the file to stereo float chunks, on a
// thread of its own: the first reads from the start, as reading alone does;
// the second from a little before the middle, its sound kept from where it
// chooses (J), until the join says which sound stands.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "media/sound/chunks.h"
#include "media/sound/join.h"
#include "media/sound/sound.h"

namespace media {

// The second half starts decoding this long before the middle, in seconds.
constexpr double leadSeconds = 1;

class Half {
 public:
  enum class Role { first, second };
  // The part a half plays.
  struct Plan {
    Role role = Role::first;
    Join* join = nullptr;
    double middle = 0;  // seconds on the timeline
    int trust = 0;      // trustAfter of the track
  };

  // Its chunks go to lane of chunks.
  Half(std::shared_ptr<Input> input, int index, double start, double end, int rate,
       ChunkQueue& chunks, size_t lane, Plan plan);
  ~Half();
  Half(const Half&) = delete;
  Half& operator=(const Half&) = delete;

  // Starts the thread; the returned future tells whether the track opened.
  std::future<std::optional<Error>> start();

 private:
  struct Reading;  // what the thread owns

  void first();
  void second();
  bool open(Reading& r, Error& err);
  bool read(Reading& r);
  void feed(Reading& r, const AVPacket* pkt);
  void drain(Reading& r);
  void look(Reading& r, int64_t pos);
  void take(Reading& r, const ff::Sound::Piece& p);
  void compare(Reading& r, const float* f, int64_t pos, int n);
  void keep(Reading& r, const float* f, size_t values);
  void goAlone(Reading& r);
  void emit(Reading& r, bool all);

  std::shared_ptr<Input> input_;
  int index_;
  double start_;
  double end_;  // the asset's duration, which may be unknown
  int rate_;
  ChunkQueue& chunks_;
  size_t lane_;
  Plan plan_;
  std::promise<std::optional<Error>> opened_;
  std::thread thread_;
};

}  // namespace media
