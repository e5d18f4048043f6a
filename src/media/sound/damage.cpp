/*
 * Checks each packet's position and frame header against the previous packet's, so every packet
 * must pass through once, in reading order.
 */
#include "media/sound/damage.h"

#include <algorithm>

namespace media {

bool Damage::watched(const AVFormatContext* f, const AVStream* st) {
  return ff::container(f).family == ff::Family::flac && st->codecpar->codec_id == AV_CODEC_ID_FLAC;
}

bool Damage::seen(const AVPacket* pkt, int64_t refused) {
  bool first = packets_++ == 0;
  bool skipped = next_ >= 0 && pkt->pos >= 0 && pkt->pos != next_;
  next_ = pkt->pos >= 0 ? pkt->pos + pkt->size : -1;
  auto h = ff::flacHeader(pkt->data, size_t(std::max(0, pkt->size)));
  // A variable stream numbers samples: 8192 with 4096 samples expects 12288; otherwise frames
  // count by one.
  bool unlike = !h || (last_ && (h->variable != last_->variable ||
                                 h->number != last_->number + (h->variable ? last_->samples : 1)));
  last_ = h;
  if (first) return false;
  // Taken before the second packet is decoded, so the first's refusals never count.
  if (packets_ == 2) refusedBefore_ = refused;
  return skipped || unlike || refusedSince(refused);
}

}  // namespace media
