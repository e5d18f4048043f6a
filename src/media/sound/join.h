// Where the two halves of a long track meet: what each tells the other, and
// whether the second half's sound may stand for the first's.
#pragma once

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "media/sound/sound.h"

namespace media {

// Where the two halves of a track meet; shared by their threads. Every wait
// ends when the other side leaves or the reading stops.
class Join {
 public:
  enum class Verdict { pending, joined, refused };

  // The first half: its first frame has come, with this delay found.
  void started(double shift) {
    std::lock_guard lock(m_);
    shift_ = shift;
    aStarted_ = true;
    cv_.notify_all();
  }
  // The second half: the first half's delay, or none when it will not come.
  std::optional<double> shift() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return aStarted_ || aGone_ || stopped_; });
    if (!aStarted_ || stopped_) return std::nullopt;
    return shift_;
  }
  // The second half: where its sound stands from.
  void from(int64_t at) {
    std::lock_guard lock(m_);
    at_ = at;
    cv_.notify_all();
  }
  // The first half: J, or none when the second half will not give one.
  std::optional<int64_t> at() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return at_ >= 0 || bGone_ || stopped_ || damaged_; });
    if (at_ < 0 || stopped_ || damaged_) return std::nullopt;
    return at_;
  }
  // The second half: its state at its first frame from J on, and its sound
  // from J.
  void offer(const ff::Sound::Mark& mark, std::vector<float> sound) {
    std::lock_guard lock(m_);
    mark_ = mark;
    sound_ = std::move(sound);
    offered_ = true;
    cv_.notify_all();
  }
  // The first half: whether its own state and sound (from J, at least as long
  // as what the second half offered; more is asked for by returning none)
  // agree with the second half's, which it waits for. The verdict is final.
  std::optional<bool> check(const ff::Sound::Mark& mark, const std::vector<float>& sound) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return offered_ || bGone_ || stopped_ || damaged_; });
    bool usable = offered_ && !bFailed_ && !stopped_ && !damaged_;
    if (usable && sound.size() < sound_.size()) return std::nullopt;
    bool same = usable && mark.alike(mark_) &&
                std::memcmp(sound.data(), sound_.data(), sound_.size() * sizeof(float)) == 0;
    verdict_ = same ? Verdict::joined : Verdict::refused;
    sound_ = {};
    cv_.notify_all();
    return same;
  }
  // The first half gives up on the second: its end came first.
  void refuse() {
    std::lock_guard lock(m_);
    if (verdict_ == Verdict::pending) verdict_ = Verdict::refused;
  }
  // The second half has met damage, which a demuxer or a parser may cut
  // otherwise after a seek than from the start: its sound cannot stand,
  // even once joined.
  void damaged() {
    std::lock_guard lock(m_);
    damaged_ = true;
    verdict_ = Verdict::refused;
    cv_.notify_all();
  }
  // The second half gives up: its decoder's state does not settle.
  void unsettled() {
    std::lock_guard lock(m_);
    unsettled_ = true;
  }
  bool gaveUp() const {
    std::lock_guard lock(m_);
    return unsettled_;
  }
  // The first half, its sound held once joined: whether it must read on
  // alone from where it stands, as the second half met damage before its
  // end.
  bool park() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return bGone_ || stopped_ || damaged_; });
    return damaged_ && !stopped_;
  }
  // A half leaves; end: where its sound ended, when it got there. True for
  // the second half when its sound stands, so that its failure is the
  // reading's.
  bool leave(bool first, bool ok, int64_t end) {
    std::lock_guard lock(m_);
    if (first) {
      aGone_ = true;
      aEnd_ = end;
    } else {
      bGone_ = true;
      bFailed_ = !ok;
      bEnd_ = end;
    }
    cv_.notify_all();
    return !first && verdict_ == Verdict::joined;
  }
  void stop() {
    std::lock_guard lock(m_);
    stopped_ = true;
    cv_.notify_all();
  }
  Verdict verdict() const {
    std::lock_guard lock(m_);
    return verdict_;
  }
  // Where the whole sound ends, once both halves have left.
  int64_t end() const {
    std::lock_guard lock(m_);
    return verdict_ == Verdict::joined ? bEnd_ : aEnd_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool aStarted_ = false, aGone_ = false, bGone_ = false, bFailed_ = false, offered_ = false;
  bool damaged_ = false, unsettled_ = false;
  bool stopped_ = false;
  double shift_ = 0;
  int64_t at_ = -1, aEnd_ = -1, bEnd_ = -1;
  ff::Sound::Mark mark_;
  std::vector<float> sound_;
  Verdict verdict_ = Verdict::pending;
};

}  // namespace media
