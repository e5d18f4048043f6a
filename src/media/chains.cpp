#include "media/chains.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

extern "C" {
#include <libavutil/crc.h>
}
#include <ogg/ogg.h>

#include "media/stamps.h"

namespace media::ff {

namespace {

// Where a stream stands at a place in its file: which logical stream (Ogg's
// serial number, FLAC's blocking strategy) and how far into it (Ogg's granule
// position, FLAC's frame or sample number).
struct Mark {
  uint64_t stream = 0, count = 0;
};

}  // namespace

std::optional<FlacHeader> flacHeader(const uint8_t* h, size_t n) {
  if (n < 16 || h[0] != 0xFF || (h[1] & 0xFE) != 0xF8) return std::nullopt;
  int size = h[2] >> 4, rate = h[2] & 15, chans = h[3] >> 4, bits = h[3] >> 1 & 7;
  if (size == 0 || rate == 15 || chans > 10 || bits == 3 || (h[3] & 1)) return std::nullopt;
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
      return std::nullopt;
  }
  for (int m = 0; m < more; m++) {
    uint8_t c = h[++k];
    if ((c & 0xC0) != 0x80) return std::nullopt;
    v = v << 6 | (c & 0x3F);
  }
  k++;
  uint32_t samples = size == 1   ? 192
                     : size <= 5 ? 576u << (size - 2)
                     : size == 6 ? h[k] + 1u
                     : size == 7 ? (uint32_t(h[k]) << 8 | h[k + 1]) + 1u
                                 : 256u << (size - 8);
  k += size == 6 ? 1 : size == 7 ? 2 : 0;
  k += rate == 12 ? 1 : rate == 13 || rate == 14 ? 2 : 0;
  if (k >= n || av_crc(av_crc_get_table(AV_CRC_8_ATM), 0, h, k) != h[k]) return std::nullopt;
  static constexpr uint32_t rates[] = {0,     88200, 176400, 192000, 8000,  16000,
                                       22050, 24000, 32000,  44100,  48000, 96000};
  uint32_t hz = rate < 12    ? rates[rate]
                : rate == 12 ? h[k - 1] * 1000u
                : rate == 13 ? (uint32_t(h[k - 2]) << 8 | h[k - 1])
                             : (uint32_t(h[k - 2]) << 8 | h[k - 1]) * 10u;
  return FlacHeader{bool(h[1] & 1), v, samples, hz, k + 1};
}

namespace {

// The first FLAC frame header in buf whose fields are valid and whose CRC-8
// holds: its blocking strategy, and its frame or sample number.
std::optional<Mark> flacMark(const uint8_t* buf, size_t n) {
  for (size_t i = 0; i + 16 <= n; i++)
    if (auto h = flacHeader(buf + i, n - i)) return Mark{h->variable, h->number};
  return std::nullopt;
}

// What a FLAC stream's STREAMINFO block (its 18 bytes at si) says: the
// block size of its frames, its length in samples (0: not said), its rate,
// channels and bits per sample.
struct FlacInfo {
  uint64_t block = 0, total = 0;
  uint32_t rate = 0;
  int channels = 0, bits = 0;
};

FlacInfo streamInfo(const uint8_t* si) {
  FlacInfo info;
  info.block = uint64_t(si[0]) << 8 | si[1];
  info.rate = uint32_t(si[10]) << 12 | uint32_t(si[11]) << 4 | si[12] >> 4;
  info.channels = (si[12] >> 1 & 7) + 1;
  info.bits = ((si[12] & 1) << 4 | si[13] >> 4) + 1;
  info.total = uint64_t(si[13] & 0x0F) << 32 | uint64_t(si[14]) << 24 | uint64_t(si[15]) << 16 |
               uint64_t(si[16]) << 8 | si[17];
  return info;
}

std::optional<FlacInfo> flacInfo(const uint8_t* buf, size_t n) {
  // "fLaC", then STREAMINFO, which is always the first metadata block.
  if (n < 42 || std::memcmp(buf, "fLaC", 4) != 0 || (buf[4] & 0x7F) != 0) return std::nullopt;
  return streamInfo(buf + 8);
}

// libogg's page finder, which checks each page's CRC.
struct Sync {
  Sync() { ogg_sync_init(&s); }
  ~Sync() { ogg_sync_clear(&s); }
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;
  ogg_sync_state s;
};

// Each whole Ogg page of buf whose CRC holds, in order.
template <class Use>
void oggPages(const uint8_t* buf, size_t n, Use&& use) {
  Sync sync;
  char* into = ogg_sync_buffer(&sync.s, long(n));
  if (!into) return;
  std::memcpy(into, buf, n);
  ogg_sync_wrote(&sync.s, long(n));
  ogg_page page;
  // Negative: bytes skipped to the next page that holds; 0: no whole page left.
  for (long got; (got = ogg_sync_pageseek(&sync.s, &page)) != 0;)
    if (got > 0) use(page);
}

}  // namespace

// At the start, at seven places between and at the end, the stream must stay
// the same and its count must rise. A chance match in the data only costs a
// count of the packets.
bool chained(const AVFormatContext* f, int fd) {
  Family family = container(f).family;
  bool ogg = family == Family::ogg;
  if (!ogg && family != Family::flac) return false;
  off_t size = off_t(sizeOf(fd));
  if (size <= 0) return false;
  constexpr size_t window = 65536;
  constexpr int places = 8;
  std::vector<uint8_t> buf(window);
  // Ogg streams that began at the start: their first pages come before any
  // other page. Each stream's last count.
  std::map<uint64_t, uint64_t> last;
  std::optional<FlacInfo> info;
  off_t done = 0;  // windows of a small file overlap: each page is looked at once
  for (int i = 0; i <= places; i++) {
    off_t at = std::clamp<off_t>(size * i / places - off_t(window) / 2, 0,
                                 std::max<off_t>(0, size - off_t(window)));
    ssize_t got = ::pread(fd, buf.data(), window, at);
    if (got <= 0) continue;
    auto n = size_t(got);
    size_t from = size_t(std::max<off_t>(0, done - at));
    done = at + got;
    if (i == 0 && !ogg) info = flacInfo(buf.data(), n);
    if (i == 0 && ogg) {
      // A stream's first page after another's data is a link of a chain:
      // every stream of a link begins before any of them has data.
      bool data = false, link = false;
      oggPages(buf.data(), n, [&](ogg_page& p) {
        if (!ogg_page_bos(&p))
          data = true;
        else if (data)
          link = true;
        else
          last[uint32_t(ogg_page_serialno(&p))] = 0;
      });
      if (link) return true;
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
    if (ogg && from < n) {
      oggPages(buf.data() + from, n - from, [&](ogg_page& p) {
        ogg_int64_t granule = ogg_page_granulepos(&p);
        if (granule != -1) marks.push_back({uint32_t(ogg_page_serialno(&p)), uint64_t(granule)});
      });
    }
    if (auto mark = ogg || from >= n ? std::nullopt : flacMark(buf.data() + from, n - from))
      marks.push_back(*mark);
    for (const Mark& mark : marks) {
      auto seen = last.find(mark.stream);
      if (ogg && seen == last.end()) return true;  // a stream that began later
      if (seen != last.end() && mark.count < seen->second) return true;
      // A frame that starts past the end the header gives: a second stream
      // cut from a longer one goes on counting where that one was.
      if (!ogg && info && info->total > 0) {
        uint64_t sample = mark.stream ? mark.count : mark.count * info->block;
        if (sample >= info->total) return true;
      }
      last[mark.stream] = mark.count;
    }
  }
  return false;
}

bool linkHeader(const AVCodecParameters* par, const AVPacket* pkt) {
  auto begins = [&](std::string_view magic) {
    return pkt->size >= int(magic.size()) &&
           std::memcmp(pkt->data, magic.data(), magic.size()) == 0;
  };
  return par->codec_id == AV_CODEC_ID_OPUS && (begins("OpusHead") || begins("OpusTags"));
}

bool restarts(const AVFormatContext* f, int fd) {
  Family family = container(f).family;
  if (family != Family::mpegts && family != Family::mpeg) return false;
  Error err;
  Format g = openInput(fd, false, err);
  Packet pkt(av_packet_alloc());
  if (!g || !pkt || !g->pb) return false;
  int64_t size = avio_size(g->pb);
  if (size <= 0) return false;
  constexpr int64_t window = 256 << 10;
  constexpr int places = 9;
  // Each stream's latest stamp so far, in microseconds.
  std::map<int, int64_t> latest;
  for (int i = 0; i < places; i++) {
    int64_t at = size * i / places;
    if (avformat_seek_file(g.get(), -1, at, at, at, AVSEEK_FLAG_BYTE) < 0) continue;
    // The first stamp of each stream within the window. A program stream
    // has no header: its streams are found as its packets come.
    std::map<int, int64_t> first;
    while (avio_tell(g->pb) < at + window && (first.empty() || first.size() < g->nb_streams)) {
      if (av_read_frame(g.get(), pkt.get()) < 0) break;
      const AVStream* st = g->streams[pkt->stream_index];
      if (sane(pkt->pts) && !first.count(pkt->stream_index))
        first[pkt->stream_index] = av_rescale_q(pkt->pts, st->time_base, {1, AV_TIME_BASE});
      av_packet_unref(pkt.get());
    }
    for (auto [stream, t] : first) {
      auto seen = latest.find(stream);
      if (seen != latest.end() && startsOver(t, seen->second, AV_TIME_BASE)) return true;
      latest[stream] = seen == latest.end() ? t : std::max(seen->second, t);
    }
  }
  return false;
}

namespace {

// What the joined FLAC reader keeps between packets: the bytes read and not
// yet handed out, from the file offset at, and the samples so far.
struct Joined {
  std::vector<uint8_t> buf;
  int64_t at = 0;
  bool eof = false;
  uint32_t rate = 0;    // the stream information's, of the file being read
  int64_t samples = 0;  // in the first file's rate
  int first = 0;
};

Joined& state(AVFormatContext* s) { return **static_cast<Joined**>(s->priv_data); }

// At least n bytes in hand, unless the file ends first.
bool fill(AVFormatContext* s, Joined& j, size_t n) {
  while (j.buf.size() < n && !j.eof) {
    size_t have = j.buf.size(), want = std::max<size_t>(n - have, 64 << 10);
    j.buf.resize(have + want);
    int got = avio_read(s->pb, j.buf.data() + have, int(want));
    j.buf.resize(have + size_t(std::max(got, 0)));
    if (got <= 0) j.eof = true;
  }
  return j.buf.size() >= n;
}

void drop(Joined& j, size_t n) {
  n = std::min(n, j.buf.size());  // a header cut short has let go of what it passed
  j.buf.erase(j.buf.begin(), j.buf.begin() + long(n));
  j.at += int64_t(n);
}

bool marker(const Joined& j, size_t i) {
  return i + 4 <= j.buf.size() && std::memcmp(j.buf.data() + i, "fLaC", 4) == 0;
}

// Passes over a file's header ("fLaC" and its metadata blocks, each let go
// as it is passed), keeping its stream information; false when it is not
// one.
bool header(AVFormatContext* s, Joined& j, std::vector<uint8_t>* info) {
  if (!fill(s, j, 8) || !marker(j, 0)) return false;
  drop(j, 4);
  for (bool last = false; !last;) {
    if (!fill(s, j, 4)) return false;
    last = j.buf[0] & 0x80;
    size_t type = j.buf[0] & 0x7F;
    size_t length = size_t(j.buf[1]) << 16 | size_t(j.buf[2]) << 8 | j.buf[3];
    if (type == 127 || !fill(s, j, 4 + length)) return false;
    if (type == 0 && length >= 18) {
      const uint8_t* si = j.buf.data() + 4;
      j.rate = streamInfo(si).rate;
      if (info) info->assign(si, si + length);
    }
    drop(j, 4 + length);
  }
  return true;
}

int readHeader(AVFormatContext* s) {
  auto* j = new (std::nothrow) Joined;
  if (!j) return AVERROR(ENOMEM);
  *static_cast<Joined**>(s->priv_data) = j;
  std::vector<uint8_t> info;
  if (!header(s, *j, &info) || info.size() < 34 || j->rate == 0) return AVERROR_INVALIDDATA;
  AVStream* st = avformat_new_stream(s, nullptr);
  if (!st) return AVERROR(ENOMEM);
  AVCodecParameters* par = st->codecpar;
  par->codec_type = AVMEDIA_TYPE_AUDIO;
  par->codec_id = AV_CODEC_ID_FLAC;
  par->sample_rate = int(j->rate);
  FlacInfo first = streamInfo(info.data());
  av_channel_layout_default(&par->ch_layout, first.channels);
  par->bits_per_raw_sample = first.bits;
  par->extradata = static_cast<uint8_t*>(av_mallocz(info.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!par->extradata) return AVERROR(ENOMEM);
  std::memcpy(par->extradata, info.data(), info.size());
  par->extradata_size = int(info.size());
  st->time_base = {1, int(j->rate)};
  st->start_time = 0;
  j->first = int(j->rate);
  return 0;
}

// Whether the frame that starts the bytes in hand may end at i: another
// frame's header, another file's, or the end.
bool next(const Joined& j, size_t i) {
  return i == j.buf.size() || marker(j, i) ||
         (j.buf[i] == 0xFF && flacHeader(j.buf.data() + i, j.buf.size() - i));
}

int readPacket(AVFormatContext* s, AVPacket* pkt) {
  Joined& j = state(s);
  std::optional<FlacHeader> h;
  while (true) {
    fill(s, j, 16);
    if (j.buf.empty()) return AVERROR_EOF;
    if (marker(j, 0) && header(s, j, nullptr)) continue;
    if ((h = flacHeader(j.buf.data(), j.buf.size()))) break;
    // Not a frame: passed over up to the next thing that may be one.
    size_t i = 1;
    while (i < j.buf.size() && j.buf[i] != 0xFF && j.buf[i] != 'f') i++;
    drop(j, i);
  }
  // The frame ends where the next begins and its CRC-16, which covers it
  // whole, holds: the CRC is carried on from one such place to the next.
  // Another file's header ends it whatever its CRC. A frame is no longer
  // than its samples stored verbatim: past that it is damaged, and ends
  // where the first header after it begins.
  const AVCRC* table = av_crc_get_table(AV_CRC_16_ANSI);
  const size_t longest = size_t(h->samples) * 8 * 4 + 1024;
  uint32_t crc = 0;
  size_t done = 0, end = 0, first = 0;
  for (size_t i = h->size; !end; i++) {
    if (i + 16 > j.buf.size() && !fill(s, j, i + 16) && i >= j.buf.size()) {
      end = j.buf.size();  // the last frame, whole or not
    } else if (i >= longest) {
      end = first ? first : i;
    } else if (marker(j, i)) {
      end = i;
    } else if (j.buf[i] == 0xFF && next(j, i)) {
      crc = av_crc(table, crc, j.buf.data() + done, i - done);
      done = i;
      if (!first) first = i;
      if (crc == 0) end = i;
    }
  }
  int rc = av_new_packet(pkt, int(end));
  if (rc < 0) return rc;
  std::memcpy(pkt->data, j.buf.data(), end);
  uint32_t rate = h->rate ? h->rate : j.rate;
  int64_t length = rate ? av_rescale(h->samples, j.first, rate) : h->samples;
  pkt->pts = pkt->dts = j.samples;
  pkt->duration = length;
  pkt->pos = j.at;
  pkt->flags |= AV_PKT_FLAG_KEY;
  j.samples += length;
  drop(j, end);
  return 0;
}

int readClose(AVFormatContext* s) {
  delete *static_cast<Joined**>(s->priv_data);
  return 0;
}

}  // namespace

const AVInputFormat* joinedFlac() {
  static const AVInputFormat format = [] {
    AVInputFormat f{};
    f.name = "flac";
    f.long_name = "FLAC files joined end to end";
    f.flags = AVFMT_NOBINSEARCH | AVFMT_NOGENSEARCH | AVFMT_NO_BYTE_SEEK;
    f.flags_internal = 1;  // FFmpeg's FF_FMT_INIT_CLEANUP: closed after a failed header too
    f.priv_data_size = sizeof(Joined*);
    f.read_header = readHeader;
    f.read_packet = readPacket;
    f.read_close = readClose;
    return f;
  }();
  return &format;
}

}  // namespace media::ff
