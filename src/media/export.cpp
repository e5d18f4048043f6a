// Export: one video track and at most one audio track of a composition,
// written as an MPEG-4 file with its index first. The picture and the sound
// each have a path of their own (picture.cpp, sound.cpp); this is the loop
// that feeds them and muxes what they give, and the output file's care.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <deque>
#include <random>
#include <thread>

extern "C" {
#include <libavutil/audio_fifo.h>
}

#include "media/picture.h"
#include "media/sound.h"

namespace media {

Part* Composition::add(Type type) {
  parts.push_back(Part{type, nullptr, {}, {}, {}, {}});
  return &parts.back();
}

bool Composition::insert(Part& part, Time start, Time duration, const Track& source, Time at,
                         Error& err) {
  if (start.kind != Time::valid || duration.kind != Time::valid || at.kind != Time::valid ||
      start.scale <= 0 || duration.scale <= 0 || at.scale <= 0 || duration.value <= 0 ||
      start.value < 0) {
    err = {"la durée du fichier est inconnue ou nulle"};
    return false;
  }
  part.source = &source;
  part.start = start;
  part.duration = duration;
  part.at = at;
  return true;
}

namespace {

struct FifoFree {
  void operator()(AVAudioFifo* p) const { av_audio_fifo_free(p); }
};
using Fifo = std::unique_ptr<AVAudioFifo, FifoFree>;

// Encoded sound that comes before the first picture waits for the file's
// header, which needs the picture's size; past this much the video is taken
// to have no picture to give.
constexpr size_t maxWaiting = 64 << 20;

// The file being written, so that a signal that ends the process removes it.
// Only one export runs in a process.
char pending[4096];
std::atomic<bool> hasPending{false};

extern "C" void removePending(int sig) {
  if (hasPending.load()) ::unlink(pending);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void watch(const std::string& path) {
  if (path.size() >= sizeof pending) return;
  std::memcpy(pending, path.c_str(), path.size() + 1);
  hasPending.store(true);
  struct sigaction sa = {};
  sa.sa_handler = removePending;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void unwatch() { hasPending.store(false); }

// A new file beside path, with a hidden name of its own, so that neither a
// failing run nor a second run writing to the same path meets a half file.
std::optional<std::string> temporary(const std::string& path, Error& err) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::random_device rd;
  for (int tries = 0; tries < 20; tries++) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "%08x%08x", rd(), rd());
    std::string name = dir + (dir.ends_with('/') ? "" : "/") + "." + base + ".tessivo-" + tag;
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) {
      err = {std::string("écriture impossible (") + std::strerror(errno) + ")"};
      return std::nullopt;
    }
  }
  err = {"écriture impossible (aucun nom libre)"};
  return std::nullopt;
}

class FFExport : public Export {
 public:
  FFExport(const Composition& c, std::string path) : input_(c.asset->input), out_(std::move(path)) {
    start_ = c.asset->start;
    for (const Part& p : c.parts) {
      if (p.type == Type::video && video_ < 0) {
        video_ = p.source->index;
        transform_ = p.transform;
        duration_ = seconds(p.duration);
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
  Status status() const override { return status_; }
  std::optional<Error> error() const override { return error_; }

 private:
  struct Job;
  void run();
  bool write(Job& j);
  bool setup(Job& j);
  bool setupAudio(Job& j);
  bool begin(Job& j, const AVCodecContext* venc, const AVFrame* first);
  bool put(Job& j, AVPacket* pkt, AVStream* st, AVRational tb);
  bool encodeAudio(Job& j, bool last);
  bool finish(Job& j);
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
  std::string out_;
  double start_ = 0, duration_ = 0;
  int video_ = -1, audio_ = -1;
  Transform transform_;
  std::atomic<float> progress_{0};
  Status status_ = Status::unknown;
  std::optional<Error> error_;
  std::thread thread_;
};

// Everything one run owns, made and freed on the export thread.
struct FFExport::Job {
  std::string temp;
  ff::Format in;
  ff::OutFormat out;
  std::unique_ptr<ff::Picture> picture;
  std::unique_ptr<ff::Sound> sound;
  ff::Codec aenc;
  Fifo fifo;
  ff::Frame chunk;
  ff::Packet pkt;
  AVStream* vout = nullptr;
  AVStream* aout = nullptr;
  AVRational vtb{1, 1};            // the video encoder's time base
  bool headed = false;             // the file has its header
  bool opened = false;             // the file is open
  std::deque<ff::Packet> waiting;  // sound encoded before the header
  size_t waitingBytes = 0;
  int64_t sent = 0;  // samples handed to the audio encoder
};

bool FFExport::setupAudio(Job& j) {
  const AVCodecParameters* par = input_->params.at(size_t(audio_)).get();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  j.aenc.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
  if (!j.aenc) return fault(ff::error("encodeur AAC indisponible", AVERROR_ENCODER_NOT_FOUND));
  AVCodecContext* e = j.aenc.get();
  int rate = 48000;
  for (const int* r = codec->supported_samplerates; r && *r; r++)
    if (*r == par->sample_rate) rate = *r;
  int channels = par->ch_layout.nb_channels == 1 ? 1 : 2;
  e->sample_fmt = AV_SAMPLE_FMT_FLTP;
  e->sample_rate = rate;
  av_channel_layout_default(&e->ch_layout, channels);
  e->bit_rate = channels == 1 ? 64000 : 128000;
  e->profile = FF_PROFILE_AAC_LOW;
  e->time_base = {1, rate};
  e->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  int rc = avcodec_open2(e, codec, nullptr);
  if (rc < 0) return fault(ff::error("encodeur AAC indisponible", rc));
  j.fifo.reset(av_audio_fifo_alloc(e->sample_fmt, channels, e->frame_size * 4));
  if (!j.fifo) return fault(ff::error("mémoire insuffisante", AVERROR(ENOMEM)));

  // The track keeps its place: one that starts later starts later here too.
  j.sound = std::make_unique<ff::Sound>(
      ff::SoundForm{rate, channels, AV_SAMPLE_FMT_FLTP}, start_, duration_, false,
      [this, &j](const uint8_t* const* planes, int n) {
        // The fifo only reads the planes; its interface is not const.
        void* data[2] = {const_cast<uint8_t*>(planes[0]), const_cast<uint8_t*>(planes[1])};
        if (av_audio_fifo_write(j.fifo.get(), data, n) < n)
          return fault(ff::error("mémoire insuffisante", AVERROR(ENOMEM)));
        return encodeAudio(j, false);
      });
  Error err;
  if (!j.sound->open(*input_, j.in->streams[audio_], err)) return fault(err);
  return true;
}

bool FFExport::setup(Job& j) {
  Error err;
  std::vector<int> keep{video_};
  if (audio_ >= 0) keep.push_back(audio_);
  j.in = ff::reopen(*input_, keep, err);
  if (!j.in) return fault(err);

  AVFormatContext* raw = nullptr;
  int rc = avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr);
  j.out.reset(raw);
  if (rc < 0) return fault(ff::error("format MPEG-4 indisponible", rc));

  j.picture = std::make_unique<ff::Picture>(
      start_, duration_,
      [this, &j](const AVCodecContext* venc, const AVFrame* first) {
        return begin(j, venc, first);
      },
      [this, &j](AVPacket* pkt) { return put(j, pkt, j.vout, j.vtb); });
  if (!j.picture->open(*input_, j.in.get(), j.in->streams[video_], err)) return fault(err);
  if (audio_ >= 0 && !setupAudio(j)) return false;

  j.chunk.reset(av_frame_alloc());
  j.pkt.reset(av_packet_alloc());
  if (!j.chunk || !j.pkt) return fault(ff::error("mémoire insuffisante", AVERROR(ENOMEM)));

  auto temp = temporary(out_, err);
  if (!temp) return fault(err);
  j.temp = *temp;
  watch(j.temp);
  return true;
}

// The first picture has set the video encoder up: the tracks can be made,
// the file opened and its header written.
bool FFExport::begin(Job& j, const AVCodecContext* venc, const AVFrame* first) {
  auto track = [&](const AVCodecContext* enc, const char* what) -> AVStream* {
    AVStream* st = avformat_new_stream(j.out.get(), nullptr);
    int rc = st ? avcodec_parameters_from_context(st->codecpar, enc) : AVERROR(ENOMEM);
    if (rc < 0) {
      fault(ff::error(what, rc));
      return nullptr;
    }
    st->time_base = enc->time_base;
    return st;
  };
  j.vtb = venc->time_base;
  if (!(j.vout = track(venc, "piste vidéo impossible"))) return false;
  if (!(transform_ == Transform{})) {
    // The picture is not turned: the track carries the turn, as the source did.
    // Translations follow the picture's new size.
    double s = double(venc->height) / first->height;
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
  if (j.aenc && !(j.aout = track(j.aenc.get(), "piste audio impossible"))) return false;

  // The muxer opens the file again by its name to move the index to the front.
  std::string url = "file:" + j.temp;
  j.out->url = av_strdup(url.c_str());
  j.out->protocol_whitelist = av_strdup("file");
  if (!j.out->url || !j.out->protocol_whitelist)
    return fault(ff::error("mémoire insuffisante", AVERROR(ENOMEM)));
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  int rc = avio_open2(&j.out->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, &opts);
  av_dict_free(&opts);
  if (rc < 0) return fault(ff::error("écriture impossible", rc));
  j.opened = true;
  // The index goes before the media data, so that playback can start at once.
  av_dict_set(&opts, "movflags", "+faststart", 0);
  rc = avformat_write_header(j.out.get(), &opts);
  av_dict_free(&opts);
  if (rc < 0) return fault(ff::error("écriture impossible", rc));
  j.headed = true;
  while (!j.waiting.empty()) {
    ff::Packet p = std::move(j.waiting.front());
    j.waiting.pop_front();
    if (!put(j, p.get(), j.aout, j.aenc->time_base)) return false;
  }
  j.waitingBytes = 0;
  return true;
}

bool FFExport::put(Job& j, AVPacket* pkt, AVStream* st, AVRational tb) {
  if (!j.headed) {
    j.waitingBytes += size_t(pkt->size) + sizeof(AVPacket);
    if (j.waitingBytes > maxWaiting) return fault({"aucune image lisible dans la piste vidéo"});
    ff::Packet copy(av_packet_alloc());
    if (!copy || av_packet_ref(copy.get(), pkt) < 0)
      return fault(ff::error("mémoire insuffisante", AVERROR(ENOMEM)));
    j.waiting.push_back(std::move(copy));
    return true;
  }
  av_packet_rescale_ts(pkt, tb, st->time_base);
  pkt->stream_index = st->index;
  int rc = av_interleaved_write_frame(j.out.get(), pkt);
  if (rc < 0) return fault(ff::error("écriture impossible", rc));
  return true;
}

bool FFExport::encodeAudio(Job& j, bool last) {
  AVCodecContext* e = j.aenc.get();
  int size = e->frame_size;
  auto send = [&](const AVFrame* f) {
    int rc = avcodec_send_frame(e, f);
    if (rc < 0) return fault(ff::error("erreur d'encodage", rc));
    while ((rc = avcodec_receive_packet(e, j.pkt.get())) >= 0) {
      bool ok = put(j, j.pkt.get(), j.aout, e->time_base);
      av_packet_unref(j.pkt.get());
      if (!ok) return false;
    }
    if (rc != AVERROR(EAGAIN) && rc != AVERROR_EOF)
      return fault(ff::error("erreur d'encodage", rc));
    return true;
  };
  while (av_audio_fifo_size(j.fifo.get()) >= size ||
         (last && av_audio_fifo_size(j.fifo.get()) > 0)) {
    int n = std::min(size, av_audio_fifo_size(j.fifo.get()));
    AVFrame* c = j.chunk.get();
    av_frame_unref(c);
    c->nb_samples = n;
    c->format = e->sample_fmt;
    c->sample_rate = e->sample_rate;
    av_channel_layout_copy(&c->ch_layout, &e->ch_layout);
    int rc = av_frame_get_buffer(c, 0);
    if (rc < 0) return fault(ff::error("mémoire insuffisante", rc));
    av_audio_fifo_read(j.fifo.get(), reinterpret_cast<void**>(c->data), n);
    c->pts = j.sound->origin() + j.sent;
    j.sent += n;
    if (!send(c)) return false;
  }
  return !last || send(nullptr);
}

bool FFExport::finish(Job& j) {
  // The end: drain decoders, the resampler and the encoders, in that order.
  if (!j.picture->feed(nullptr) || j.picture->failure()) return fault(*j.picture->failure());
  if (j.picture->pictures() == 0) return fault({"aucune image lisible dans la piste vidéo"});
  if (j.sound) {
    j.sound->feed(nullptr);
    if (j.sound->failure()) return fault(*j.sound->failure());
    if (!j.headed) return fault({"aucune image lisible dans la piste vidéo"});
    if (!encodeAudio(j, true)) return false;
  }
  if (j.picture->pictures() == 0 || !j.headed)
    return fault({"aucune image lisible dans la piste vidéo"});
  int rc = av_write_trailer(j.out.get());
  if (rc < 0) return fault(ff::error("écriture impossible", rc));
  return true;
}

bool FFExport::write(Job& j) {
  if (!setup(j)) return false;
  ff::Packet pkt(av_packet_alloc());
  if (!pkt) return fault(ff::error("mémoire insuffisante", AVERROR(ENOMEM)));
  while (true) {
    int rc = av_read_frame(j.in.get(), pkt.get());
    if (rc < 0) {
      Error err;
      if (!ff::endOfFile(j.in.get(), rc, err)) return fault(err);
      break;
    }
    bool ok = true;
    if (pkt->stream_index == video_) {
      ok = j.picture->feed(pkt.get());
      if (ok) advance(j.picture->time());
    } else if (pkt->stream_index == audio_ && j.sound) {
      ok = j.sound->feed(pkt.get());
    }
    av_packet_unref(pkt.get());
    if (error_) return false;
    if (!ok) {
      if (j.picture->failure()) return fault(*j.picture->failure());
      if (j.sound && j.sound->failure()) return fault(*j.sound->failure());
      return false;
    }
  }
  return finish(j);
}

void FFExport::run() {
  bool ok = false;
  std::string temp;
  {
    Job j;
    ok = write(j);
    temp = j.temp;
    if (j.opened) {
      int rc = avio_closep(&j.out->pb);
      if (rc < 0 && ok) ok = fault(ff::error("écriture impossible", rc));
    }
  }
  if (ok) {
    // Only a file or a link is ever replaced; the check is made again here,
    // as the path may have changed while the export ran.
    struct stat st;
    if (::lstat(out_.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
      ok = fault({"la sortie n'est pas un fichier ordinaire"});
    else if (::rename(temp.c_str(), out_.c_str()) != 0)
      ok = fault({std::string("écriture impossible (") + std::strerror(errno) + ")"});
  }
  if (!ok && !temp.empty()) ::unlink(temp.c_str());
  unwatch();
  status_ = ok ? Status::completed : Status::failed;
  if (ok) progress_.store(1.0f);
}

}  // namespace

std::unique_ptr<Export> exportSession(const Composition& c, const std::string& path) {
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
  return std::make_unique<FFExport>(c, path);
}

}  // namespace media
