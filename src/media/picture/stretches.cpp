#include "media/picture/stretches.h"

#include <chrono>
#include <cstring>
#include <malloc.h>

extern "C" {
#include <libavutil/imgutils.h>
}

namespace media::ff {
namespace {

// The encoder's threads in a track made in stretches (Threads).
constexpr int stretchEncoding = 2;

// What a worker on c cores holds: its decoder's pictures (two for each of
// its threads, and those it refers to), those in line and being scaled,
// and its encoder's memory.
double held(int c, double pictureBytes) { return (2.0 * c + 9) * pictureBytes + 64e6; }

}  // namespace

bool cuttable(double pictureBytes) { return 3 * held(3, pictureBytes) <= memoryForPictures; }

Crew crew(size_t stretches, int cores, double pictureBytes, double indexBytes) {
  cores = std::max(1, cores);
  if (stretches <= 1) return {1, cores};
  // 1080p in 8-bit 4:2:0: what one thread decodes at the pace the rest of
  // a worker goes.
  constexpr double oneThread = 1920 * 1080 * 1.5;
  int c = std::clamp(int(std::lround(pictureBytes / oneThread)), 1, cores);
  size_t w = std::min(stretches, std::max<size_t>(2, size_t(cores / c)));
  while (w > 1 && double(w) * (held(c, pictureBytes) + indexBytes) > memoryForPictures) w--;
  return {w, c};
}

std::vector<size_t> cutsAt(const std::vector<int64_t>& keys, int64_t least) {
  std::vector<size_t> cuts;
  for (size_t k = 1; k < keys.size(); k++) {
    if (keys[k] <= keys[k - 1]) return {};
    if (keys[k] - keys[cuts.empty() ? 0 : cuts.back()] >= least) cuts.push_back(k);
  }
  return cuts;
}

Ending lastPacket(int64_t pts, int64_t dts, int64_t duration, int64_t shift, int64_t shownEnd,
                  std::optional<int64_t> before) {
  int64_t late = pts - shift;
  if (late > dts && (!before || late > *before)) dts = late;
  return {dts, std::max(duration, shownEnd - shift - dts)};
}

std::optional<int64_t> followingDts(int64_t dts, int64_t pts, std::optional<int64_t> last) {
  if (!last || dts > *last) return dts;
  if (*last + 1 > pts) return std::nullopt;
  return *last + 1;
}

namespace {

// The key frame decoded at dts, the next packet of the stream read after a
// seek to at (a presentation time, which MPEG-4's reader takes less its
// decoding delay: it may land a key frame early, whose packets are passed
// by). None with err set when the reading passes it or fails.
Packet keyAt(AVFormatContext* f, int index, int64_t at, int64_t dts, Error& err) {
  Packet pkt(av_packet_alloc());
  if (!pkt) {
    err = error("mémoire insuffisante", AVERROR(ENOMEM));
    return nullptr;
  }
  int rc = avformat_seek_file(f, index, INT64_MIN, at, at, 0);
  while (rc >= 0 && (rc = av_read_frame(f, pkt.get())) >= 0) {
    bool ours = pkt->stream_index == index;
    if (ours && pkt->dts == dts && (pkt->flags & AV_PKT_FLAG_KEY)) return pkt;
    if (ours && (!sane(pkt->dts) || pkt->dts > dts)) break;
    av_packet_unref(pkt.get());
  }
  // The plan found it: a file that no longer holds it has changed.
  if (rc >= 0 || endOfFile(f, rc, err)) err = {"le fichier a changé pendant la lecture"};
  return nullptr;
}

// Whether a packet the index calls a key frame is one, by the codec's own
// headers: MPEG-4's sync samples are what the muxer said, and a stretch
// that started at any other picture would lose the pictures before the
// next key frame. Every picture of an intra-only codec is one; a codec
// whose parser says neither is not trusted.
bool keyConfirmed(const AVCodecParameters* par, const AVPacket* pkt) {
  const AVCodecDescriptor* d = avcodec_descriptor_get(par->codec_id);
  if (d && (d->props & AV_CODEC_PROP_INTRA_ONLY)) return true;
  Parser parser(av_parser_init(par->codec_id));
  Codec ctx(avcodec_alloc_context3(nullptr));
  if (!parser || !ctx || avcodec_parameters_to_context(ctx.get(), par) < 0) return false;
  parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  uint8_t* out = nullptr;
  int size = 0;
  av_parser_parse2(parser.get(), ctx.get(), &out, &size, pkt->data, pkt->size, pkt->pts, pkt->dts,
                   pkt->pos);
  if (parser->key_frame >= 0) return parser->key_frame == 1;
  return parser->pict_type == AV_PICTURE_TYPE_I;
}

}  // namespace

std::vector<Stretch> plan(Input& in, int index, double start, double pictureBytes) {
  std::vector<Stretch> whole(1);
  if (in.joined || !in.holes.empty() || !cuttable(pictureBytes)) return whole;
  Error err;
  Format f = reopen(in, {index}, err);
  if (!f) return whole;
  Container c = container(f.get());
  if (!c.seeksExactly || !c.stamped) return whole;
  AVStream* st = f->streams[index];
  AVRational tb = st->time_base;
  if (tb.num <= 0 || tb.den <= 0) return whole;
  std::vector<int64_t> keys;
  int n = avformat_index_get_entries_count(st);
  for (int i = 0; i < n; i++) {
    const AVIndexEntry* e = avformat_index_get_entry(st, i);
    if (!(e->flags & AVINDEX_KEYFRAME) || (e->flags & AVINDEX_DISCARD_FRAME)) continue;
    if (!sane(e->timestamp)) return whole;
    keys.push_back(e->timestamp);
  }
  auto cuts = cutsAt(keys, std::llround((stretchSeconds - keyJitter) / av_q2d(tb)));
  if (cuts.empty()) return whole;
  // Each cut's first picture, where the stretch before it ends: the key
  // frame's presentation, which the index does not hold.
  int64_t shift = std::llround(start / av_q2d(tb));
  std::vector<Stretch> out(1);
  int64_t lead = 0;  // the last key frame's presentation past its decoding
  for (size_t k : cuts) {
    Packet key = keyAt(f.get(), index, keys[k] + lead, keys[k], err);
    if (!key || !sane(key->pts) || !keyConfirmed(st->codecpar, key.get())) return whole;
    lead = key->pts - key->dts;
    int64_t from = key->pts - shift;
    if (from <= out.back().span.from) return whole;
    out.back().span.to = from;
    out.push_back(Stretch{Key{key->pts, keys[k]}, Span{from, std::nullopt}});
  }
  return out;
}

struct Stretches::Work {
  Stretch s;
  std::deque<Packet> out;
  bool done = false;
  std::optional<Error> failure;
  std::atomic<double> reached{0};  // its last picture encoded, in seconds
};

Stretches::Stretches(Input& in, int index, double start, double end,
                     const std::atomic<bool>& cancelled)
    : in_(in), index_(index), start_(start), end_(end), cancelled_(cancelled) {}

Stretches::~Stretches() {
  {
    std::lock_guard l(m_);
    stop_.store(true);
  }
  room_.notify_all();
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool Stretches::open(Error& err) {
  // Found on one thread, which decodes no picture past it: every stretch's
  // decoder is made for the crew, which the picture's size decides.
  Format f = reopen(in_, {index_}, err);
  if (!f) return false;
  finder_ = std::make_unique<Picture>(start_, end_, Span{}, Threads{1, stretchEncoding});
  if (!finder_->open(in_, f.get(), f->streams[index_], err)) return false;
  const AVCodecContext* e = finder_->encoder();
  header_.assign(e->extradata, e->extradata + e->extradata_size);
  timeBase_ = e->time_base;
  const AVFrame* fr = finder_->first();
  first_.reset(av_frame_alloc());
  if (!first_ || av_frame_ref(first_.get(), fr) < 0) {
    err = error("mémoire insuffisante", AVERROR(ENOMEM));
    return false;
  }
  double bytes = std::max(0, av_image_get_buffer_size(AVPixelFormat(fr->format), fr->width, fr->height, 1));
  for (Stretch& s : plan(in_, index_, start_, bytes)) {
    works_.push_back(std::make_unique<Work>());
    works_.back()->s = s;
  }
  crew_ = crew(works_.size(), int(cores()), bytes,
               double(in_.indexBytes()));
  ahead_ = 2 * crew_.workers;
  return true;
}

const AVCodecContext* Stretches::encoder() const { return finder_->encoder(); }

int Stretches::firstHeight() const { return first_->height; }

void Stretches::start() {
  finder_.reset();
  for (size_t i = 0; i < crew_.workers; i++)
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "tessivo-stretch");
      work();
    });
}

void Stretches::work() {
  while (true) {
    size_t i;
    {
      std::unique_lock l(m_);
      room_.wait(l, [&] {
        return stopped() || taken_ >= works_.size() || taken_ < muxing_ + ahead_;
      });
      if (stopped() || taken_ >= works_.size()) return;
      i = taken_++;
    }
    Work& w = *works_[i];
    bool ok = make(w);
    // What the stretch held is gone (a 4K decoder holds much), but the C
    // library keeps what was freed for its threads: a long file made in
    // many stretches would grow by what each left.
    malloc_trim(0);
    {
      std::lock_guard l(m_);
      w.done = true;
      if (!ok && !w.failure && !stopped()) w.failure = Error{"?"};
    }
    ready_.notify_all();
  }
}

// One stretch, read from its key frame until no later packet is shown
// before its end, then drained; its packets go in line as they come.
bool Stretches::make(Work& w) {
  Error err;
  auto failed = [&](Error e) {
    std::lock_guard l(m_);
    w.failure = std::move(e);
    return false;
  };
  Format f = reopen(in_, {index_}, err);
  if (!f) return failed(err);
  Threads t{crew_.cores, works_.size() > 1 ? stretchEncoding : Threads{}.encoding};
  Picture p(start_, end_, w.s.span, t);
  if (!p.open(in_, f.get(), f->streams[index_], err, first_.get())) return failed(err);
  const AVCodecContext* e = p.encoder();
  if (size_t(e->extradata_size) != header_.size() ||
      std::memcmp(e->extradata, header_.data(), header_.size()) != 0)
    return failed(error("erreur d'encodage", AVERROR_BUG));  // no encoder gives other headers
  // The key frame's packet, which the seek read, goes first; from the
  // start, the first packet read.
  Packet pkt = w.s.key ? keyAt(f.get(), index_, w.s.key->pts, w.s.key->dts, err)
                       : Packet(av_packet_alloc());
  if (!pkt) return failed(w.s.key ? err : error("mémoire insuffisante", AVERROR(ENOMEM)));
  bool held = w.s.key.has_value();
  AVRational tb = f->streams[index_]->time_base;
  int64_t shift = std::llround(start_ / av_q2d(tb));
  std::vector<Packet> got;
  // What the picture gave goes in line at once, under one lock.
  auto hand = [&] {
    while (Packet q = p.next()) got.push_back(std::move(q));
    w.reached.store(p.time(), std::memory_order_relaxed);
    if (got.empty()) return;
    {
      std::lock_guard l(m_);
      for (Packet& q : got) w.out.push_back(std::move(q));
    }
    got.clear();
    ready_.notify_all();
  };
  bool ok = true;
  while (!stopped()) {
    int rc = held ? 0 : av_read_frame(f.get(), pkt.get());
    held = false;
    if (rc < 0) {
      if (!endOfFile(f.get(), rc, err)) return failed(err);
      break;
    }
    if (pkt->stream_index != index_) {
      av_packet_unref(pkt.get());
      continue;
    }
    bool past = sane(pkt->dts) && pastSpan(w.s.span, pkt->dts - shift);
    if (!past) ok = p.feed(pkt.get());
    av_packet_unref(pkt.get());
    if (past) break;
    hand();
    if (!ok || p.passed()) break;
  }
  if (stopped()) return false;
  if (ok) ok = p.feed(nullptr);
  hand();
  if (!ok) return failed(p.failure().value_or(Error{"?"}));
  return true;
}


Taken Stretches::take(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  std::unique_lock l(m_);
  while (muxing_ < works_.size()) {
    Work& w = *works_[muxing_];
    if (!w.out.empty()) {
      Packet p = std::move(w.out.front());
      w.out.pop_front();
      l.unlock();
      auto dts = followingDts(p->dts, p->pts, lastDts_);
      if (!dts) {
        failure_ = error("erreur d'encodage", AVERROR_BUG);  // no encoder is so far behind
        return {nullptr, true};
      }
      p->dts = *dts;
      lastDts_ = dts;
      return {std::move(p), false};
    }
    if (w.done) {
      if (w.failure) {
        failure_ = w.failure;
        return {nullptr, true};
      }
      if (stopped()) return {nullptr, true};
      muxing_++;
      room_.notify_all();
      continue;
    }
    if (stopped()) return {nullptr, true};
    // Woken by a worker, or now and then to see a cancel.
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return {nullptr, false};
    ready_.wait_until(l, std::min(until, now + std::chrono::milliseconds(100)));
  }
  return {nullptr, true};
}

// Each packet goes on once the next is out, so that the track's last can
// be told apart and end the track.
Taken Stretches::next(std::chrono::milliseconds wait) {
  while (true) {
    Taken got = take(wait);
    if (got.packet) {
      AVPacket* p = got.packet.get();
      shownEnd_ = std::max(shownEnd_, p->pts + p->duration);
      if (!shift_) shift_ = p->pts - p->dts;
      std::swap(got.packet, pending_);
      if (!got.packet) continue;
      before_ = got.packet->dts;
      return got;
    }
    if (!got.end || !pending_ || failure_ || stopped()) return got;
    Ending e = lastPacket(pending_->pts, pending_->dts, pending_->duration, *shift_, shownEnd_, before_);
    pending_->dts = e.dts;
    pending_->duration = e.duration;
    return {std::move(pending_), false};
  }
}

double Stretches::reached() const {
  double most = 0;
  for (const auto& w : works_) most = std::max(most, w->reached.load(std::memory_order_relaxed));
  return most;
}

double Stretches::covered() const {
  double sum = 0;
  for (const auto& w : works_)
    sum += std::max(0.0, w->reached.load(std::memory_order_relaxed) -
                             double(w->s.span.from) * av_q2d(timeBase_));
  return sum;
}

}  // namespace media::ff
