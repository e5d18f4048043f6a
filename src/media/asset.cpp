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

#include "media/asset_testing.h"
#include "media/chains.h"
#include "media/codes.h"
#include "media/ff.h"
#include "media/stamps.h"

namespace media {

double seconds(const Time& t) {
  return t.valid && t.scale > 0 ? double(t.value) / t.scale : std::nan("");
}

std::vector<const Track*> Asset::of(Type t) const {
  std::vector<const Track*> out;
  for (const Track& tr : tracks)
    if (tr.type == t) out.push_back(&tr);
  return out;
}

namespace {

std::optional<std::string> language(const AVStream* st) {
  const AVDictionaryEntry* e = av_dict_get(st->metadata, "language", nullptr, 0);
  if (!e || std::string_view(e->value) == "und") return std::nullopt;
  return std::string(e->value);
}

Size naturalSize(AVFormatContext* f, AVStream* st) {
  return {ff::displayWidth(st->codecpar->width, av_guess_sample_aspect_ratio(f, st, nullptr)),
          double(st->codecpar->height)};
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
  if (f->ctx_flags & AVFMTCTX_NOHEADER || f->nb_streams == 0 || !ff::container(f).fullHeader) return true;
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

using ff::none;
using ff::sane;
constexpr AVRational micro{1, AV_TIME_BASE};  // AV_TIME_BASE_Q is C only

// The sound of an audio packet, in microseconds, from decoding it in turn
// with the stream's other packets of unknown length: FLAC's parser gives
// the frames about a join between files without a duration, FLV gives
// none, and neither container nor codec's framing tells (ADPCM in FLV).
// FLAC frames stand alone, and such packets are few.
int64_t decodedLength(const AVStream* st, ff::Codec& dec, const AVPacket* pkt) {
  if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) return 0;
  if (!dec) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    dec.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!dec || avcodec_parameters_to_context(dec.get(), st->codecpar) < 0 ||
        avcodec_open2(dec.get(), codec, nullptr) < 0) {
      dec.reset();
      return 0;
    }
  }
  ff::Frame fr(av_frame_alloc());
  if (!fr) return 0;
  int64_t us = 0, refused = 0;
  ff::decode(dec.get(), pkt, fr.get(), refused, [&](const AVFrame* f) {
    if (f->sample_rate > 0) us += av_rescale(f->nb_samples, AV_TIME_BASE, f->sample_rate);
    return true;
  });
  return us;
}

// The samples of an Opus packet at 48 kHz, from its table of contents
// (RFC 6716, 3.1), or 0 where it has none.
int64_t opusSamples(const AVPacket* pkt) {
  if (pkt->size < 1) return 0;
  int config = pkt->data[0] >> 3, code = pkt->data[0] & 3;
  static constexpr int silk[] = {480, 960, 1920, 2880}, hybrid[] = {480, 960},
                       celt[] = {120, 240, 480, 960};
  int frame = config < 12 ? silk[config % 4] : config < 16 ? hybrid[config % 2] : celt[config % 4];
  int frames = code == 0 ? 1 : code < 3 ? 2 : pkt->size >= 2 ? pkt->data[1] & 0x3F : 0;
  return int64_t(frame) * frames;
}

// An audio packet's length in microseconds as its codec's framing gives
// it, exactly (Opus's table of contents, PCM's size), or 0 where only the
// container says: a recorder may store no duration for its blocks, and a
// container's rounded stamps do not add up to the sound.
int64_t framed(const AVCodecParameters* par, const AVPacket* pkt) {
  if (par->codec_type != AVMEDIA_TYPE_AUDIO) return 0;
  if (par->codec_id == AV_CODEC_ID_OPUS) return av_rescale(opusSamples(pkt), AV_TIME_BASE, 48000);
  if (av_get_exact_bits_per_sample(par->codec_id) <= 0 || par->sample_rate <= 0) return 0;
  int n = av_get_audio_frame_duration2(const_cast<AVCodecParameters*>(par), pkt->size);
  return n > 0 ? av_rescale(n, AV_TIME_BASE, par->sample_rate) : 0;
}

// A packet's length in its stream's time base where the container gives
// none (FLV gives no packet a duration): its codec's frame, else a picture
// at the stream's rate; 0 where neither is known.
int64_t guessedLength(const AVStream* st, const AVPacket* pkt) {
  const AVCodecParameters* par = st->codecpar;
  if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->sample_rate > 0) {
    int n = av_get_audio_frame_duration2(const_cast<AVCodecParameters*>(par), pkt->size);
    return n > 0 ? av_rescale_q(n, {1, par->sample_rate}, st->time_base) : 0;
  }
  AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
  if (par->codec_type == AVMEDIA_TYPE_VIDEO && rate.num > 0 && rate.den > 0)
    return av_rescale_q(1, av_inv_q(rate), st->time_base);
  return 0;
}

// Stamps that stray from where the sound before them ends by no more than
// jitter, or a packet, are rounding: the sound follows on, as it is laid.
constexpr int64_t strayMicros = AV_TIME_BASE / jitterPerSecond;

// What the packets themselves say of a file's times, in microseconds.
struct Counted {
  int64_t start = none, end = none;
  // Where the sound ends with the padding the decoder drops at the end of
  // each track counted: the end a container's duration gives.
  int64_t padded = none;
  bool over = false;  // the stamps of a stream started over
  // Where no stream has a packet for longer than holeSeconds, on the file's
  // clock: where the sound and pictures before it end, and how long.
  std::vector<std::pair<int64_t, int64_t>> holes;
};

// Start and end, counted from the packets themselves. Where the stamps are
// estimates that may start over (chains, joined files), the sound is laid
// end to end from the first packet: its end is the longest track's sum of
// durations. A file without a single stamp (an MPEG program stream written
// so) is laid end to end from 0 alike, by its packets' durations.
Counted count(AVFormatContext* f, const ff::Container& kind, bool stamped, bool holes = true) {
  Counted c;
  if (!holes && avformat_seek_file(f, -1, INT64_MIN, 0, 0, 0) < 0) return c;
  ff::Packet pkt(av_packet_alloc());
  if (!pkt) return c;
  std::vector<int64_t> sums(f->nb_streams, none);
  std::vector<int64_t> laid(f->nb_streams, 0);  // durations of packets without a stamp, in ticks
  // Stamps of a stream that start over count on from where it had got to.
  std::vector<int64_t> bases(f->nb_streams, 0);
  std::vector<int64_t> left(f->nb_streams, none);  // where the stamps had got to then
  std::vector<ff::Codec> decoders(f->nb_streams);
  int64_t reach = none;  // where the packets so far end, every stream's
  int64_t shut = 0;      // the length of the holes so far
  constexpr int64_t hole = int64_t(holeSeconds * AV_TIME_BASE);
  while (av_read_frame(f, pkt.get()) >= 0) {
    const AVStream* st = f->streams[pkt->stream_index];
    const AVCodecParameters* par = st->codecpar;
    int64_t t = pkt->pts != none ? pkt->pts : pkt->dts;
    auto i = size_t(pkt->stream_index);
    if (i >= sums.size()) {
      // A stream the demuxer found while reading.
      sums.resize(f->nb_streams, none);
      laid.resize(f->nb_streams, 0);
      bases.resize(f->nb_streams, 0);
      left.resize(f->nb_streams, none);
      decoders.resize(f->nb_streams);
    }
    int64_t& sum = sums[i];
    // Where the demuxer estimates times (Ogg), its durations are the
    // granules' own, the last packet's trimmed to the track's end.
    int64_t exact = stamped || pkt->duration <= 0 ? framed(par, pkt.get()) : 0;
    // Where the container gives no duration, the sound's own length (its
    // codec's frame, else its decode) is as exact; a picture lasts a frame.
    bool audio = par->codec_type == AVMEDIA_TYPE_AUDIO;
    if (exact <= 0 && pkt->duration <= 0 && stamped && audio) {
      int64_t n = guessedLength(st, pkt.get());
      exact = n > 0 ? av_rescale_q(n, st->time_base, micro)
                    : sane(t) ? decodedLength(st, decoders[i], pkt.get()) : 0;
    }
    int64_t length = exact > 0 ? av_rescale_q(exact, micro, st->time_base) : pkt->duration;
    if (length <= 0 && stamped && !audio) length = guessedLength(st, pkt.get());
    if (!sane(t) && sane(length) && length > 0 && sane(laid[i])) laid[i] += length;
    if (ff::linkHeader(par, pkt.get())) {
      // A header repeated where a link of a chain begins: no sound.
    } else if (sane(t) && sane(length) && (stamped || sum == none)) {
      // Counted with the holes so far closed, as the readers lay the sound.
      int64_t s = av_rescale_q(t, st->time_base, micro) + bases[i] - shut;
      if (holes && stamped && reach != none && s - reach > hole) {
        c.holes.push_back({reach + shut, s - reach});
        shut += s - reach;
        s = reach;
      }
      int64_t d = exact > 0 ? exact : av_rescale_q(length, st->time_base, micro);
      int64_t slack = std::max(d, strayMicros);
      bool resumed = sum != none && s > sum + slack && left[i] != none &&
                     resumes(double(s - bases[i]), double(left[i]), double(slack));
      if (sum != none && (startsOver(s, sum, AV_TIME_BASE) || resumed)) {
        left[i] = sum - bases[i];
        bases[i] += sum - s;
        s = sum;
        c.over = true;
      } else if (exact > 0 && sum != none && std::abs(s - sum) <= slack) {
        s = sum;
      }
      // The sound starts after what the file marks as priming, or after the
      // decoder's delay where the container's stamps include it, and ends
      // where the packet does, less the padding the decoder drops there.
      int64_t e = s + d;
      int rate = par->sample_rate;
      if (sum == none && rate > 0) {
        int64_t primed = ff::primed(pkt.get());
        if (!primed && kind.delayStamped && par->initial_padding > 0) primed = par->initial_padding;
        s += av_rescale(primed, AV_TIME_BASE, rate);
      }
      int64_t cut = rate > 0 ? av_rescale(ff::padded(pkt.get()), AV_TIME_BASE, rate) : 0;
      int64_t kept = std::max(s, e - std::min(cut, d));
      reach = reach == none ? e : std::max(reach, e);
      c.start = c.start == none ? s : std::min(c.start, s);
      c.end = c.end == none ? kept : std::max(c.end, kept);
      c.padded = c.padded == none ? e : std::max(c.padded, e);
      sum = std::max(sum == none ? kept : sum, kept);
    } else if (sum != none) {
      // Each packet in its own time base: a chained stream may change it.
      // What the file marks as priming is left out (each Opus link has its
      // own), as the decoder leaves it out. A duration that wraps (the
      // demuxer's trim of a link's last packet, by more than the packet,
      // taken from 32 bits) is the packet's whole length: the decoder then
      // trims nothing.
      int64_t d = length;
      if (d > INT32_MAX && d <= UINT32_MAX) d = uint32_t(d + ff::padded(pkt.get()));
      if (exact > 0)
        d = exact;  // finer than the time base may say it (a sample of 8 kHz in milliseconds)
      else if (sane(d) && d > 0 && d <= INT32_MAX)
        d = av_rescale_q(std::max<int64_t>(0, d - ff::primed(pkt.get())), st->time_base, micro);
      else if (par->codec_id == AV_CODEC_ID_FLAC)
        d = decodedLength(st, decoders[i], pkt.get());
      else
        d = 0;
      sum += d;
      c.end = std::max(c.end, sum);
      c.padded = std::max(c.padded, sum);
    }
    av_packet_unref(pkt.get());
  }
  if (c.start == none && c.end == none) {
    for (size_t i = 0; i < laid.size(); i++) {
      if (laid[i] <= 0) continue;
      int64_t d = av_rescale_q(laid[i], f->streams[i]->time_base, micro);
      c.start = 0;
      c.end = std::max(c.end == none ? 0 : c.end, d);
    }
    c.padded = c.end;
  }
  // Holes are closed on one clock: where stamps start over, the readers
  // lay each stretch on after the one before, and the count is not theirs.
  if (c.over && !c.holes.empty()) return count(f, kind, stamped, false);
  return c;
}

// Where the last picture of each video track ends, in microseconds, from
// its packets' stamps; none where a track has no stamped picture.
std::map<int, int64_t> picturesEnd(AVFormatContext* f) {
  std::map<int, int64_t> ends;
  ff::Packet pkt(av_packet_alloc());
  if (!pkt) return ends;
  while (av_read_frame(f, pkt.get()) >= 0) {
    const AVStream* st = f->streams[pkt->stream_index];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && pkt->size > 0 && sane(pkt->pts) &&
        sane(pkt->duration)) {
      int64_t e = av_rescale_q(pkt->pts + pkt->duration, st->time_base, micro);
      auto [at, fresh] = ends.try_emplace(pkt->stream_index, e);
      if (!fresh) at->second = std::max(at->second, e);
    }
    av_packet_unref(pkt.get());
  }
  // Other counts read on from the start.
  avformat_seek_file(f, -1, INT64_MIN, 0, 0, 0);
  return ends;
}

// A file this small is read whole to see whether its stamps start over
// (recordings joined in one Matroska cluster, whose header gives one
// part's length): it costs a few milliseconds, and nothing else tells.
constexpr int64_t countedWhole = 16 << 20;

// How long sound in fixed blocks after its header can last (raw PCM, GSM,
// IMA ADPCM), in microseconds, or INT64_MAX where that is not the file's
// shape: a file cut short may keep a header that gives the whole length (a
// WAV's fact chunk), a header may count samples where its reader counts
// blocks (GSM in AIFF, 160 times too long), and the sound is what the bytes
// hold. The data starts where the demuxer leaves the reading once it has
// read no packet, else at its first packet; read sets whether a packet had
// to be read for it.
int64_t held(AVFormatContext* f, const Input& in, bool& read) {
  if (in.stamped || f->nb_streams != 1 || !f->pb) return INT64_MAX;
  auto* p = f->streams[0]->codecpar;
  int bits = av_get_exact_bits_per_sample(p->codec_id);
  int channels = p->ch_layout.nb_channels;
  if (channels <= 0 || p->sample_rate <= 0) return INT64_MAX;
  int block = bits > 0 ? 0 : p->block_align;
  int perBlock = block > 0 ? av_get_audio_frame_duration2(p, block) : 0;
  if (bits <= 0 && perBlock <= 0) return INT64_MAX;
  int64_t from = avio_tell(f->pb);
  if (in.probed || read) {
    ff::Packet pkt(av_packet_alloc());
    read = true;
    if (!pkt || avformat_seek_file(f, -1, INT64_MIN, 0, 0, 0) < 0 || av_read_frame(f, pkt.get()) < 0)
      return INT64_MAX;
    from = pkt->pos;
  }
  int64_t bytes = in.size - from;
  if (from < 0 || bytes < 0) return INT64_MAX;
  int64_t samples = bits > 0 ? bytes * 8 / (int64_t(bits) * channels) : bytes / block * perBlock;
  return av_rescale(samples, AV_TIME_BASE, p->sample_rate);
}

// Returns whether it had to read the packets.
// Keeps the holes the packets showed for the readers, on the timeline: the
// count closed them already.
void keepHoles(const Counted& c, int64_t start, Input& in) {
  for (auto [at, length] : c.holes)
    in.holes.push_back({double(at - start) / AV_TIME_BASE, double(length) / AV_TIME_BASE});
}

bool timing(AVFormatContext* f, Asset& a, Input& in) {
  bool read = false;
  ff::Container kind = ff::container(f);
  // A container that times a track from its first packet, decoder's delay
  // included, has its sound start once the decoder has dropped that delay.
  bool own = !sane(f->start_time) || kind.delayStamped;
  int64_t start = own ? none : f->start_time, end = none;
  // Pictures end where the last one shown does, where the container's
  // durations count the frames repeated after it: the packets tell.
  std::map<int, int64_t> shown;
  if (kind.emptyFramesCounted && in.size <= countedWhole) {
    for (unsigned i = 0; i < f->nb_streams && !read; i++)
      if (f->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        shown = picturesEnd(f);
        read = true;
      }
  }
  // Where the last track ends with its padding counted, where the container
  // counts it, and without.
  int64_t padded = none;
  for (unsigned i = 0; i < f->nb_streams; i++) {
    const AVStream* st = f->streams[i];
    const AVCodecParameters* p = st->codecpar;
    if (!sane(st->start_time)) continue;
    int64_t s = av_rescale_q(st->start_time, st->time_base, micro);
    int64_t d = sane(st->duration) && st->duration > 0
                    ? av_rescale_q(st->duration, st->time_base, micro)
                    : none;
    if (!sane(s)) continue;
    bool sound = p->codec_type == AVMEDIA_TYPE_AUDIO && p->initial_padding > 0 && p->sample_rate > 0;
    int64_t delay = sound ? av_rescale(p->initial_padding, AV_TIME_BASE, p->sample_rate) : 0;
    if (kind.delayStamped) s += delay;
    if (own) start = start == none ? s : std::min(start, s);
    // A stream of no known codec (Ogg's Skeleton) is not a track: the
    // container's duration is still its end, if it ends last.
    if (!sane(d)) continue;
    padded = std::max(padded == none ? s : padded, s + d);
    if (p->codec_id == AV_CODEC_ID_NONE) continue;
    if (kind.paddingCounted) d = std::max<int64_t>(0, d - delay);
    if (auto e = shown.find(int(i)); e != shown.end()) d = std::min(d, std::max<int64_t>(0, e->second - s));
    end = std::max(end == none ? s : end, s + d);
  }
  bool known = start != none;
  if (start == none) start = 0;
  int64_t dur = none;
  bool estimated = f->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
  if (in.joined) {
    estimated = true;
  } else if (sane(f->duration) && !estimated && kind.delayStamped && start > 0 &&
             f->duration > start) {
    // Matroska's segment duration is where the last frame ends, on the
    // file's own clock; the timeline starts at the first frame.
    dur = f->duration - start;
  } else if (sane(f->duration) && !estimated) {
    dur = f->duration;
    // The container's duration is its last track's end, padding and all.
    if (padded != none && end != none && end < padded)
      dur = std::max<int64_t>(0, dur - (padded - end));
  }
  if (dur == none && end != none && !estimated) dur = end - start;
  if (dur != none && in.stamped && !kind.tableEnds && in.size <= countedWhole) {
    // The sound and pictures of stamps that start over are laid on after
    // what came before, and the file lasts as long as they do. Where the
    // container's duration counts the padding its decoder drops at the
    // end (Opus's last packet in Matroska), the packets tell where the
    // sound ends.
    read = true;
    Counted c = count(f, kind, true);
    bool padding = kind.delayStamped && c.padded != none && c.end != none && c.padded > c.end;
    if (c.start != none && c.end != none && (c.over || padding || !c.holes.empty())) {
      keepHoles(c, start, in);
      dur = std::max<int64_t>(0, c.end - start);
    }
  } else if (dur == none) {
    // Only a bit-rate guess, streams joined end to end, or nothing: count it
    // exactly.
    Counted c = count(f, kind, in.stamped);
    read = true;
    if (c.start != none && c.end != none) {
      // The container's start, where it gives one, is where it says its
      // sound starts (Ogg's first granule); else the first packet's.
      if (!known || !in.joined) start = c.start;
      keepHoles(c, start, in);
      dur = std::max<int64_t>(0, c.end - start);
    }
  }
  if (dur != none) dur = std::min(dur, held(f, in, read));
  a.start = double(start) / AV_TIME_BASE;
  if (dur != none) a.duration = {dur, AV_TIME_BASE, true};
  return read;
}

// A video track whose size the stream information left unknown (a capture
// cut before its first key frame): its packets are decoded until a picture
// comes out, within the first 256 MiB of the file.
int64_t sizeReach = int64_t(256) << 20;

std::optional<Size> firstPictureSize(Input& in, int index) {
  std::optional<Size> size;
  auto take = [&](const AVFormatContext* f, AVFrame* picture) {
    if (picture->width <= 0 || picture->height <= 0) return true;
    AVRational sar =
        av_guess_sample_aspect_ratio(const_cast<AVFormatContext*>(f), f->streams[index], picture);
    size = Size{ff::displayWidth(picture->width, sar), double(picture->height)};
    return false;
  };
  Error err;  // a size is all that is wanted here: failures leave it unknown
  ff::Codec dec = ff::openDecoder(in, index, in.timeBases.at(size_t(index)), err, 1);
  if (dec) ff::firstPicture(in, index, dec.get(), sizeReach, take, err);
  return size;
}

// A video track's size as its codec's parser reads it from the track's first
// packets (the sequence header, its cropping applied): a QuickTime or MPEG-4
// header may give another (a sample description that keeps the coded
// height). Reading a packet or two costs next to nothing beside decoding a
// picture.
std::optional<Size> parsedSize(Input& in, int index) {
  const AVCodecParameters* par = in.params.at(size_t(index)).get();
  ff::Parser parser(av_parser_init(par->codec_id));
  // The parser reads the context's parameters only: a decoder's own state
  // (three quarters of a megabyte for H.264, zeroed) is left unmade.
  ff::Codec ctx(avcodec_alloc_context3(nullptr));
  ff::Packet pkt(av_packet_alloc());
  if (!parser || !ctx || !pkt || avcodec_parameters_to_context(ctx.get(), par) < 0)
    return std::nullopt;
  parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  Error err;
  ff::Format f = ff::reopen(in, {index}, err);
  if (!f) return std::nullopt;
  for (int n = 0; n < 8 && av_read_frame(f.get(), pkt.get()) >= 0;) {
    if (pkt->stream_index == index) {
      n++;
      uint8_t* out = nullptr;
      int size = 0;
      av_parser_parse2(parser.get(), ctx.get(), &out, &size, pkt->data, pkt->size, pkt->pts,
                       pkt->dts, pkt->pos);
    }
    av_packet_unref(pkt.get());
    if (parser->width > 0 && parser->height > 0) {
      AVRational sar = av_guess_sample_aspect_ratio(f.get(), f->streams[index], nullptr);
      return Size{ff::displayWidth(parser->width, sar), double(parser->height)};
    }
  }
  return std::nullopt;
}

}  // namespace

void sizeReachForTesting(int64_t bytes) { sizeReach = bytes; }

Asset open(const std::string& path) {
  return open(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
}

Asset open(int fd) {
  Asset a;
  // The file is read through this one descriptor, whatever happens to its
  // name meanwhile, and must be a file.
  auto in = std::make_shared<Input>();
  in->fd = fd;
  struct stat file;
  if (!ff::statOf(in->fd, file) || !S_ISREG(file.st_mode)) return a;
  in->size = file.st_size;
  Error err;
  ff::Format f = ff::openInput(in->fd, false, err);
  if (!f) return a;
  in->probed = needsProbe(f.get());
  ff::Container kind = ff::container(f->iformat);
  in->stamped = kind.stamped;
  in->tableEnds = kind.tableEnds;
  in->joined = ff::chained(f.get(), in->fd) || ff::restarts(f.get(), in->fd);
  if (in->joined && kind.family == ff::Family::flac) {
    in->format = ff::joinedFlac();
    f = ff::openInput(in->fd, false, err, in->format);
    if (!f) return a;
  }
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
    t.desc = ff::describe(f.get(), st);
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
    in->indexed += size_t(avformat_index_get_entries_count(f->streams[i]));
  }
  if (!timing(f.get(), a, *in)) in->spare = std::move(f);
  for (Track& t : a.tracks) {
    if (t.type != Type::video || !t.decodable) continue;
    // A header taken as it is gives the size it stores; the stream's own
    // is what a decoder shows.
    if (!in->probed)
      if (auto s = parsedSize(*in, t.index)) t.size = *s;
    if (t.size.w <= 0 || t.size.h <= 0)
      if (auto s = firstPictureSize(*in, t.index)) t.size = *s;
  }
  a.input = std::move(in);
  return a;
}

}  // namespace media
