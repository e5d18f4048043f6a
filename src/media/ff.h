// FFmpeg ownership and shared helpers, private to src/media.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/intreadwrite.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/media.h"
#include "media/stamps.h"

namespace media::ff {

// A reading or a writing of a file through its descriptor alone, at a
// position of its own: a confined run opens no file by name, and two
// openings of one descriptor never move each other.
struct IOFree {
  void operator()(AVIOContext* p) const;
};
using IO = std::unique_ptr<AVIOContext, IOFree>;
IO descriptorIO(int fd, bool write);

// An input's context and the descriptor reading it (see openInput).
struct FormatCloser {
  void operator()(AVFormatContext* p) const;
};
struct OutputFree {
  void operator()(AVFormatContext* p) const { avformat_free_context(p); }
};
struct CodecFree {
  void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct ParamsFree {
  void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct SwrFree {
  void operator()(SwrContext* p) const { swr_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* p) const { sws_freeContext(p); }
};
struct ParserFree {
  void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};

using Format = std::unique_ptr<AVFormatContext, FormatCloser>;
using OutFormat = std::unique_ptr<AVFormatContext, OutputFree>;
using Codec = std::unique_ptr<AVCodecContext, CodecFree>;
using Params = std::unique_ptr<AVCodecParameters, ParamsFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Swr = std::unique_ptr<SwrContext, SwrFree>;
using Sws = std::unique_ptr<SwsContext, SwsFree>;
using Parser = std::unique_ptr<AVCodecParserContext, ParserFree>;

// Keeps FFmpeg's log off standard error; call before any other FFmpeg use.
void quiet();

// What fd is, by the system call itself: the C library's fstat takes a path
// (an empty one), and a confined run may look up no path at all. False with
// errno set.
bool statOf(int fd, struct stat& st);

// A file's size from its descriptor, or -1 with errno set.
int64_t sizeOf(int fd);

// The cause of an error, in French: a system error number, or FFmpeg's code
// (a system error negated, or one of its own).
std::string cause(int code);

// "what (cause)".
Error error(const std::string& what, int code);

// Times from a file are believed only while sums of them cannot overflow.
constexpr int64_t none = AV_NOPTS_VALUE;
inline bool sane(int64_t v) { return v != none && v > -(int64_t(1) << 60) && v < int64_t(1) << 60; }

// The AAC decoder's count of the bands it filled with noise, an option our
// build of FFmpeg exports (scripts/ffmpeg-patches).
constexpr const char* noiseBands = "noise_bands";

// The packets an encoder has made and its user has not taken yet, in their
// order: the user asks for them after each step it asks of the encoder, so
// that no encoder calls out while it works.
class Outbox {
 public:
  // Takes pkt's data, leaving it blank; false without memory.
  bool add(AVPacket* pkt);
  // The oldest packet, or none when none is waiting.
  Packet next();

 private:
  std::deque<Packet> q_;
};

// What a stage working on threads of its own gave when asked for its next
// packet within a wait: a packet, or none yet, or none at its end (also on
// its failure, or once cancelled).
struct Taken {
  Packet packet;
  bool end = false;
};

// A field of a packet's skip-samples side data (FFmpeg's layout: 32-bit
// counts at offset 0 and 4), or 0 where it has none.
inline uint32_t skipped(const AVPacket* pkt, size_t at) {
  size_t size = 0;
  const uint8_t* sd = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &size);
  return sd && size >= at + 4 ? AV_RL32(sd + at) : 0;
}

// The samples of priming a packet carries, which its decoder drops: the
// packet's sound starts after them.
inline uint32_t primed(const AVPacket* pkt) { return skipped(pkt, 0); }

// The samples of padding at a packet's end that its decoder drops, which
// it does only when they are no more than the frame it decodes.
inline uint32_t padded(const AVPacket* pkt) { return skipped(pkt, 4); }

// A picture's width as displayed: its sample aspect ratio applied, where it
// has one.
inline double displayWidth(int width, AVRational sar) {
  return width * (sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 1.0);
}

// Sample rates that sound is taken at, in and out.
inline bool rateInRange(int r) { return r >= minRate && r <= maxRate; }

// A decoder's answer that refuses the packet or frame: neither "more
// first" nor "the end".
inline bool refusal(int rc) { return rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_EOF; }

// The containers whose readers other code tells apart; every other one is
// known by its traits alone.
enum class Family { other, mov, matroska, ogg, flac, mpegts, mpeg };

// What is known of a container reader, by its FFmpeg name: the one place
// that says what a container is and how it is timed.
struct Container {
  Family family = Family::other;
  // It stores a time for each packet, or for each run of packets the
  // demuxer then splits by exact durations. Elsewhere times are estimates:
  // Ogg times pages by the sample count of their last packet and the
  // demuxer estimates the rest from block sizes; raw streams have no times
  // at all and a parser counts frames.
  bool stamped = false;
  // After a seek, its packets and their time stamps are those of reading
  // from the start.
  bool seeksExactly = false;
  // Its sample table gives each packet's duration, and the track's end: a
  // last packet that lasts less than its decoded frame (AAC's padding, an
  // edit list that ends inside it) is cut where the table ends it. Times
  // from a table never start over.
  bool tableEnds = false;
  // Its tracks' durations count the decoder's initial padding, which is no
  // sound: Ogg's granule positions count Opus's pre-skip.
  bool paddingCounted = false;
  // Its header gives every track's parameters as the decoders see them.
  bool fullHeader = false;
  // It times an audio track from its first packet, the decoder's delay
  // (Opus's pre-skip) included, and its duration ends where its last packet
  // does, the padding the decoder drops there included: Matroska's
  // CodecDelay and DiscardPadding.
  bool delayStamped = false;
  // Its pictures' stamps are exact (Ogg's granule positions), but a track's
  // duration counts the empty packets at its end, frames that repeat the
  // last one shown: pictures end where the last picture does.
  bool emptyFramesCounted = false;
};
Container container(const AVInputFormat* f);
inline Container container(const AVFormatContext* f) { return container(f->iformat); }

enum class Step { more, stopped, failed };

// The one decoding loop: sends one packet to the decoder (null drains it)
// and gives each frame to use, which returns false to stop. A packet or
// frame the decoder refuses is skipped and counted in refused, so that what
// follows goes on; only a lack of memory fails.
template <class Use>
Step decode(AVCodecContext* dec, const AVPacket* pkt, AVFrame* frame, int64_t& refused, Use&& use) {
  int rc = avcodec_send_packet(dec, pkt);
  if (rc == AVERROR(ENOMEM)) return Step::failed;
  if (refusal(rc)) refused++;
  while (true) {
    rc = avcodec_receive_frame(dec, frame);
    if (rc == AVERROR(ENOMEM)) return Step::failed;
    if (rc < 0) {
      if (refusal(rc)) refused++;
      return Step::more;
    }
    bool go = use(frame);
    av_frame_unref(frame);
    if (!go) return Step::stopped;
  }
}

}  // namespace media::ff

namespace media {

// How an asset was opened, so that every later opening of the same file sees
// the same tracks with the same parameters. Shared by the asset, its readers
// and its exports.
struct Input {
  Input() = default;
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  int fd = -1;          // the file, open for the asset's life
  int64_t size = 0;     // its size when it was opened
  bool probed = false;  // the stream information was read from the packets
  // The container stores each packet's time itself; elsewhere (Ogg, raw
  // streams) times are the demuxer's or a parser's estimates.
  bool stamped = false;
  // Its sample table ends each track (Container::tableEnds).
  bool tableEnds = false;
  // Several streams laid end to end (chained Ogg, joined FLAC files): the
  // stamps start over where each begins.
  bool joined = false;
  // Stretches where no track has a packet, closed on the timeline (a
  // reading from inside the file would seek on the file's own clock).
  std::vector<Hole> holes;
  // The reader every opening uses: null for the one FFmpeg finds.
  const AVInputFormat* format = nullptr;
  std::vector<ff::Params> params;  // per stream index, as the asset saw them
  std::vector<AVRational> timeBases;
  // Entries of the streams' seek indexes after opening: what every opening
  // of the file holds in memory (a long MPEG-4 file's sample table).
  size_t indexed = 0;
  // Their bytes, at about 64 an entry (FFmpeg's own, the demuxer's sample
  // table and what a reading holds beside them, measured on long MPEG-4
  // sound).
  size_t indexBytes() const { return indexed * 64; }

  // Whether the file still has the size it had when it was opened: a file
  // cut or grown while it is read gives a result that is not its own.
  bool unchanged() const;

  // The asset's own opening, still at the start of the data, for the first
  // job that wants it; every other job opens the file again.
  std::mutex m;
  ff::Format spare;
};

}  // namespace media

namespace media::ff {

// Opens a file for demuxing through its descriptor, at its start, and reads
// the stream information from the packets when probe is set. No name is
// opened, neither by a protocol nor by what the content names (a reference
// to another file). Null with err set. format: the reader to use, or null
// for the one FFmpeg finds.
Format openInput(int fd, bool probe, Error& err, const AVInputFormat* format = nullptr);

// The input opened again as the asset saw it, with every stream but those of
// keep discarded. Null with err set, also when a kept stream is not the one
// the asset saw.
Format reopen(Input& in, const std::vector<int>& keep, Error& err);

// For a reading from the start to the end that never seeks: FFmpeg's index
// of where packets lie, which such a reading never uses, is kept small. It
// grows with the file, up to 1 MiB a stream, and every stream of the file
// has one, kept or not.
void readOnce(AVFormatContext* f);

// A decoder for the stream as the asset saw it, or null with err set.
Codec openDecoder(const Input& in, int index, AVRational timeBase, Error& err, int threads = 0);

// Reads the video stream alone from another opening of the file and decodes
// it with dec until take accepts a picture by returning false, within the
// first reach bytes of the file. False with err set on a read error or a lack
// of memory; true otherwise, whether a picture was taken or not. The decoder
// is left as the reading left it.
bool firstPicture(Input& in, int index, AVCodecContext* dec, int64_t reach,
                  const std::function<bool(const AVFormatContext*, AVFrame*)>& take, Error& err);

// Whether a read that ended with rc is the end of the file rather than a
// failure; err then holds the failure.
bool endOfFile(const AVFormatContext* f, int rc, Error& err);

}  // namespace media::ff
