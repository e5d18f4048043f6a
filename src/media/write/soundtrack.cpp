/*
 * Decodes one track and encodes it as AAC on a worker thread, which hands its packets over through
 * a queue. open() must succeed before start(), as run() uses what it set up without checking.
 * run() reads, step() feeds the track's own packets to the decoder, and encode() moves the result
 * through the encoder into out_, where next() takes it. m_ guards out_, allowed_ and done_;
 * changed_ wakes both sides.
 */
#include "media/write/soundtrack.h"

#include <pthread.h>

#include <chrono>
#include <cmath>

namespace media::ff {

Soundtrack::Soundtrack(Input& in, int index, double start, double duration,
                       const std::atomic<bool>& cancelled)
    : in_(in), index_(index), start_(start), duration_(duration), cancelled_(cancelled) {}

Soundtrack::~Soundtrack() {
  {
    // Set under the lock, so that the worker cannot test its condition, miss the notify and then
    // sleep through the join.
    std::lock_guard l(m_);
    stop_.store(true);
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Soundtrack::open(Error& err) {
  fmt_ = reopen(in_, {index_}, err);
  if (!fmt_) return false;
  const AVCodecParameters* par = in_.params.at(size_t(index_)).get();
  if (!aac_.open(par->sample_rate, par->ch_layout.nb_channels, err)) return false;
  sound_ = std::make_unique<Sound>(aac_.form(), start_, duration_, false);
  return sound_->open(in_, fmt_->streams[index_], err);
}

void Soundtrack::start() {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "tessivo-sound");
    run();
  });
}

void Soundtrack::allow(double t) {
  {
    std::lock_guard l(m_);
    // The bound only rises; a lower or equal t changes nothing.
    if (t <= allowed_) return;
    allowed_ = t;
  }
  changed_.notify_all();
}

void Soundtrack::run() {
  Packet pkt(av_packet_alloc());
  bool ok = pkt != nullptr;
  if (!ok) failure_ = error("mémoire insuffisante", AVERROR(ENOMEM));
  while (ok && !stopped()) {
    {
      std::unique_lock l(m_);
      // Both start at 0, so nothing is read before the first allow() above 0.
      changed_.wait(l, [&] { return stopped() || made() < allowed_; });
    }
    if (stopped()) break;
    int rc = av_read_frame(fmt_.get(), pkt.get());
    if (rc < 0) {
      Error err;
      if (!endOfFile(fmt_.get(), rc, err)) {
        failure_ = err;
        ok = false;
        break;
      }
      // The end: the decoder, the resampler and the encoder drained.
      sound_->feed(nullptr);
      ok = encode() && aac_.finish();
      // A failure encode() has already set is kept.
      if (!ok && !failure_) failure_ = aac_.failure().value_or(Error{"?"});
      break;
    }
    ok = step(pkt.get());
    av_packet_unref(pkt.get());
  }
  // Also reached after a stop or a failure: what the encoder still holds is queued before done_ is
  // set.
  std::vector<Packet> last;
  while (Packet p = aac_.next()) last.push_back(std::move(p));
  {
    std::lock_guard l(m_);
    for (Packet& p : last) out_.push_back(std::move(p));
    done_ = true;
  }
  changed_.notify_all();
}

bool Soundtrack::step(AVPacket* pkt) {
  if (pkt->stream_index != index_) return true;
  sound_->feed(pkt);
  return encode();
}

// What the sound has from the packets fed so far goes to the encoder, and
// what the encoder made goes in line.
bool Soundtrack::encode() {
  Sound::Piece p;
  bool more = true;
  while (more) {
    switch (sound_->next(p)) {
      case Sound::Next::piece:
        if (!aac_.push(p.planes, p.n, p.at)) {
          failure_ = aac_.failure().value_or(Error{"?"});
          return false;
        }
        break;
      case Sound::Next::packet:
        more = false;
        break;
      case Sound::Next::end:
        if (sound_->failure()) {
          failure_ = *sound_->failure();
          return false;
        }
        more = false;
        break;
    }
  }
  // 96000 given at a rate of 48000 is 2.0 s; with allowed_ at 2.0 the worker then waits.
  made_.store(double(sound_->given()) / aac_.form().rate, std::memory_order_relaxed);
  // Gathered before locking, so that next() is not held up by the encoder.
  std::vector<Packet> got;
  while (Packet q = aac_.next()) got.push_back(std::move(q));
  if (!got.empty()) {
    {
      std::lock_guard l(m_);
      for (Packet& q : got) out_.push_back(std::move(q));
    }
    changed_.notify_all();
  }
  return true;
}

Taken Soundtrack::next(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  std::unique_lock l(m_);
  while (true) {
    // Looked at before done_, so that queued packets come out ahead of the end.
    if (!out_.empty()) {
      Packet p = std::move(out_.front());
      out_.pop_front();
      return {std::move(p), false};
    }
    if (done_ || stopped()) return {nullptr, true};
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return {nullptr, false};
    // Woken at least every 100 ms, as a change of cancelled_ need not come with a notify.
    changed_.wait_until(l, std::min(until, now + std::chrono::milliseconds(100)));
  }
}

}  // namespace media::ff
