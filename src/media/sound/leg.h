// One leg of a long track, from the file to stereo float chunks, on a
// thread of its own: leg 0 reads from the start, as reading alone does;
// leg k from a little before its place inside the track, its sound kept
// from where it chooses (J_k), until the leg before has met it there
// (join.h). Each leg reads on to the next meeting, where it is the holder;
// a leg refused, or met by damage, hands its stretch back to its holder,
// which reads on.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "media/sound/chunks.h"
#include "media/sound/join.h"
#include "media/sound/sound.h"

namespace media {

// A leg starts decoding this long before its place, in seconds.
constexpr double leadSeconds = 1;

class Leg {
 public:
  // What a leg plays among the others.
  struct Plan {
    size_t k = 0;   // its number, and its lane of chunks
    Joins* joins = nullptr;
    std::vector<double> places;  // where each leg's stretch begins, seconds on the timeline
    int trust = 0;               // trustAfter of the track
    bool noise = false;          // its decoder counts the bands it fills with noise
  };

  Leg(std::shared_ptr<Input> input, int index, double start, double end, int rate,
       ChunkQueue& chunks, Plan plan);
  ~Leg();
  Leg(const Leg&) = delete;
  Leg& operator=(const Leg&) = delete;

  // Starts the thread; the returned future tells whether the track opened.
  std::future<std::optional<Error>> start();

 private:
  struct Reading;  // what the thread owns

  void run();
  bool inside(Reading& r);
  bool open(Reading& r, Error& err);
  bool read(Reading& r);
  void feed(Reading& r, const AVPacket* pkt);
  void cannotStand(Reading& r);
  void drain(Reading& r);
  void look(Reading& r, int64_t pos);
  void take(Reading& r, const ff::Sound::Piece& p);
  void compare(Reading& r, const float* f, int64_t pos, int n);
  void keep(Reading& r, const float* f, size_t values);
  void pass(Reading& r);
  void readAlone(Reading& r);
  void goAlone(Reading& r);
  // What emit hands on: whole chunks once a few are ready, every whole
  // chunk, or every chunk and the one being filled.
  enum class Hand { batch, whole, all };
  void emit(Reading& r, Hand how);

  std::shared_ptr<Input> input_;
  int index_;
  double start_;
  double end_;  // the asset's duration, which may be unknown
  int rate_;
  ChunkQueue& chunks_;
  Plan plan_;
  std::promise<std::optional<Error>> opened_;
  std::thread thread_;
};

}  // namespace media
