/*
 * Runs a decoder on its own thread between two bounded queues that share one mutex and one
 * condition variable. A caller feeds packets with offer and collects pictures with take; each side
 * sleeps when its queue gives it nothing to do. A null packet drains the decoder and ends the
 * thread, after which finished_ releases any waiter.
 */
#include "media/picture/decoding.h"

#include <pthread.h>

namespace media::ff {

Decoding::~Decoding() {
  {
    std::lock_guard lock(m_);
    stopped_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Decoding::offer(const AVPacket* pkt) {
  Packet p;
  if (pkt) {
    p.reset(av_packet_alloc());
    if (!p || av_packet_ref(p.get(), pkt) < 0) {
      std::lock_guard lock(m_);
      // True although nothing was queued: false would mean a full line and have the caller retry.
      if (!failure_) failure_ = error("erreur de décodage", AVERROR(ENOMEM));
      return true;
    }
  }
  std::lock_guard lock(m_);
  if (finished_) return true;  // nothing more is decoded: failure says why
  if (in_.size() >= packets) return false;
  in_.push_back(std::move(p));
  if (!thread_.joinable())
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "tessivo-decode");
      run();
    });
  changed_.notify_all();
  return true;
}

Frame Decoding::take(Wait w) {
  std::unique_lock lock(m_);
  if (w != Wait::no)
    changed_.wait(lock, [&] {
      // A ready picture ends either wait, so with Wait::end the caller repeats until it gets null.
      return !out_.empty() || finished_ || (w == Wait::room && in_.size() < packets);
    });
  if (out_.empty()) return nullptr;
  Frame f = std::move(out_.front());
  out_.pop_front();
  changed_.notify_all();
  return f;
}

std::optional<Error> Decoding::failure() {
  std::lock_guard lock(m_);
  return failure_;
}

void Decoding::run() {
  Frame frame(av_frame_alloc());
  int64_t refused = 0;  // refused packets are skipped: what follows goes on
  std::unique_lock lock(m_);
  while (frame) {
    changed_.wait(lock, [&] { return stopped_ || !in_.empty(); });
    if (stopped_) return;
    Packet p = std::move(in_.front());
    in_.pop_front();
    changed_.notify_all();
    // Decoding runs unlocked: the callback below locks m_ itself, and offer and take must go on
    // meanwhile.
    lock.unlock();
    Step step = decode(dec_, p.get(), frame.get(), refused, [&](AVFrame* fr) {
      Frame f(av_frame_alloc());
      if (!f) return false;
      av_frame_move_ref(f.get(), fr);
      std::unique_lock held(m_);
      changed_.wait(held, [&] { return stopped_ || out_.size() < pictures; });
      if (stopped_) return false;
      out_.push_back(std::move(f));
      changed_.notify_all();
      return true;
    });
    lock.lock();
    // Tested before step, since a stop also makes the callback return false and is no decoding
    // error.
    if (stopped_) return;
    if (step != Step::more) {
      failure_ = error("erreur de décodage", AVERROR(ENOMEM));
      break;
    }
    if (!p) break;
  }
  if (!frame) failure_ = error("erreur de décodage", AVERROR(ENOMEM));
  finished_ = true;
  changed_.notify_all();
}

}  // namespace media::ff
