// Where the legs of a long track meet: leg k (from 1 on) starts inside
// the track and meets, at a sample J_k of its choosing, the leg that holds
// the sound just before it: leg k - 1, or an earlier leg reading on in
// its place. What each tells the other, and whether a leg's sound may
// stand for what reading from the start gives there.
#pragma once

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "media/sound/sound.h"

namespace media {

// Shared by the legs' threads, under one lock. A verdict is given only by
// a holder whose own sound stands (leg 0, or a leg joined so), so that it
// is final; a leg met by damage later loses its stretch all the same.
// Every wait ends when the leg waited for leaves or the reading stops.
class Joins {
 public:
  enum class Verdict { pending, joined, refused };

  explicit Joins(size_t legs) : meet_(legs) {}

  // ---- Leg 0: its first frame has come, with this delay found.
  void started(double shift) {
    std::lock_guard lock(m_);
    shift_ = shift;
    cv_.notify_all();
  }
  // The other legs: leg 0's delay, or none when it will not come.
  std::optional<double> shift() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return shift_ || meet_[0].gone || stopped_; });
    if (stopped_) return std::nullopt;
    return shift_;
  }

  // ---- Leg k, where it meets the leg before.
  // Where its sound stands from: J_k.
  void from(size_t k, int64_t at) {
    std::lock_guard lock(m_);
    meet_[k].at = at;
    cv_.notify_all();
  }
  // Its state at its first frame from J_k on, and its sound from J_k.
  void offer(size_t k, const ff::Sound::Mark& mark, std::vector<float> sound) {
    std::lock_guard lock(m_);
    Meeting& m = meet_[k];
    m.mark = mark;
    m.sound = std::move(sound);
    m.offered = true;
    cv_.notify_all();
  }
  // It met damage, which a demuxer or a parser may cut otherwise after a
  // seek than from the start, or a decoder's state it does not share: its
  // sound cannot stand, even once joined.
  void damaged(size_t k) {
    std::lock_guard lock(m_);
    Meeting& m = meet_[k];
    m.damaged = true;
    if (m.verdict == Verdict::pending) m.verdict = Verdict::refused;
    cv_.notify_all();
  }
  // It gives up before offering: its decoder's state does not settle.
  void unsettled(size_t k) {
    std::lock_guard lock(m_);
    meet_[k].unsettled = true;
    cv_.notify_all();
  }
  // Whether its sound stands from J_k, once the holder has said.
  bool confirmed(size_t k) {
    std::unique_lock lock(m_);
    Meeting& m = meet_[k];
    cv_.wait(lock, [&] { return m.verdict != Verdict::pending || stopped_; });
    return m.verdict == Verdict::joined && !m.damaged && !stopped_;
  }

  // ---- The leg that holds the sound up to meeting t.
  // J_t, or none when leg t will not give one.
  std::optional<int64_t> at(size_t t) {
    std::unique_lock lock(m_);
    Meeting& m = meet_[t];
    cv_.wait(lock, [&] { return m.at || m.gone || m.unsettled || m.damaged || stopped_; });
    if (m.damaged || stopped_) return std::nullopt;
    return m.at;
  }
  // Whether the holder's own state and sound (from J_t, at least as long as
  // what leg t offered; more is asked for by returning none) agree with
  // leg t's, which it waits for. The verdict is final.
  std::optional<bool> check(size_t t, size_t holder, const ff::Sound::Mark& mark,
                            const std::vector<float>& sound) {
    std::unique_lock lock(m_);
    Meeting& m = meet_[t];
    cv_.wait(lock, [&] { return m.offered || m.gone || m.unsettled || m.damaged || stopped_; });
    if (m.verdict != Verdict::pending) return false;
    bool usable = m.offered && !m.failed && !m.damaged && !stopped_;
    if (usable && sound.size() < m.sound.size()) return std::nullopt;
    bool same = usable && mark.alike(m.mark) &&
                std::memcmp(sound.data(), m.sound.data(), m.sound.size() * sizeof(float)) == 0;
    m.verdict = same ? Verdict::joined : Verdict::refused;
    m.holder = holder;
    m.sound = {};
    cv_.notify_all();
    return same;
  }
  // The holder passes meeting t by: its end came first, or J_t was behind it.
  void refuse(size_t t) {
    std::lock_guard lock(m_);
    Meeting& m = meet_[t];
    if (m.verdict == Verdict::pending) m.verdict = Verdict::refused;
    cv_.notify_all();
  }
  // The holder, its sound past J_t held once joined: whether it must read on
  // from where it stands, as leg t met damage before it left.
  bool park(size_t t) {
    std::unique_lock lock(m_);
    Meeting& m = meet_[t];
    cv_.wait(lock, [&] { return m.gone || m.damaged || stopped_; });
    return m.damaged && !stopped_;
  }

  // ---- Every leg.
  // Leg k leaves; end: where its sound ended when it read to the end of the
  // file. True when its sound stands, so that its failure is the reading's.
  bool leave(size_t k, bool ok, std::optional<int64_t> end) {
    std::lock_guard lock(m_);
    Meeting& m = meet_[k];
    m.gone = true;
    m.failed = !ok;
    m.end = end;
    cv_.notify_all();
    return stands(k);
  }
  void stop() {
    std::lock_guard lock(m_);
    stopped_ = true;
    cv_.notify_all();
  }

  // ---- The reading, for progress and its outcome.
  // Whether leg k's sound may still stand: leg 0's always.
  bool counts(size_t k) const {
    std::lock_guard lock(m_);
    return k == 0 || (meet_[k].verdict != Verdict::refused && !meet_[k].damaged);
  }
  Verdict verdict(size_t k) const {
    std::lock_guard lock(m_);
    return meet_[k].verdict;
  }
  // J_k, where leg k's sound stands from: 0 for leg 0.
  int64_t joinOf(size_t k) const {
    std::lock_guard lock(m_);
    return k == 0 ? 0 : meet_[k].at.value_or(0);
  }
  bool gaveUp() const {
    std::lock_guard lock(m_);
    for (const Meeting& m : meet_)
      if (m.unsettled) return true;
    return false;
  }
  // Where the whole sound ends once every leg has left: where the last
  // leg of the chain that stands (leg 0, the leg it joined, the leg that
  // one joined...) read to; none when it did not get there.
  std::optional<int64_t> end() const {
    std::lock_guard lock(m_);
    size_t c = 0;
    for (size_t t = 1; t < meet_.size(); t++)
      if (meet_[t].holder == c && stands(t)) c = t;
    return meet_[c].end;
  }

 private:
  struct Meeting {
    std::optional<int64_t> at;  // J, once leg k chose it
    bool offered = false, damaged = false, unsettled = false;
    bool gone = false, failed = false;
    std::optional<int64_t> end;
    ff::Sound::Mark mark;
    std::vector<float> sound;
    Verdict verdict = Verdict::pending;
    size_t holder = 0;  // who joined it
  };
  bool stands(size_t k) const {
    return k == 0 || (meet_[k].verdict == Verdict::joined && !meet_[k].damaged);
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Meeting> meet_;  // by leg; leg 0's holds its leaving alone
  std::optional<double> shift_;
  bool stopped_ = false;
};

}  // namespace media
