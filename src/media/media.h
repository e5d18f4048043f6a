// The media boundary: everything the commands need from the media platform,
// in our own types. FFmpeg headers stay inside src/media, whose rooms are:
//   this folder   opening a file and its tracks (input, asset, codes, chains)
//   sound/        reading audio: a track's timeline, decoding and resampling,
//                 the chunk queue, the mix of several tracks, the relay of
//                 legs that reads one long track on several cores
//   picture/      the proxy's video: decoding, fields, scaling, HDR to SDR
//   write/        the export, the AAC encoder and the output files
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace media {

// A time value: value / scale seconds, when valid.
struct Time {
  int64_t value = 0;
  int32_t scale = 1;
  bool valid = false;
};

// Seconds as a double: NaN for a time that is not valid.
double seconds(const Time& t);

// An error as the user sees it: a French sentence naming the cause.
struct Error {
  std::string text;
};

enum class Type { audio, video };

struct Size {
  double w = 0, h = 0;
};

// The six numbers of a 2-D affine transform, in the order a b c d tx ty.
struct Transform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  bool operator==(const Transform&) const = default;
};

struct AudioBasic {
  double rate = 0;
  uint32_t channels = 0;
};

// A format description: the media subtype code (first character in the most
// significant byte) and, for audio, the stream's basic description.
struct Desc {
  uint32_t subtype = 0;
  std::optional<AudioBasic> audio;
};

struct Track {
  Type type = Type::audio;
  int index = -1;  // stream index in the container
  std::optional<std::string> language;
  Size size;  // picture size as decoded and displayed: sample aspect ratio applied
  Transform transform;
  std::optional<Desc> desc;  // none when the codec is unknown
  bool decodable = false;    // the linked libraries have a decoder for it
};

struct Input;  // how the file was opened, private to the media layer

struct Asset {
  std::vector<Track> tracks;
  Time duration;     // on the asset's timeline, which starts at 0
  double start = 0;  // container start offset in seconds, taken off every time
  bool readable = false;
  // Shared with every reader and export of the asset, so that they see the
  // tracks as the asset does. Null for an asset made by hand.
  std::shared_ptr<Input> input;

  std::vector<const Track*> of(Type t) const;
};

// Never fails: what cannot be opened or recognised gives an asset with no
// tracks that is not readable.
Asset open(const std::string& path);
// The same, for a file already open for reading; the asset owns fd.
Asset open(int fd);

// What the linked media libraries can read, by FFmpeg's names: the codecs
// they have a decoder for, and their container readers.
std::vector<std::string> decodableCodecs();
std::vector<std::string> containers();

// A four-character code from its text, first character most significant.
constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}

// ---- Reading audio ----------------------------------------------------------
//
// The words of the sound path, each with its unit:
//   sample  one instant of sound, a value per channel; positions and lengths
//           of sound count samples at the output rate from the timeline's 0
//   value   one channel's number in a sample: interleaved stereo has two
//   frame   what a decoder gives at once (FFmpeg's AVFrame), many samples
//   piece   what one track's decoding gives at once, in its output form, of
//           bounded size (sound/sound.h)
//   chunk   a fixed number of samples cut from a track's pieces on their way
//           from a decoding thread to the reader, counted from the timeline's
//           0 (sound/chunks.h)
//   lane    the chunks of one producer, a track of a mix or a leg of a
//           track, in order
//   block   what a reader hands out (below)
//   run     input on its way through a resampler

// One block of sound: interleaved stereo 32-bit float at the output rate.
// value: its first value's index in the sound; blocks come in time order but
// for a reader that hands out two places at once, whose later blocks may
// replace earlier ones. done: how much of the timeline the reader had handed
// out before it, for progress.
struct Block {
  std::span<const std::byte> sound;
  int64_t value = 0;
  Time done;
};

enum class Status { unknown, reading, completed, failed };

// Where a reading stands; once it has ended, how: the sound's length in
// values (what was handed out, less what later blocks replaced; on a
// failure, what came before it) and the failure.
struct Outcome {
  Status status = Status::unknown;
  int64_t values = 0;
  std::optional<Error> error;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Sets the one output: the listed tracks mixed to stereo float at rate.
  // False when it cannot be served (an empty list, an unusable rate).
  virtual bool add(const std::vector<const Track*>& tracks, double rate) = 0;
  virtual bool start() = 0;
  // The next block; false at the end of the data or on failure. The block
  // stays valid until the next call.
  virtual bool next(Block& b) = 0;
  virtual Outcome outcome() const = 0;
};

// The cores the run may use: those its affinity allows (taskset, a
// container's set of processors), which the C++ library's count of the
// machine's ignores; at least one.
size_t cores();

// How a single long track may be read in legs side by side (sound/relay.h):
// each at least least seconds of it, at most most of them, one per core.
struct Parting {
  double least = 10;
  size_t most = cores();
};

// A reader on the asset, or null with err set. A single track may be read
// in legs side by side where its codec's state settles after a lead-in, its
// stamps count whole samples, and the file is not joined.
std::unique_ptr<Reader> reader(const Asset& asset, Error& err, const Parting& parting = {});

// Output rates a reader accepts, as truncated whole hertz.
constexpr double minRate = 1, maxRate = 768000;

// ---- Composition and export -------------------------------------------------

// A track of a composition: a source track from its start for a duration,
// placed at the composition's start. A duration short of the asset's cuts
// the pictures there (the fuzz targets bound their work so).
struct Part {
  Type type = Type::video;
  const Track* source = nullptr;
  Time duration;
  Transform transform;
};

struct Composition {
  const Asset* asset = nullptr;
  std::deque<Part> parts;  // a deque: what add returns stays valid

  // A new empty track of the type; the composition picks its identity.
  Part* add(Type type);
  // Places source in the part; false with err set when the duration is not
  // a valid positive one.
  bool insert(Part& part, Time duration, const Track& source, Error& err);
};

// An export of a composition to an MPEG-4 file fitting 960x540, running on a
// thread of its own.
class Export {
 public:
  virtual ~Export() = default;
  // Runs the export; done is called exactly once, on another thread, after
  // the file has been closed.
  virtual void start(std::function<void()> done) = 0;
  // From 0 to 1, never falling; 1 only once the file is complete. Safe to
  // read while the export runs.
  virtual float progress() const = 0;
  // Stops the export at its next packet: it then ends as failed, its file
  // not put in place. Safe to call while the export runs.
  virtual void cancel() = 0;
  // Read once done has been called: completed or failed.
  virtual Status status() const = 0;
  virtual std::optional<Error> error() const = 0;
};

// A session writing to out, which it opens itself and which must outlive it,
// or null when the preset cannot serve the composition (no video decoder,
// no picture, no H.264 or AAC encoder).
struct Output;
std::unique_ptr<Export> exportSession(const Composition& c, Output& out);

}  // namespace media
