// Opening an asset: container header, tracks, their properties, duration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>

extern "C" {
#include <libavutil/display.h>
}

#include "media/ff.h"

namespace media {

double seconds(const Time& t) {
  switch (t.kind) {
    case Time::valid:
      return t.scale > 0 ? double(t.value) / t.scale : std::nan("");
    case Time::posInf:
      return std::numeric_limits<double>::infinity();
    case Time::negInf:
      return -std::numeric_limits<double>::infinity();
    default:
      return std::nan("");
  }
}

std::vector<const Track*> Asset::of(Type t) const {
  std::vector<const Track*> out;
  for (const Track& tr : tracks)
    if (tr.type == t) out.push_back(&tr);
  return out;
}

namespace {

// FFmpeg writes tags first character in the lowest byte; ours is the highest.
uint32_t fromTag(uint32_t tag) {
  return (tag & 0xFF) << 24 | (tag >> 8 & 0xFF) << 16 | (tag >> 16 & 0xFF) << 8 | tag >> 24;
}

// A container's tag is a code only when it is four printable characters:
// RIFF, ASF and AVI store numbers there.
bool printable(uint32_t tag) {
  for (int i = 0; i < 4; i++) {
    auto c = uint8_t(tag >> (8 * i));
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool isMov(const AVFormatContext* f) {
  return std::string_view(f->iformat->name).starts_with("mov,");
}

uint32_t audioCode(const AVCodecParameters* p) {
  switch (p->codec_id) {
    case AV_CODEC_ID_AAC:
      if (p->profile == FF_PROFILE_AAC_HE) return fourcc("aach");
      if (p->profile == FF_PROFILE_AAC_HE_V2) return fourcc("aacp");
      return fourcc("aac ");
    case AV_CODEC_ID_MP3:
      return fourcc(".mp3");
    case AV_CODEC_ID_MP2:
      return fourcc(".mp2");
    case AV_CODEC_ID_MP1:
      return fourcc(".mp1");
    case AV_CODEC_ID_ALAC:
      return fourcc("alac");
    case AV_CODEC_ID_FLAC:
      return fourcc("flac");
    case AV_CODEC_ID_OPUS:
      return fourcc("opus");
    case AV_CODEC_ID_VORBIS:
      return fourcc("vorb");
    case AV_CODEC_ID_AC3:
      return fourcc("ac-3");
    case AV_CODEC_ID_EAC3:
      return fourcc("ec-3");
    case AV_CODEC_ID_AMR_NB:
      return fourcc("samr");
    case AV_CODEC_ID_AMR_WB:
      return fourcc("sawb");
    case AV_CODEC_ID_PCM_MULAW:
      return fourcc("ulaw");
    case AV_CODEC_ID_PCM_ALAW:
      return fourcc("alaw");
    case AV_CODEC_ID_ADPCM_IMA_QT:
      return fourcc("ima4");
    default:
      // Every integer and float PCM form sits in this block of codec ids.
      if (p->codec_id >= AV_CODEC_ID_FIRST_AUDIO && p->codec_id < AV_CODEC_ID_ADPCM_IMA_QT)
        return fourcc("lpcm");
      return 0;
  }
}

uint32_t videoCode(const AVCodecParameters* p) {
  switch (p->codec_id) {
    case AV_CODEC_ID_H264:
      return fourcc("avc1");
    case AV_CODEC_ID_HEVC:
      return fourcc("hvc1");
    case AV_CODEC_ID_PRORES:
      switch (p->profile) {
        case FF_PROFILE_PRORES_PROXY:
          return fourcc("apco");
        case FF_PROFILE_PRORES_LT:
          return fourcc("apcs");
        case FF_PROFILE_PRORES_STANDARD:
          return fourcc("apcn");
        case FF_PROFILE_PRORES_HQ:
          return fourcc("apch");
        case FF_PROFILE_PRORES_4444:
          return fourcc("ap4h");
        case FF_PROFILE_PRORES_XQ:
          return fourcc("ap4x");
        default:
          return printable(p->codec_tag) ? fromTag(p->codec_tag) : fourcc("apcn");
      }
    case AV_CODEC_ID_MPEG4:
      return fourcc("mp4v");
    case AV_CODEC_ID_MPEG2VIDEO:
      return fourcc("mp2v");
    case AV_CODEC_ID_MPEG1VIDEO:
      return fourcc("mp1v");
    case AV_CODEC_ID_MJPEG:
      return fourcc("jpeg");
    case AV_CODEC_ID_VP8:
      return fourcc("vp08");
    case AV_CODEC_ID_VP9:
      return fourcc("vp09");
    case AV_CODEC_ID_AV1:
      return fourcc("av01");
    case AV_CODEC_ID_DNXHD:
      return fourcc("AVdn");
    case AV_CODEC_ID_DVVIDEO:
      return fourcc("dvc ");
    default:
      return 0;
  }
}

// The container's tag, else the first four bytes of the codec's name.
uint32_t otherCode(const AVCodecParameters* p) {
  if (printable(p->codec_tag)) return fromTag(p->codec_tag);
  char name[5] = "    ";
  const char* n = avcodec_get_name(p->codec_id);
  for (int i = 0; i < 4 && n[i]; i++) name[i] = n[i];
  return fourcc(name);
}

std::vector<Desc> descs(const AVFormatContext* f, const AVStream* st) {
  const AVCodecParameters* p = st->codecpar;
  if (p->codec_id == AV_CODEC_ID_NONE) return {};
  Desc d;
  if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
    d.subtype = audioCode(p);
    d.audio = AudioBasic{double(p->sample_rate), uint32_t(std::max(0, p->ch_layout.nb_channels))};
  } else if (isMov(f) && printable(p->codec_tag)) {
    d.subtype = fromTag(p->codec_tag);
  } else {
    d.subtype = videoCode(p);
  }
  if (!d.subtype) d.subtype = otherCode(p);
  return {d};
}

std::optional<std::string> language(const AVStream* st) {
  const AVDictionaryEntry* e = av_dict_get(st->metadata, "language", nullptr, 0);
  if (!e || std::string_view(e->value) == "und") return std::nullopt;
  return std::string(e->value);
}

Size naturalSize(AVFormatContext* f, AVStream* st) {
  Size s{double(st->codecpar->width), double(st->codecpar->height)};
  AVRational sar = av_guess_sample_aspect_ratio(f, st, nullptr);
  if (sar.num > 0 && sar.den > 0) s.w *= av_q2d(sar);
  return s;
}

Transform transform(const AVStream* st) {
  size_t size = 0;
  const uint8_t* sd = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!sd || size < 9 * sizeof(int32_t)) return {};
  int32_t m[9];
  std::memcpy(m, sd, sizeof m);
  auto fx = [](int32_t v) { return double(v) / 65536.0; };  // 16.16 fixed point
  return {fx(m[0]), fx(m[1]), fx(m[3]), fx(m[4]), fx(m[6]), fx(m[7])};
}

// Only a QuickTime or MPEG-4 header that gives every track's parameters is
// taken as it is. Other containers may have no header, or store the coded
// picture size (MXF) or a rate the stream does not have: their packets are
// read, and frames decoded, until the decoders' view of each track is known.
bool needsProbe(const AVFormatContext* f) {
  if (f->ctx_flags & AVFMTCTX_NOHEADER || f->nb_streams == 0 || !isMov(f)) return true;
  for (unsigned i = 0; i < f->nb_streams; i++) {
    const AVCodecParameters* p = f->streams[i]->codecpar;
    if (p->codec_id == AV_CODEC_ID_NONE) continue;
    if (p->codec_type == AVMEDIA_TYPE_AUDIO &&
        (p->sample_rate <= 0 || p->ch_layout.nb_channels <= 0))
      return true;
    if (p->codec_type == AVMEDIA_TYPE_VIDEO && (p->width <= 0 || p->height <= 0)) return true;
  }
  return false;
}

// Containers that store a time for each packet, or for each run of packets
// the demuxer then splits by exact durations. Ogg times pages by the sample
// count of their last packet and the demuxer estimates the rest from block
// sizes; raw streams have no times at all and a parser counts frames.
bool ownStamps(const AVInputFormat* f) {
  for (std::string_view n : {"mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "avi", "flv", "asf",
                             "mpegts", "mpeg", "mxf", "nut", "wtv", "rm", "dv", "gxf", "smjpeg"})
    if (n == f->name) return true;
  return false;
}

using ff::none;
using ff::sane;
constexpr AVRational micro{1, AV_TIME_BASE};  // AV_TIME_BASE_Q is C only

// Start and end in microseconds, counted from the packets themselves. Where
// the stamps are estimates that may start over (chains, joined files), the
// sound is laid end to end from the first packet: its end is the longest
// track's sum of durations.
void count(AVFormatContext* f, bool stamped, int64_t& start, int64_t& end) {
  ff::Packet pkt(av_packet_alloc());
  if (!pkt) return;
  std::vector<int64_t> sums(f->nb_streams, none);
  while (av_read_frame(f, pkt.get()) >= 0) {
    const AVStream* st = f->streams[pkt->stream_index];
    int64_t t = pkt->pts != none ? pkt->pts : pkt->dts;
    int64_t& sum = sums[size_t(pkt->stream_index)];
    if (sane(t) && sane(pkt->duration) && (stamped || sum == none)) {
      int64_t s = av_rescale_q(t, st->time_base, micro);
      int64_t e = av_rescale_q(t + pkt->duration, st->time_base, micro);
      int rate = st->codecpar->sample_rate;
      if (sum == none && rate > 0) s += av_rescale(ff::primed(pkt.get()), AV_TIME_BASE, rate);
      start = start == none ? s : std::min(start, s);
      end = end == none ? e : std::max(end, e);
      sum = e;
    } else if (sane(pkt->duration) && pkt->duration > 0 && sum != none) {
      // Each packet in its own time base: a chained stream may change it.
      sum += av_rescale_q(pkt->duration, st->time_base, micro);
      end = std::max(end, sum);
    }
    av_packet_unref(pkt.get());
  }
}

// Where a stream stands at a place in its file: which logical stream (Ogg's
// serial number, FLAC's blocking strategy) and how far into it (Ogg's granule
// position, FLAC's frame or sample number).
struct Mark {
  uint64_t stream = 0, count = 0;
};

uint8_t crc8(const uint8_t* p, size_t n) {
  uint8_t crc = 0;
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int b = 0; b < 8; b++) crc = uint8_t(crc & 0x80 ? crc << 1 ^ 0x07 : crc << 1);
  }
  return crc;
}

// The first FLAC frame header in buf whose fields are valid and whose CRC-8
// holds: its blocking strategy, and its frame or sample number.
std::optional<Mark> flacMark(const uint8_t* buf, size_t n) {
  for (size_t i = 0; i + 16 <= n; i++) {
    const uint8_t* h = buf + i;
    if (h[0] != 0xFF || (h[1] & 0xFE) != 0xF8) continue;
    int size = h[2] >> 4, rate = h[2] & 15, chans = h[3] >> 4, bits = h[3] >> 1 & 7;
    if (size == 0 || rate == 15 || chans > 10 || bits == 3 || (h[3] & 1)) continue;
    // The number, coded as UTF-8 is, in up to 7 bytes.
    size_t k = 4;
    int more = 0;
    uint64_t v = h[k];
    if (v >= 0x80) {
      if ((v & 0xE0) == 0xC0)
        more = 1, v &= 0x1F;
      else if ((v & 0xF0) == 0xE0)
        more = 2, v &= 0x0F;
      else if ((v & 0xF8) == 0xF0)
        more = 3, v &= 0x07;
      else if ((v & 0xFC) == 0xF8)
        more = 4, v &= 0x03;
      else if ((v & 0xFE) == 0xFC)
        more = 5, v &= 0x01;
      else if (v == 0xFE)
        more = 6, v = 0;
      else
        continue;
    }
    bool valid = true;
    for (int m = 0; m < more; m++) {
      uint8_t c = h[++k];
      valid = valid && (c & 0xC0) == 0x80;
      v = v << 6 | (c & 0x3F);
    }
    if (!valid) continue;
    k++;
    k += size == 6 ? 1 : size == 7 ? 2 : 0;
    k += rate == 12 ? 1 : rate == 13 || rate == 14 ? 2 : 0;
    if (crc8(h, k) != h[k]) continue;
    return Mark{uint64_t(h[1] & 1), v};
  }
  return std::nullopt;
}

// Whether the file holds several streams laid end to end, whose stamps start
// over where each begins: chained Ogg files, FLAC files joined by copying.
// Looked at cheaply, without demuxing: at the start, at seven places between
// and at the end, the stream must stay the same and its count must rise. A
// chance match in the data only costs a count of the packets.
bool joined(const AVFormatContext* f, int fd) {
  std::string_view name = f->iformat->name;
  bool ogg = name == "ogg";
  if (!ogg && name != "flac") return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
  constexpr size_t window = 65536;
  constexpr int places = 8;
  std::vector<uint8_t> buf(window);
  // Ogg streams that began at the start: their first pages come before any
  // other page. Each stream's last count.
  std::map<uint64_t, uint64_t> last;
  off_t done = 0;  // windows of a small file overlap: each page is looked at once
  for (int i = 0; i <= places; i++) {
    off_t at = std::clamp<off_t>(st.st_size * i / places - off_t(window) / 2, 0,
                                 std::max<off_t>(0, st.st_size - off_t(window)));
    ssize_t got = ::pread(fd, buf.data(), window, at);
    if (got <= 0) continue;
    auto n = size_t(got);
    size_t from = size_t(std::max<off_t>(0, done - at));
    done = at + got;
    if (i == 0 && ogg) {
      for (size_t k = 0; k + 27 <= n; k++)
        if (std::memcmp(&buf[k], "OggS", 4) == 0 && buf[k + 4] == 0 && (buf[k + 5] & 2))
          last[AV_RL32(&buf[k + 14])] = 0;
      continue;
    }
    // A second stream marker is a join whatever else is found (the file's
    // own, at its very start, is not).
    auto past = buf.begin() + (at == 0 ? 4 : 0);
    constexpr std::string_view marker = "fLaC";
    if (!ogg && i > 0 &&
        std::search(past, buf.begin() + long(n), marker.begin(), marker.end()) !=
            buf.begin() + long(n))
      return true;
    // Every Ogg page of the window, in order; FLAC's first frame header.
    std::vector<Mark> marks;
    for (size_t k = from; ogg && k + 27 <= n; k++) {
      uint64_t granule = AV_RL32(&buf[k + 6]) | uint64_t(AV_RL32(&buf[k + 10])) << 32;
      if (std::memcmp(&buf[k], "OggS", 4) == 0 && buf[k + 4] == 0 && granule != ~uint64_t(0))
        marks.push_back({AV_RL32(&buf[k + 14]), granule});
    }
    if (auto mark = ogg || from >= n ? std::nullopt : flacMark(buf.data() + from, n - from))
      marks.push_back(*mark);
    for (const Mark& mark : marks) {
      auto seen = last.find(mark.stream);
      if (ogg && seen == last.end()) return true;  // a stream that began later
      if (seen != last.end() && mark.count < seen->second) return true;
      last[mark.stream] = mark.count;
    }
  }
  return false;
}

// Returns whether it had to read the packets.
bool timing(AVFormatContext* f, Asset& a, const Input& in) {
  bool read = false;
  // Matroska times a track from its first packet, codec delay included
  // (Opus): its sound starts once the decoder has dropped that delay.
  bool mkv = std::string_view(f->iformat->name).starts_with("matroska");
  bool own = !sane(f->start_time) || mkv;
  int64_t start = own ? none : f->start_time, end = none;
  for (unsigned i = 0; i < f->nb_streams; i++) {
    const AVStream* st = f->streams[i];
    const AVCodecParameters* p = st->codecpar;
    if (!sane(st->start_time)) continue;
    int64_t s = av_rescale_q(st->start_time, st->time_base, micro);
    int64_t d = sane(st->duration) && st->duration > 0
                    ? av_rescale_q(st->duration, st->time_base, micro)
                    : none;
    if (!sane(s)) continue;
    if (mkv && p->codec_type == AVMEDIA_TYPE_AUDIO && p->initial_padding > 0 && p->sample_rate > 0)
      s += av_rescale(p->initial_padding, AV_TIME_BASE, p->sample_rate);
    if (own) start = start == none ? s : std::min(start, s);
    if (sane(d)) end = std::max(end == none ? s : end, s + d);
  }
  bool known = start != none;
  if (start == none) start = 0;
  int64_t dur = none;
  bool estimated = f->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
  if (in.joined) {
    estimated = true;
  } else if (sane(f->duration) && !estimated && mkv && start > 0 && f->duration > start) {
    // Matroska's segment duration is where the last frame ends, on the
    // file's own clock; the timeline starts at the first frame.
    dur = f->duration - start;
  } else if (sane(f->duration) && !estimated) {
    dur = f->duration;
  }
  if (dur == none && end != none && !estimated) {
    dur = end - start;
  } else if (dur == none) {
    // Only a bit-rate guess, streams joined end to end, or nothing: count it
    // exactly.
    int64_t s = none, e = none;
    count(f, in.stamped, s, e);
    read = true;
    if (s != none && e != none) {
      // The container's start, where it gives one, is where it says its
      // sound starts (Ogg's first granule); else the first packet's.
      if (!known || !in.joined) start = s;
      dur = e - start;
    }
  }
  a.start = double(start) / AV_TIME_BASE;
  if (dur != none) a.duration = {dur, AV_TIME_BASE, Time::valid};
  return read;
}

// A video track whose size the stream information left unknown (a capture
// cut before its first key frame): its packets are decoded until a picture
// comes out, within the first 256 MiB of the file.
constexpr int64_t sizeReach = int64_t(256) << 20;

std::optional<Size> firstPictureSize(Input& in, int index) {
  std::optional<Size> size;
  auto take = [&](const AVFormatContext* f, AVFrame* picture) {
    if (picture->width <= 0 || picture->height <= 0) return true;
    AVRational sar = av_guess_sample_aspect_ratio(const_cast<AVFormatContext*>(f),
                                                  f->streams[index], picture);
    size = Size{picture->width * (sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 1.0),
                double(picture->height)};
    return false;
  };
  Error err;  // a size is all that is wanted here: failures leave it unknown
  ff::Codec dec = ff::openDecoder(in, index, in.timeBases.at(size_t(index)), err, 1);
  if (dec) ff::firstPicture(in, index, dec.get(), sizeReach, take, err);
  return size;
}

}  // namespace

Asset open(const std::string& path) {
  Asset a;
  a.path = path;
  // The file is opened once, without blocking, and must be a file: every
  // later reading opens this same file through its descriptor, whatever
  // happens to the name meanwhile.
  auto in = std::make_shared<Input>();
  in->fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat file;
  if (in->fd < 0 || ::fstat(in->fd, &file) != 0 || !S_ISREG(file.st_mode)) return a;
  in->path =
      ::access("/proc/self/fd", X_OK) == 0 ? "/proc/self/fd/" + std::to_string(in->fd) : path;
  Error err;
  ff::Format f = ff::openInput(in->path, false, err);
  if (!f) return a;
  in->probed = needsProbe(f.get());
  in->stamped = ownStamps(f->iformat);
  in->joined = joined(f.get(), in->fd);
  if (in->probed) avformat_find_stream_info(f.get(), nullptr);
  for (unsigned i = 0; i < f->nb_streams; i++) {
    AVStream* st = f->streams[i];
    Track t;
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
      t.type = Type::audio;
    else if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
             !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
      t.type = Type::video;
    else
      continue;
    t.index = int(i);
    t.language = language(st);
    t.descs = descs(f.get(), st);
    if (t.type == Type::video) {
      t.size = naturalSize(f.get(), st);
      t.transform = transform(st);
    }
    t.decodable = avcodec_find_decoder(st->codecpar->codec_id) != nullptr;
    if (t.decodable) a.readable = true;
    a.tracks.push_back(std::move(t));
  }
  for (unsigned i = 0; i < f->nb_streams; i++) {
    ff::Params p(avcodec_parameters_alloc());
    if (!p || avcodec_parameters_copy(p.get(), f->streams[i]->codecpar) < 0) return a;
    in->params.push_back(std::move(p));
    in->timeBases.push_back(f->streams[i]->time_base);
  }
  if (!timing(f.get(), a, *in)) in->spare = std::move(f);
  for (Track& t : a.tracks)
    if (t.type == Type::video && t.decodable && (t.size.w <= 0 || t.size.h <= 0))
      if (auto s = firstPictureSize(*in, t.index)) t.size = *s;
  a.input = std::move(in);
  return a;
}

}  // namespace media
