/*
 * Scales pictures over a ring of slots, each with a thread of its own. Picture n goes through slot
 * n % size: put queues it there, the slot's thread scales it, and next waits on the oldest slot,
 * so the order holds whichever thread finishes first. One mutex guards the slots' states, and one
 * condition variable announces every change of them, to the threads and to the caller alike.
 */
#include "media/picture/scaling.h"

#include <pthread.h>

#include <cstring>

#include "media/picture/scale.h"

namespace media::ff {

// One thread, its scalers and the picture it has in hand.
struct Scaling::Slot {
  enum class State { empty, queued, done, failed };
  State state = State::empty;
  Frame src, out;
  std::optional<Inset> inset;
  std::unique_ptr<Scaler> whole, inner;
  Frame innerOut;
  std::thread thread;
};

namespace {

Frame picture(int w, int h) {
  Frame f(av_frame_alloc());
  if (!f) return nullptr;
  f->format = AV_PIX_FMT_YUV420P;
  f->width = w;
  f->height = h;
  if (av_frame_get_buffer(f.get(), scaledAlign) < 0) return nullptr;
  return f;
}

}  // namespace

Scaling::Scaling(const ScaledForm& form, int threads) : form_(form) {
  for (int i = 0; i < std::max(1, threads); i++) slots_.push_back(std::make_unique<Slot>());
  for (auto& s : slots_) {
    Slot* slot = s.get();
    slot->thread = std::thread([this, slot] {
      pthread_setname_np(pthread_self(), "tessivo-scale");
      run(*slot);
    });
  }
}

// A picture being scaled is finished before its thread ends; one still queued is dropped.
Scaling::~Scaling() {
  {
    std::lock_guard lock(m_);
    stopped_ = true;
  }
  changed_.notify_all();
  for (auto& s : slots_) s->thread.join();
}

bool Scaling::put(const AVFrame* src, std::optional<Inset> inset) {
  Frame ref(av_frame_alloc());
  if (!ref || av_frame_ref(ref.get(), src) < 0) return false;
  std::lock_guard lock(m_);
  // The slot is not checked here, so the caller asks room first: with 3 slots, picture 4 takes
  // slot 1, which picture 1 must have left.
  Slot& s = *slots_[put_ % slots_.size()];
  s.src = std::move(ref);
  s.inset = inset;
  s.state = Slot::State::queued;
  put_++;
  changed_.notify_all();
  return true;
}

Frame Scaling::next() {
  std::unique_lock lock(m_);
  // A failure is final: pictures put after the failed one are not given out, even if they were
  // scaled.
  if (taken_ == put_ || failed_) return nullptr;
  Slot& s = *slots_[taken_ % slots_.size()];
  changed_.wait(lock, [&] { return s.state == Slot::State::done || s.state == Slot::State::failed; });
  taken_++;
  if (s.state == Slot::State::failed) {
    failed_ = true;
    s.state = Slot::State::empty;
    return nullptr;
  }
  s.state = Slot::State::empty;
  return std::move(s.out);
}

void Scaling::run(Slot& s) {
  std::unique_lock lock(m_);
  while (true) {
    changed_.wait(lock, [&] { return stopped_ || s.state == Slot::State::queued; });
    if (stopped_) return;
    // Scaling runs unlocked so that the slots work side by side; next leaves this slot alone until
    // its state is done or failed.
    lock.unlock();
    bool ok = scale(form_, s);
    s.src.reset();
    lock.lock();
    s.state = ok ? Slot::State::done : Slot::State::failed;
    changed_.notify_all();
  }
}

// The picture scaled whole, or scaled to the inset and laid on black in the
// middle of the proxy's picture, each side on an even line.
bool Scaling::scale(const ScaledForm& form, Slot& s) {
  const AVFrame* fr = s.src.get();
  // A new buffer for each picture, since next moves the last one out to the caller; innerOut stays
  // here and is reused.
  s.out = picture(form.w, form.h);
  if (!s.out) return false;
  if (!s.inset) {
    if (!s.whole) {
      s.whole = std::make_unique<Scaler>(form.w, form.h, form.range, form.space);
      s.whole->setPeak(form.peak);
    }
    if (!s.whole->run(fr, s.out.get())) return false;
  } else {
    int iw = s.inset->w, ih = s.inset->h;
    if (!s.innerOut || s.innerOut->width != iw || s.innerOut->height != ih) {
      s.innerOut = picture(iw, ih);
      if (!s.innerOut) return false;
      s.inner = std::make_unique<Scaler>(iw, ih, form.range, form.space);
      s.inner->setPeak(form.peak);
    }
    if (!s.inner->run(fr, s.innerOut.get())) return false;
    AVFrame* d = s.out.get();
    const AVFrame* in = s.innerOut.get();
    int black = form.range == AVCOL_RANGE_JPEG ? 0 : 16;
    for (int p = 0; p < 3; p++) {
      int h = p ? form.h / 2 : form.h;
      int w = p ? form.w / 2 : form.w;
      for (int y = 0; y < h; y++)
        memset(d->data[p] + ptrdiff_t(y) * d->linesize[p], p ? 128 : black, size_t(w));
    }
    // Half the margin, rounded down to even so that chroma starts on a whole sample: 1438 in 1920
    // leaves 482, so x0 is 240 and the right bar 242.
    int x0 = (form.w - iw) / 4 * 2, y0 = (form.h - ih) / 4 * 2;
    for (int p = 0; p < 3; p++) {
      int sh = p ? 1 : 0;
      for (int y = 0; y < ih >> sh; y++)
        memcpy(d->data[p] + ptrdiff_t((y0 >> sh) + y) * d->linesize[p] + (x0 >> sh),
               in->data[p] + ptrdiff_t(y) * in->linesize[p], size_t(iw >> sh));
    }
  }
  s.out->pts = fr->pts;
  return true;
}

}  // namespace media::ff
