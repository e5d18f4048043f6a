// Reading audio. Each listed track runs on a thread of its own: demuxed,
// decoded, placed on the asset's timeline and converted to stereo float at the
// output rate, in chunks of a fixed number of frames counted from the
// timeline's start. The reader sums the chunks of the same position.
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/opt.h>
}

#include "media/ff.h"

namespace media {

namespace {

constexpr size_t blockFrames = 4096;
constexpr size_t queueChunks = 32;  // about 2.7 s at 48 kHz, per track

using Chunk = std::vector<float>;  // interleaved stereo

// Converted chunks handed from a track's thread to the reader, and used
// chunks handed back to be filled again. The reader sleeps until a few chunks
// are ready, so that the threads wake each other seldom.
class ChunkQueue {
 public:
  // Blocks while full; false once the reader has stopped listening.
  bool push(Chunk c) {
    std::unique_lock lock(m_);
    changed_.wait(lock, [&] { return stopped_ || q_.size() < queueChunks; });
    if (stopped_) return false;
    q_.push_back(std::move(c));
    if (q_.size() >= wakeAt) changed_.notify_all();
    return true;
  }
  // No more chunks; err says why when it is not the end of the data.
  void close(std::optional<Error> err) {
    std::lock_guard lock(m_);
    closed_ = true;
    err_ = std::move(err);
    changed_.notify_all();
  }
  // The next chunk, or none once closed and empty.
  std::optional<Chunk> pop() {
    std::unique_lock lock(m_);
    if (q_.empty()) changed_.wait(lock, [&] { return closed_ || q_.size() >= wakeAt; });
    if (q_.empty()) return std::nullopt;
    Chunk c = std::move(q_.front());
    q_.pop_front();
    if (q_.size() + wakeAt <= queueChunks) changed_.notify_all();
    return c;
  }
  void recycle(Chunk c) {
    std::lock_guard lock(m_);
    if (spare_.size() < queueChunks + 2) spare_.push_back(std::move(c));
  }
  // An empty chunk, from those handed back when there is one.
  Chunk fresh() {
    std::lock_guard lock(m_);
    if (spare_.empty()) return {};
    Chunk c = std::move(spare_.back());
    spare_.pop_back();
    c.clear();
    return c;
  }
  void stop() {
    std::lock_guard lock(m_);
    stopped_ = true;
    changed_.notify_all();
  }
  std::optional<Error> error() {
    std::lock_guard lock(m_);
    return err_;
  }

 private:
  static constexpr size_t wakeAt = 8;
  std::mutex m_;
  std::condition_variable changed_;
  std::deque<Chunk> q_;
  std::vector<Chunk> spare_;
  bool closed_ = false, stopped_ = false;
  std::optional<Error> err_;
};

// One track from the file to stereo float chunks. Everything it owns is made
// and used on its own thread, so that no memory it writes sits beside what
// another thread writes. Each track reads the file for itself: handing
// packets between threads costs more than reading the file again.
class Source {
 public:
  Source(std::string path, int index, double start, double end, int rate)
      : path_(std::move(path)), index_(index), start_(start), end_(end), rate_(rate) {}
  ~Source() {
    chunks_.stop();
    if (thread_.joinable()) thread_.join();
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Starts the thread; the returned future tells whether the track opened.
  std::future<std::optional<Error>> start() {
    auto opened = opened_.get_future();
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "tessivo-audio");
      run();
    });
    return opened;
  }
  ChunkQueue& chunks() { return chunks_; }

 private:
  // What the thread owns; it lives and dies on that thread.
  struct State {
    ff::Format fmt;
    AVStream* st = nullptr;
    ff::Codec dec;
    ff::Packet pkt;
    ff::Frame frame;
    ff::Swr swr;
    int inRate = 0;  // what the resampler takes now
    AVSampleFormat inFmt = AV_SAMPLE_FMT_NONE;
    AVChannelLayout inLayout{};
    int64_t next = 0;  // next input sample expected, from the timeline's 0
    Chunk fifo;
    std::vector<uint8_t> zeros;
    std::optional<Error> failure;
    bool done = false;  // the reader stopped listening, or a failure
    ~State() { av_channel_layout_uninit(&inLayout); }
  };

  void run();
  bool open(State& s, Error& err);
  void decode(State& s, const AVPacket* pkt);
  void place(State& s, const AVFrame* fr);
  bool configure(State& s, const AVFrame* fr);
  void convert(State& s, const uint8_t** in, int n);
  void silence(State& s, int64_t n);
  void emit(State& s, bool all);
  void fault(State& s, Error e) {
    if (!s.failure) s.failure = std::move(e);
    s.done = true;
  }

  std::string path_;
  int index_;
  double start_;
  double end_;  // the asset's duration, which may be unknown
  int rate_;
  std::promise<std::optional<Error>> opened_;
  ChunkQueue chunks_;
  std::thread thread_;
};

bool Source::open(State& s, Error& err) {
  s.fmt = ff::openInput(path_, err);
  if (!s.fmt) return false;
  if (index_ < 0 || unsigned(index_) >= s.fmt->nb_streams) {
    err = {"piste introuvable dans le fichier"};
    return false;
  }
  for (unsigned i = 0; i < s.fmt->nb_streams; i++)
    if (int(i) != index_) s.fmt->streams[i]->discard = AVDISCARD_ALL;
  s.st = s.fmt->streams[index_];
  // Audio decoders gain little from threads; the tracks of a mix run apart.
  s.dec = ff::openDecoder(s.st->codecpar, s.st->time_base, err, 1);
  if (!s.dec) return false;
  s.pkt.reset(av_packet_alloc());
  s.frame.reset(av_frame_alloc());
  if (!s.pkt || !s.frame) {
    err = ff::error("mémoire insuffisante", AVERROR(ENOMEM));
    return false;
  }
  return true;
}

void Source::run() {
  State s;
  Error err;
  if (!open(s, err)) {
    opened_.set_value(err);
    chunks_.close(std::nullopt);
    return;
  }
  opened_.set_value(std::nullopt);
  while (!s.done) {
    int rc = av_read_frame(s.fmt.get(), s.pkt.get());
    AVIOContext* pb = s.fmt->pb;
    bool ioError = pb && pb->error < 0 && pb->error != AVERROR_EOF;
    if (rc == AVERROR_EOF && !ioError) {
      // The end of the file: drain the decoder, then the resampler.
      decode(s, nullptr);
      if (s.swr && !s.done) convert(s, nullptr, 0);
      if (!s.done) emit(s, true);
      break;
    }
    if (rc < 0) {
      fault(s, ff::error("erreur de lecture du fichier", ioError ? pb->error : rc));
      break;
    }
    if (s.pkt->stream_index == index_) decode(s, s.pkt.get());
    av_packet_unref(s.pkt.get());
  }
  chunks_.close(s.failure);
}

void Source::decode(State& s, const AVPacket* pkt) {
  // A damaged packet is dropped; the gap it leaves is filled with silence
  // when the next frame is placed.
  auto step = ff::decode(s.dec.get(), pkt, s.frame.get(), [&](AVFrame* f) {
    place(s, f);
    emit(s, false);
    return !s.done;
  });
  if (step == ff::Step::failed) fault(s, ff::error("erreur de décodage", AVERROR(ENOMEM)));
}

bool Source::configure(State& s, const AVFrame* fr) {
  AVChannelLayout in{};
  if (fr->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || fr->ch_layout.nb_channels <= 0)
    av_channel_layout_default(&in, std::max(1, fr->ch_layout.nb_channels));
  else
    av_channel_layout_copy(&in, &fr->ch_layout);
  bool same = s.swr && fr->sample_rate == s.inRate && fr->format == s.inFmt &&
              av_channel_layout_compare(&in, &s.inLayout) == 0;
  if (same) {
    av_channel_layout_uninit(&in);
    return true;
  }
  if (s.swr) {
    convert(s, nullptr, 0);  // what the old settings still hold comes first
    s.next = av_rescale(s.next, fr->sample_rate, s.inRate);
  }
  av_channel_layout_uninit(&s.inLayout);
  s.inLayout = in;
  s.inRate = fr->sample_rate;
  s.inFmt = AVSampleFormat(fr->format);

  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  SwrContext* raw = nullptr;
  int rc = swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_FLT, rate_, &s.inLayout, s.inFmt,
                               s.inRate, 0, nullptr);
  s.swr.reset(raw);
  if (rc >= 0 && s.inLayout.nb_channels == 1) {
    // Mono plays unchanged on both sides, not 3 dB down.
    const double both[2] = {1.0, 1.0};
    rc = swr_set_matrix(s.swr.get(), both, 1);
  } else if (rc >= 0) {
    // A fold-down of one track never exceeds full scale.
    rc = av_opt_set_double(s.swr.get(), "rematrix_maxval", 1.0, 0);
  }
  if (rc >= 0) rc = swr_init(s.swr.get());
  if (rc < 0) {
    s.swr.reset();
    fault(s, ff::error("conversion audio impossible", rc));
    return false;
  }
  return true;
}

void Source::convert(State& s, const uint8_t** in, int n) {
  int cap = swr_get_out_samples(s.swr.get(), n);
  if (cap <= 0) return;
  size_t old = s.fifo.size();
  s.fifo.resize(old + size_t(cap) * 2);
  auto* out = reinterpret_cast<uint8_t*>(s.fifo.data() + old);
  int got = swr_convert(s.swr.get(), &out, cap, in, n);
  if (got < 0) {
    s.fifo.resize(old);
    return fault(s, ff::error("conversion audio impossible", got));
  }
  s.fifo.resize(old + size_t(got) * 2);
}

void Source::silence(State& s, int64_t n) {
  const int chunk = 4096;
  int ch = s.inLayout.nb_channels;
  int planes = av_sample_fmt_is_planar(s.inFmt) ? ch : 1;
  int bytes = av_samples_get_buffer_size(nullptr, ch, chunk, s.inFmt, 1);
  if (bytes <= 0) return;
  if (s.zeros.size() < size_t(bytes)) s.zeros.resize(size_t(bytes));
  std::vector<uint8_t*> ptrs(static_cast<size_t>(planes));
  av_samples_fill_arrays(ptrs.data(), nullptr, s.zeros.data(), ch, chunk, s.inFmt, 1);
  // Unsigned 8-bit silence is not zero bytes.
  av_samples_set_silence(ptrs.data(), 0, chunk, ch, s.inFmt);
  while (n > 0 && !s.done) {
    int k = int(std::min<int64_t>(n, chunk));
    convert(s, const_cast<const uint8_t**>(ptrs.data()), k);
    emit(s, false);
    n -= k;
  }
}

void Source::place(State& s, const AVFrame* fr) {
  if (fr->nb_samples <= 0 || fr->sample_rate <= 0) return;
  if (!configure(s, fr)) return;
  int n = fr->nb_samples;
  ff::Placement at;
  if (fr->best_effort_timestamp != AV_NOPTS_VALUE) {
    double t = double(fr->best_effort_timestamp) * av_q2d(s.st->time_base) - start_;
    double limit =
        (std::isfinite(end_) && end_ > 0 ? end_ : double(s.next) / s.inRate + 60) * s.inRate;
    at = ff::place(std::round(t * s.inRate), s.next, n, s.inRate, limit);
  }
  if (at.drop) return;
  if (at.silence > 0) {
    silence(s, at.silence);
    s.next += at.silence;
  }
  auto in = ff::planes(fr, at.skip);
  convert(s, in.data(), n - at.skip);
  s.next += n - at.skip;
}

// Hands out every whole chunk that is ready; with all, the rest as well. The
// buffer itself goes out as the chunk: only what lies past it is copied.
void Source::emit(State& s, bool all) {
  const size_t whole = blockFrames * 2;
  while (!s.done && (s.fifo.size() >= whole || (all && !s.fifo.empty()))) {
    Chunk rest = chunks_.fresh();
    if (s.fifo.size() > whole) {
      rest.assign(s.fifo.begin() + long(whole), s.fifo.end());
      s.fifo.resize(whole);
    }
    std::swap(rest, s.fifo);
    if (!chunks_.push(std::move(rest))) s.done = true;
  }
}

class FFReader : public Reader {
 public:
  explicit FFReader(const Asset& asset)
      : path_(asset.path), start_(asset.start), end_(seconds(asset.duration)) {}

  bool add(const std::vector<const Track*>& tracks, double rate) override {
    if (added_ || tracks.empty() || !std::isfinite(rate)) return false;
    double whole = std::trunc(rate);
    if (whole < minRate || whole > maxRate) return false;
    for (const Track* t : tracks)
      if (!t || t->type != Type::audio) return false;
    tracks_ = tracks;
    rate_ = int(whole);
    added_ = true;
    return true;
  }

  bool start() override {
    if (!added_ || status_ != Status::unknown) return false;
    std::vector<std::future<std::optional<Error>>> opened;
    for (const Track* t : tracks_) {
      sources_.push_back(std::make_unique<Source>(path_, t->index, start_, end_, rate_));
      opened.push_back(sources_.back()->start());
    }
    for (auto& o : opened) {
      auto err = o.get();
      if (err && !error_) error_ = err;
    }
    if (error_) {
      sources_.clear();
      status_ = Status::failed;
      return false;
    }
    status_ = Status::reading;
    return true;
  }

  bool next(Sample& s) override {
    if (status_ != Status::reading) return false;
    // Chunks of the last block go back to be filled again.
    for (auto& [src, c] : held_) src->chunks().recycle(std::move(c));
    held_.clear();
    // Every track gives its chunk of this position, or has ended.
    size_t frames = 0;
    for (auto& src : sources_) {
      auto c = src->chunks().pop();
      if (!c) {
        if (auto err = src->chunks().error()) {
          error_ = err;
          status_ = Status::failed;
          return false;
        }
        continue;
      }
      frames = std::max(frames, c->size() / 2);
      held_.emplace_back(src.get(), std::move(*c));
    }
    if (frames == 0) {
      status_ = Status::completed;
      return false;
    }
    std::span<const float> block;
    if (held_.size() == 1) {
      block = held_.front().second;
    } else {
      // Tracks are summed at unity gain into the longest chunk; going past
      // full scale is the caller's to clamp.
      auto longest = std::max_element(held_.begin(), held_.end(), [](auto& x, auto& y) {
        return x.second.size() < y.second.size();
      });
      Chunk& sum = longest->second;
      for (const auto& held : held_) {
        if (&held == &*longest) continue;
        const Chunk& c = held.second;
        for (size_t i = 0; i < c.size(); i++) sum[i] += c[i];
      }
      block = sum;
    }
    s.hasBlock = true;
    s.block = std::as_bytes(block);
    s.pts = Time{pos_, rate_, Time::valid};
    pos_ += int64_t(frames);
    return true;
  }

  Status status() const override { return status_; }
  std::optional<Error> error() const override { return error_; }

 private:
  std::string path_;
  double start_, end_;
  std::vector<const Track*> tracks_;
  int rate_ = 0;
  bool added_ = false;
  Status status_ = Status::unknown;
  std::optional<Error> error_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::vector<std::pair<Source*, Chunk>> held_;
  int64_t pos_ = 0;
};

}  // namespace

std::unique_ptr<Reader> reader(const Asset& asset, Error& err) {
  if (asset.tracks.empty()) {
    err = {"format de fichier non reconnu"};
    return nullptr;
  }
  return std::make_unique<FFReader>(asset);
}

}  // namespace media
