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
  if (av_crc(av_crc_get_table(AV_CRC_8_ATM), 0, h, k) != h[k]) return std::nullopt;
  return FlacHeader{bool(h[1] & 1), v, samples};
}

namespace {

// The first FLAC frame header in buf whose fields are valid and whose CRC-8
// holds: its blocking strategy, and its frame or sample number.
std::optional<Mark> flacMark(const uint8_t* buf, size_t n) {
  for (size_t i = 0; i + 16 <= n; i++)
    if (auto h = flacHeader(buf + i, n - i)) return Mark{h->variable, h->number};
  return std::nullopt;
}

// What a FLAC file's header says of its stream: the block size of its
// frames and its length in samples (0: not said).
struct FlacInfo {
  uint64_t block = 0, total = 0;
};

std::optional<FlacInfo> flacInfo(const uint8_t* buf, size_t n) {
  // "fLaC", then STREAMINFO, which is always the first metadata block.
  if (n < 42 || std::memcmp(buf, "fLaC", 4) != 0 || (buf[4] & 0x7F) != 0) return std::nullopt;
  const uint8_t* p = buf + 8;
  FlacInfo info;
  info.block = uint64_t(p[0]) << 8 | p[1];
  info.total = uint64_t(p[13] & 0x0F) << 32 | uint64_t(p[14]) << 24 | uint64_t(p[15]) << 16 |
               uint64_t(p[16]) << 8 | p[17];
  return info;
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
  std::optional<FlacInfo> info;
  off_t done = 0;  // windows of a small file overlap: each page is looked at once
  for (int i = 0; i <= places; i++) {
    off_t at = std::clamp<off_t>(st.st_size * i / places - off_t(window) / 2, 0,
                                 std::max<off_t>(0, st.st_size - off_t(window)));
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

bool restarts(const AVFormatContext* f, const std::string& path) {
  std::string_view name = f->iformat->name;
  if (name != "mpegts" && name != "mpeg") return false;
  Error err;
  Format g = openInput(path, false, err);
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

}  // namespace media::ff
