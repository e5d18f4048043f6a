/*
 * Turns FFmpeg's codec ids, profiles and container tags into one 32-bit code. Sound goes by the
 * codec table alone; any other stream of a QuickTime or MPEG-4 file keeps its container's tag when
 * that is printable, and goes by the video table otherwise. Both tables answer 0 for a codec they
 * don't list, which sends describe on to the tag, then to the codec's name.
 */
#include "media/codes.h"


namespace media::ff {

namespace {

// FFmpeg writes tags first character in the lowest byte; ours is the highest.
uint32_t fromTag(uint32_t tag) {
  // Reverses the four bytes: "avc1" comes in as 0x31637661 and leaves as 0x61766331.
  return (tag & 0xFF) << 24 | (tag >> 8 & 0xFF) << 16 | (tag >> 16 & 0xFF) << 8 | tag >> 24;
}

// A container's tag is a code only when it is four printable characters:
// RIFF, ASF and AVI store numbers there.
bool printable(uint32_t tag) {
  for (int i = 0; i < 4; i++) {
    auto c = uint8_t(tag >> (8 * i));
    // A space passes, since codes may be padded with it; a tag of 0, or a small number such as 1,
    // fails on a zero or control byte.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

uint32_t audioCode(const AVCodecParameters* p) {
  switch (p->codec_id) {
    case AV_CODEC_ID_AAC:
      // HE-AAC is told apart by its profile alone, so a stream whose profile is unknown is
      // reported as plain "aac ".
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
    // Mu-law and A-law ids lie in the range tested below too: their own cases must stay above it,
    // or they would be reported as "lpcm".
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
          // Profile unknown: the tag may still name the variant.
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
  // Spaces pad a shorter name, so "gif" gives "gif "; the fifth byte stays the terminator.
  char name[5] = "    ";
  const char* n = avcodec_get_name(p->codec_id);
  for (int i = 0; i < 4 && n[i]; i++) name[i] = n[i];
  return fourcc(name);
}

}  // namespace

std::optional<Desc> describe(const AVFormatContext* f, const AVStream* st) {
  const AVCodecParameters* p = st->codecpar;
  if (p->codec_id == AV_CODEC_ID_NONE) return std::nullopt;
  Desc d;
  if (p->codec_type == AVMEDIA_TYPE_AUDIO) {
    d.subtype = audioCode(p);
    // A negative channel count becomes 0 before the cast, where -1 would turn into 4294967295.
    d.audio = AudioBasic{double(p->sample_rate), uint32_t(std::max(0, p->ch_layout.nb_channels))};
    // QuickTime and MPEG-4 tags are such codes.
  } else if (container(f).family == Family::mov && printable(p->codec_tag)) {
    // The tag wins over the table: HEVC tagged "hev1" keeps that code, where videoCode would say
    // "hvc1".
    d.subtype = fromTag(p->codec_tag);
  } else {
    d.subtype = videoCode(p);
  }
  if (!d.subtype) d.subtype = otherCode(p);
  return d;
}

}  // namespace media::ff
