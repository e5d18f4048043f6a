// Export: one video track and at most one audio track of a composition,
// written as an MPEG-4 file with its index first. The pictures, made in
// stretches side by side (picture/stretches.h), the sound, read and encoded
// beside them (soundtrack.h), and the output file (output.h) each have a
// room of their own; this is the loop that asks them for their packets and
// muxes them.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "media/picture/stretches.h"
#include "media/write/output.h"
#include "media/write/soundtrack.h"

namespace media {

Part* Composition::add(Type type) {
  parts.push_back(Part{type, nullptr, {}, {}});
  return &parts.back();
}

bool Composition::insert(Part& part, Time duration, const Track& source, Error& err) {
  if (!duration.valid || duration.scale <= 0 || duration.value <= 0) {
    err = {"la durée du fichier est inconnue ou nulle"};
    return false;
  }
  part.source = &source;
  part.duration = duration;
  return true;
}

namespace {

// The time scale the MPEG-4 muxer gives a picture track of this time base:
// its denominator, doubled until it counts at least 10000 a second.
int64_t trackTimescale(AVRational tb) {
  int64_t scale = std::max(1, tb.den);
  while (scale < 10000) scale *= 2;
  return scale;
}

// The most a proxy may take: 256 MB a second of the source, past what the
// encoder gives for noise at 240 pictures a second (60 MB), and 64 MiB for
// the index and the sound.
uint64_t mostBytes(double seconds) {
  double most = double(64 << 20) + 256e6 * seconds;
  return std::isfinite(most) && most > 0 && most < 0x1p60 ? uint64_t(most) : 0;
}

Error refused(const OutputFile::Refusal& why) {
  if (why.notAFile) return {"la sortie n'est pas un fichier ordinaire"};
  return {"écriture impossible (" + ff::cause(why.err) + ")"};
}

int readBack(AVFormatContext* s, AVIOContext** pb, const char*, int flags, AVDictionary**) {
  if (flags & AVIO_FLAG_WRITE) return AVERROR(EPERM);
  *pb = ff::descriptorIO(static_cast<const OutputFile*>(s->opaque)->fd(), false).release();
  return *pb ? 0 : AVERROR(ENOMEM);
}

int closeBack(AVFormatContext*, AVIOContext* pb) {
  ff::IO gone(pb);
  return 0;
}

class FFExport : public Export {
 public:
  FFExport(const Composition& c, Output& out) : input_(c.asset->input), out_(out) {
    start_ = c.asset->start;
    for (const Part& p : c.parts) {
      if (p.type == Type::video && video_ < 0) {
        video_ = p.source->index;
        transform_ = p.transform;
        duration_ = seconds(p.duration);
        // A part that covers the whole asset ends with the stream, not at
        // the duration the container gave, which may be an estimate short
        // of the last pictures.
        end_ = duration_ < seconds(c.asset->duration) ? duration_ : NAN;
      } else if (p.type == Type::audio && audio_ < 0) {
        audio_ = p.source->index;
      }
    }
  }
  ~FFExport() override {
    if (thread_.joinable()) thread_.join();
  }

  void start(std::function<void()> done) override {
    thread_ = std::thread([this, done = std::move(done)] {
      pthread_setname_np(pthread_self(), "tessivo-export");
      run();
      done();
    });
  }
  float progress() const override { return progress_.load(); }
  void cancel() override { cancelled_.store(true); }
  Status status() const override { return status_; }
  std::optional<Error> error() const override { return error_; }

 private:
  struct Job;
  void run();
  bool write(Job& j);
  bool openEncoders(Job& j);
  bool openFile(Job& j);
  AVStream* track(Job& j, const AVCodecContext* enc, const char* what);
  bool put(Job& j, ff::Packet pkt, AVRational tb, AVStream* st);
  void progress(Job& j);
  bool fault(Error e) {
    if (!error_) error_ = std::move(e);
    return false;
  }
  void advance(double t) {
    if (!(duration_ > 0) || !std::isfinite(t)) return;
    // 1 is kept for the moment the file is complete.
    float f = float(std::clamp(t / duration_, 0.0, 0.999));
    if (f > progress_.load()) progress_.store(f);
  }

  std::shared_ptr<Input> input_;
  Output& out_;
  double start_ = 0, duration_ = 0;
  double end_ = NAN;  // where pictures stop: NaN for the stream's end
  int video_ = -1, audio_ = -1;
  Transform transform_;
  std::atomic<float> progress_{0};
  std::atomic<bool> cancelled_{false};
  Status status_ = Status::unknown;
  std::optional<Error> error_;
  std::thread thread_;
};

// Everything one run owns, made and freed on the export thread.
struct FFExport::Job {
  std::unique_ptr<ff::Stretches> video;
  std::unique_ptr<ff::Soundtrack> sound;
  std::unique_ptr<OutputFile> file;
  ff::IO io;  // the muxer's writing of the file, which outlives it
  ff::OutFormat out;
  AVStream* vout = nullptr;
  AVStream* aout = nullptr;
};

// The picture's encoder, set up from the track's first picture, and the
// sound's; the sound keeps its place: a track that starts later starts
// later here too.
bool FFExport::openEncoders(Job& j) {
  Error err;
  j.video = std::make_unique<ff::Stretches>(*input_, video_, start_, end_, cancelled_);
  if (!j.video->open(err)) return fault(err);
  if (audio_ < 0) return true;
  j.sound = std::make_unique<ff::Soundtrack>(*input_, audio_, start_, duration_, cancelled_);
  if (!j.sound->open(err)) return fault(err);
  return true;
}

AVStream* FFExport::track(Job& j, const AVCodecContext* enc, const char* what) {
  AVStream* st = avformat_new_stream(j.out.get(), nullptr);
  int rc = st ? avcodec_parameters_from_context(st->codecpar, enc) : AVERROR(ENOMEM);
  if (rc < 0) {
    fault(ff::error(what, rc));
    return nullptr;
  }
  st->time_base = enc->time_base;
  return st;
}

// The tracks, the file beside the output and its header.
bool FFExport::openFile(Job& j) {
  AVFormatContext* raw = nullptr;
  int rc = avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr);
  j.out.reset(raw);
  if (rc < 0) return fault(ff::error("format MPEG-4 indisponible", rc));
  const AVCodecContext* venc = j.video->encoder();
  if (!(j.vout = track(j, venc, "piste vidéo impossible"))) return false;
  if (!(transform_ == Transform{})) {
    // The picture is not turned: the track carries the turn, as the source did.
    // Translations follow the picture's new size.
    double s = double(venc->height) / j.video->firstHeight();
    auto* m = reinterpret_cast<int32_t*>(
        av_stream_new_side_data(j.vout, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
    if (!m) return fault(ff::error("piste vidéo impossible", AVERROR(ENOMEM)));
    auto fx = [](double v) {
      return int32_t(std::clamp(std::round(v * 65536.0), -2147483648.0, 2147483647.0));
    };
    const int32_t matrix[9] = {fx(transform_.a),      fx(transform_.b),      0,
                               fx(transform_.c),      fx(transform_.d),      0,
                               fx(transform_.tx * s), fx(transform_.ty * s), 1 << 30};
    std::memcpy(m, matrix, sizeof matrix);
  }
  if (j.sound && !(j.aout = track(j, j.sound->encoder(), "piste audio impossible"))) return false;

  OutputFile::Refusal why;
  j.file = OutputFile::open(out_, why, 0, 0, mostBytes(duration_));
  if (!j.file) return fault(refused(why));
  j.io = ff::descriptorIO(j.file->fd(), true);
  if (!j.io) return fault(ff::error("mémoire insuffisante", AVERROR(ENOMEM)));
  j.out->pb = j.io.get();
  j.out->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The muxer reads the file back to move the index to the front: through
  // the same descriptor, at a place of its own.
  j.out->opaque = j.file.get();
  j.out->io_open = readBack;
  j.out->io_close2 = closeBack;
  AVDictionary* opts = nullptr;
  // The index goes before the media data, so that playback can start at once.
  av_dict_set(&opts, "movflags", "+faststart", 0);
  // The movie counts time as the picture track does, so that the delay
  // before the first picture, which goes in an edit list in the movie's
  // units, is kept to the tick (in milliseconds, every picture would be
  // shown up to a millisecond early).
  av_dict_set_int(&opts, "movie_timescale", trackTimescale(j.vout->time_base), 0);
  rc = avformat_write_header(j.out.get(), &opts);
  av_dict_free(&opts);
  if (rc < 0) return fault(ff::error("écriture impossible", rc));
  return true;
}

// A packet to its track, in the track's time base.
bool FFExport::put(Job& j, ff::Packet pkt, AVRational tb, AVStream* st) {
  av_packet_rescale_ts(pkt.get(), tb, st->time_base);
  pkt->stream_index = st->index;
  int rc = av_interleaved_write_frame(j.out.get(), pkt.get());
  if (rc < 0) return fault(ff::error("écriture impossible", rc));
  return true;
}

// Done is what both the pictures and the sound have made: either may run
// far ahead of the other (pictures that start late, read on their own).
void FFExport::progress(Job& j) {
  double pictures = j.video->covered();
  advance(j.sound ? std::min(pictures, j.sound->made()) : pictures);
}

// Every encoder opened, the header written, then one straight loop: the
// pictures' and the sound's packets, each time the one decoded first (the
// pictures' on a tie), so that the file is laid out by its packets alone,
// however fast either comes. The sound is made ahead as far as the
// stretches have made pictures, and a little more, so that neither waits on
// the other for long.
bool FFExport::write(Job& j) {
  if (!openEncoders(j) || !openFile(j)) return false;
  constexpr double soundAhead = 10;
  AVRational vtb = j.video->timeBase();
  AVRational stb = j.sound ? j.sound->encoder()->time_base : AVRational{1, 1};
  j.video->start();
  if (j.sound) {
    j.sound->allow(soundAhead);
    j.sound->start();
  }
  // The next packet of a stage, waiting for it and keeping the progress
  // meanwhile; false at its end.
  auto next = [&](auto& stage, ff::Packet& into) {
    while (true) {
      ff::Taken got = stage.next(std::chrono::milliseconds(100));
      progress(j);
      if (got.packet) into = std::move(got.packet);
      if (got.packet || into || got.end) return bool(into);
    }
  };
  ff::Packet v, a;
  // The sound may go as far as the next picture, and on.
  auto pictureTaken = [&] {
    if (!j.sound) return;
    j.sound->allow(v ? std::max(j.video->reached(), double(v->dts) * av_q2d(vtb)) + soundAhead
                     : INFINITY);
  };
  bool pictures = next(*j.video, v);
  pictureTaken();
  bool sound = j.sound && next(*j.sound, a);
  while (pictures || sound) {
    double vt = pictures ? double(v->dts) * av_q2d(vtb) : INFINITY;
    double at = sound ? double(a->dts) * av_q2d(stb) : INFINITY;
    if (vt <= at) {
      if (!put(j, std::move(v), vtb, j.vout)) return false;
      pictures = next(*j.video, v);
      pictureTaken();
      if (!pictures && j.video->failure()) return fault(*j.video->failure());
    } else {
      if (!put(j, std::move(a), stb, j.aout)) return false;
      sound = next(*j.sound, a);
      if (!sound && j.sound->failure()) return fault(*j.sound->failure());
    }
  }
  if (cancelled_.load()) return fault({"annulée"});
  if (j.video->failure()) return fault(*j.video->failure());
  if (j.sound && j.sound->failure()) return fault(*j.sound->failure());
  int rc = av_write_trailer(j.out.get());
  if (rc < 0) return fault(ff::error("écriture impossible", rc));
  return true;
}

void FFExport::run() {
  bool ok = false;
  {
    Job j;
    ok = write(j);
    if (ok && !input_->unchanged()) ok = fault({"le fichier a changé pendant la lecture"});
    if (j.io) {
      avio_flush(j.io.get());
      int rc = j.io->error;
      if (j.out) j.out->pb = nullptr;
      j.io.reset();
      if (rc < 0 && ok) ok = fault(ff::error("écriture impossible", rc));
    }
    OutputFile::Refusal why;
    // A cancel that came while the file was finished still counts: the
    // program that reads the progress may have gone.
    if (ok && cancelled_.load()) ok = fault({"annulée"});
    // A file not put in place is removed with its owner.
    if (ok && !j.file->commit(why)) ok = fault(refused(why));
  }
  status_ = ok ? Status::completed : Status::failed;
  if (ok) progress_.store(1.0f);
}

}  // namespace

std::unique_ptr<Export> exportSession(const Composition& c, Output& out) {
  ff::quiet();
  const Part* v = nullptr;
  for (const Part& p : c.parts)
    if (p.type == Type::video && p.source) {
      v = &p;
      break;
    }
  if (!c.asset || !c.asset->input || !v || !v->source->decodable) return nullptr;
  if (!avcodec_find_encoder_by_name("libx264") || !avcodec_find_encoder(AV_CODEC_ID_AAC))
    return nullptr;
  return std::make_unique<FFExport>(c, out);
}

}  // namespace media
