// The one way an input file is opened, and decoders for its streams.
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "media/ff.h"

namespace media {

Input::~Input() {
  if (fd >= 0) ::close(fd);
}

bool Input::unchanged() const {
  int64_t now = ff::sizeOf(fd);
  return now >= 0 && now == size;
}

}  // namespace media

namespace media::ff {

void quiet() { av_log_set_level(AV_LOG_QUIET); }

bool statOf(int fd, struct stat& st) { return fd >= 0 && ::syscall(SYS_fstat, fd, &st) == 0; }

int64_t sizeOf(int fd) {
  struct stat st;
  return statOf(fd, st) ? st.st_size : -1;
}

namespace {

// As FFmpeg's file protocol reads: the same buffer, so the same reads.
constexpr int bufferSize = 32768;

struct Place {
  int fd = -1;
  int64_t at = 0;
  const AVIOInterruptCB* stop = nullptr;  // asked before each read, as protocols do
  // The file is read in whole blocks of its own grid, so that a read error
  // cuts the same bytes off however the reading got there: from the start,
  // or from a seek (each leg of a track reads from a place of its own).
  std::vector<uint8_t> block;
  int64_t blockAt = -1;
  size_t blockBytes = 0;
};

int readAt(void* opaque, uint8_t* buf, int size) {
  auto* p = static_cast<Place*>(opaque);
  if (p->stop && p->stop->callback && p->stop->callback(p->stop->opaque)) return AVERROR_EXIT;
  int64_t start = p->at / bufferSize * bufferSize;
  if (start != p->blockAt) {
    p->block.resize(bufferSize);
    p->blockAt = -1;
    size_t got = 0;
    while (got < size_t(bufferSize)) {
      ssize_t n = ::pread(p->fd, p->block.data() + got, size_t(bufferSize) - got,
                          start + int64_t(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return AVERROR(errno);
      if (n == 0) break;
      got += size_t(n);
    }
    p->blockAt = start;
    p->blockBytes = got;
  }
  auto off = size_t(p->at - start);
  if (off >= p->blockBytes) return AVERROR_EOF;
  size_t n = std::min(size_t(size), p->blockBytes - off);
  std::memcpy(buf, p->block.data() + off, n);
  p->at += int64_t(n);
  return int(n);
}

int writeAt(void* opaque, uint8_t* buf, int size) {
  auto* p = static_cast<Place*>(opaque);
  p->blockAt = -1;  // what it read before may be written over
  for (int done = 0; done < size;) {
    ssize_t n = ::pwrite(p->fd, buf + done, size_t(size - done), p->at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return AVERROR(n < 0 ? errno : ENOSPC);
    done += int(n);
    p->at += n;
  }
  return size;
}

int64_t seekTo(void* opaque, int64_t offset, int whence) {
  auto* p = static_cast<Place*>(opaque);
  whence &= ~AVSEEK_FORCE;
  int64_t size = whence == AVSEEK_SIZE || whence == SEEK_END ? sizeOf(p->fd) : 0;
  if (size < 0) return AVERROR(errno);
  if (whence == AVSEEK_SIZE) return size;
  int64_t to = whence == SEEK_SET ? offset
               : whence == SEEK_CUR ? p->at + offset
               : whence == SEEK_END ? size + offset
                                    : -1;
  if (to < 0) return AVERROR(EINVAL);
  p->at = to;
  return to;
}

// What a file names (a reference movie's other files, say) is not opened.
int openNothing(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

}  // namespace

void IOFree::operator()(AVIOContext* p) const {
  if (!p) return;
  delete static_cast<Place*>(p->opaque);
  av_freep(&p->buffer);
  avio_context_free(&p);
}

IO descriptorIO(int fd, bool write) {
  auto* place = new (std::nothrow) Place;
  if (place) place->fd = fd;
  auto* buf = static_cast<uint8_t*>(av_malloc(bufferSize));
  AVIOContext* io = place && buf ? avio_alloc_context(buf, bufferSize, write, place, readAt,
                                                      write ? writeAt : nullptr, seekTo)
                                 : nullptr;
  if (!io) {
    delete place;
    av_free(buf);
    return nullptr;
  }
  io->seekable = AVIO_SEEKABLE_NORMAL;
  return IO(io);
}

void FormatCloser::operator()(AVFormatContext* p) const {
  IO io(p ? p->pb : nullptr);
  avformat_close_input(&p);
}

Error error(const std::string& what, int code) {
  std::string why = cause(code);
  // "mémoire insuffisante (mémoire insuffisante)" says no more than itself.
  if (why == what) return {what};
  return {what + " (" + why + ")"};
}

namespace {

// Reading stops once the bytes read pass the limit a reading has set in the
// context's opaque, if it has set one: a demuxer may read far for a packet of
// the streams kept, and only the bytes it reads tell how far.
int pastLimit(void* opaque) {
  auto* f = static_cast<const AVFormatContext*>(opaque);
  const auto* limit = static_cast<const int64_t*>(f->opaque);
  return limit && f->pb && f->pb->pos > *limit;
}

}  // namespace

Container container(const AVInputFormat* f) {
  struct Known {
    std::string_view name;
    Container is;
  };
  using F = Family;
  // Raw FLAC seeks exactly as long as it is whole: its parser cuts damaged
  // stretches into other packets when it starts elsewhere.
  static constexpr Known known[] = {
      {"mov,mp4,m4a,3gp,3g2,mj2",
       {.family = F::mov, .stamped = true, .seeksExactly = true, .tableEnds = true,
        .fullHeader = true}},
      {"matroska,webm", {.family = F::matroska, .stamped = true, .delayStamped = true}},
      {"avi", {.stamped = true}},
      {"flv", {.stamped = true}},
      {"asf", {.stamped = true}},
      {"mpegts", {.family = F::mpegts, .stamped = true}},
      {"mpeg", {.family = F::mpeg, .stamped = true}},
      {"mxf", {.stamped = true}},
      {"nut", {.stamped = true}},
      {"wtv", {.stamped = true}},
      {"rm", {.stamped = true}},
      {"dv", {.stamped = true}},
      {"gxf", {.stamped = true}},
      {"smjpeg", {.stamped = true}},
      {"wav", {.seeksExactly = true}},
      {"w64", {.seeksExactly = true}},
      {"ogg",
       {.family = F::ogg, .seeksExactly = true, .paddingCounted = true,
        .emptyFramesCounted = true}},
      {"aiff", {.seeksExactly = true}},
      {"caf", {.seeksExactly = true}},
      {"flac", {.family = F::flac, .seeksExactly = true}},
  };
  for (const Known& k : known)
    if (k.name == f->name) return k.is;
  return {};
}

Format openInput(int fd, bool probe, Error& err, const AVInputFormat* format) {
  quiet();
  IO io = descriptorIO(fd, false);
  AVFormatContext* raw = io ? avformat_alloc_context() : nullptr;
  if (!raw) {
    err = error("fichier illisible", AVERROR(ENOMEM));
    return nullptr;
  }
  raw->interrupt_callback = {pastLimit, raw};
  static_cast<Place*>(io->opaque)->stop = &raw->interrupt_callback;
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->io_open = openNothing;
  // On failure avformat_open_input frees the context itself, but not the
  // reading it was given. The name is none: readers that guess by a name's
  // extension guess by the content alone, as they do for a descriptor.
  int rc = avformat_open_input(&raw, "", format, nullptr);
  if (rc >= 0) io.release();
  if (rc < 0) {
    err = error("fichier illisible", rc);
    return nullptr;
  }
  Format f(raw);
  // What it cannot settle stays as the header says; the tracks are still read.
  if (probe) avformat_find_stream_info(f.get(), nullptr);
  return f;
}

Format reopen(Input& in, const std::vector<int>& keep, Error& err) {
  Format f;
  {
    std::lock_guard lock(in.m);
    f = std::move(in.spare);
  }
  if (!f) f = openInput(in.fd, in.probed, err, in.format);
  if (!f) return nullptr;
  for (int i : keep) {
    // Headerless files give the same streams in the same order each time they
    // are read the same way; anything else means the file changed meanwhile.
    bool same = i >= 0 && size_t(i) < in.params.size() && unsigned(i) < f->nb_streams &&
                f->streams[i]->codecpar->codec_type == in.params[size_t(i)]->codec_type &&
                f->streams[i]->codecpar->codec_id == in.params[size_t(i)]->codec_id;
    if (!same) {
      err = {"piste introuvable dans le fichier"};
      return nullptr;
    }
  }
  for (unsigned i = 0; i < f->nb_streams; i++)
    if (std::find(keep.begin(), keep.end(), int(i)) == keep.end())
      f->streams[i]->discard = AVDISCARD_ALL;
  return f;
}

void readOnce(AVFormatContext* f) { f->max_index_size = 16 << 10; }

namespace {

bool vp3Family(AVCodecID id) {
  return id == AV_CODEC_ID_THEORA || id == AV_CODEC_ID_VP3 || id == AV_CODEC_ID_VP4;
}

}  // namespace

bool Outbox::add(AVPacket* pkt) {
  Packet p(av_packet_alloc());
  if (!p) return false;
  av_packet_move_ref(p.get(), pkt);
  q_.push_back(std::move(p));
  return true;
}

Packet Outbox::next() {
  if (q_.empty()) return nullptr;
  Packet p = std::move(q_.front());
  q_.pop_front();
  return p;
}

Codec openDecoder(const Input& in, int index, AVRational timeBase, Error& err, int threads) {
  const AVCodecParameters* par = in.params.at(size_t(index)).get();
  const AVCodec* dec = avcodec_find_decoder(par->codec_id);
  if (!dec) {
    err = {"aucun décodeur pour le codec " + std::string(avcodec_get_name(par->codec_id))};
    return nullptr;
  }
  Codec c(avcodec_alloc_context3(dec));
  if (!c) {
    err = error("décodeur indisponible", AVERROR(ENOMEM));
    return nullptr;
  }
  int rc = avcodec_parameters_to_context(c.get(), par);
  if (rc >= 0) {
    c->pkt_timebase = timeBase;
    c->thread_count = threads;
    // FFmpeg 5.1's VP3 decoder (Theora, VP3, VP4) gives pictures that differ
    // from run to run on several frame threads: it decodes on one.
    if (vp3Family(par->codec_id)) c->thread_count = 1;
    // A picture is cropped where its stream says, even off the boundary its
    // planes' alignment would want (Theora's left offsets): else a few
    // columns of padding show.
    c->flags |= AV_CODEC_FLAG_UNALIGNED;
    rc = avcodec_open2(c.get(), dec, nullptr);
  }
  if (rc < 0) {
    err = error("décodeur indisponible", rc);
    return nullptr;
  }
  return c;
}

bool firstPicture(Input& in, int index, AVCodecContext* dec, int64_t reach,
                  const std::function<bool(const AVFormatContext*, AVFrame*)>& take, Error& err) {
  auto limit = std::make_unique<int64_t>(reach);  // outlives the opening, which reads it
  Format f = reopen(in, {index}, err);
  if (!f) return false;
  Packet pkt(av_packet_alloc());
  Frame fr(av_frame_alloc());
  if (!pkt || !fr) {
    err = error("mémoire insuffisante", AVERROR(ENOMEM));
    return false;
  }
  f->opaque = limit.get();
  int64_t refused = 0;
  auto use = [&](AVFrame* picture) { return take(f.get(), picture); };
  Step step = Step::more;
  while (step == Step::more) {
    int rc = av_read_frame(f.get(), pkt.get());
    if (rc < 0) {
      if (pastLimit(f.get())) break;
      if (!endOfFile(f.get(), rc, err)) return false;
      step = decode(dec, nullptr, fr.get(), refused, use);
      break;
    }
    if (pkt->stream_index == index) step = decode(dec, pkt.get(), fr.get(), refused, use);
    av_packet_unref(pkt.get());
  }
  if (step == Step::failed) {
    err = error("erreur de décodage", AVERROR(ENOMEM));
    return false;
  }
  return true;
}

bool endOfFile(const AVFormatContext* f, int rc, Error& err) {
  const AVIOContext* pb = f->pb;
  bool ioError = pb && pb->error < 0 && pb->error != AVERROR_EOF;
  if (rc == AVERROR_EOF && !ioError) return true;
  err = error("erreur de lecture du fichier", ioError ? pb->error : rc);
  return false;
}

}  // namespace media::ff

namespace media {

size_t cores() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::vector<std::string> decodableCodecs() {
  std::vector<std::string> out;
  void* at = nullptr;
  while (const AVCodec* c = av_codec_iterate(&at))
    if (av_codec_is_decoder(c)) out.emplace_back(avcodec_get_name(c->id));
  return out;
}

std::vector<std::string> containers() {
  std::vector<std::string> out;
  void* at = nullptr;
  while (const AVInputFormat* f = av_demuxer_iterate(&at)) out.emplace_back(f->name);
  return out;
}

}  // namespace media
