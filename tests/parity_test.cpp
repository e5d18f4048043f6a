// The FFmpeg linked into tessivo reads what Debian's FFmpeg reads: every
// codec Debian's libavcodec can decode and every demuxer of Debian's
// libavformat, but those named below with the reason they are left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "media/media.h"
#include "util.h"

namespace {

// Names from a listing of Debian's ffmpeg: the column after the flags, or
// for decoders the codec they name in "(codec x)".
std::set<std::string> listed(const std::string& what, bool codecs) {
  std::istringstream in(test::shOut("ffmpeg -hide_banner -" + what + " 2>/dev/null"));
  std::set<std::string> out;
  std::string line;
  bool body = false;
  while (std::getline(in, line)) {
    if (line.starts_with(" --") || line.starts_with(" ------")) {
      body = true;
      continue;
    }
    if (!body || line.size() < 4) continue;
    std::istringstream words(line);
    std::string flags, name;
    words >> flags >> name;
    if (codecs) {
      if (flags[0] == 'S') continue;  // subtitles are no track of ours
      size_t at = line.find("(codec ");
      if (at != std::string::npos) name = line.substr(at + 7, line.find(')', at) - at - 7);
    }
    out.insert(name);
  }
  return out;
}

// clang-format off
const std::map<std::string, std::string> codecsLeftOut = {
    {"jpegxl", "image-only codec, from libjxl"},
    {"svg", "image-only codec, from librsvg"},
};

const std::map<std::string, std::string> containersLeftOut = {
    {"alsa", "capture device, not a file"},
    {"fbdev", "capture device, not a file"},
    {"iec61883", "capture device, not a file"},
    {"jack", "capture device, not a file"},
    {"kmsgrab", "capture device, not a file"},
    {"lavfi", "filter graph input, not a file"},
    {"libcdio", "audio CD drive, not a file"},
    {"libdc1394", "capture device, not a file"},
    {"openal", "capture device, not a file"},
    {"oss", "capture device, not a file"},
    {"pulse", "capture device, not a file"},
    {"video4linux2,v4l2", "capture device, not a file"},
    {"x11grab", "capture device, not a file"},
    {"rtp", "network protocol"},
    {"rtsp", "network protocol"},
    {"sap", "network protocol"},
    {"sdp", "network session description"},
    {"dash", "streaming manifest of network segments; needs libxml2"},
    {"imf", "package of other files named in XML; needs libxml2"},
};
// clang-format on

void expectAll(const std::set<std::string>& debian, const std::vector<std::string>& linked,
               const std::map<std::string, std::string>& leftOut, const char* what) {
  ASSERT_GT(debian.size(), 100u) << "no listing of Debian's ffmpeg";
  std::set<std::string> have(linked.begin(), linked.end());
  for (const auto& name : debian)
    if (!have.count(name) && !leftOut.count(name)) ADD_FAILURE() << what << " missing: " << name;
  // What is named as left out must still be something Debian's FFmpeg has.
  for (const auto& [name, reason] : leftOut)
    EXPECT_TRUE(debian.count(name)) << what << " listed as left out but unknown: " << name;
}

TEST(Parity, DecodesEveryCodecDebianDecodes) {
  expectAll(listed("decoders", true), media::decodableCodecs(), codecsLeftOut, "decoder");
}

TEST(Parity, ReadsEveryContainerDebianReads) {
  expectAll(listed("demuxers", false), media::containers(), containersLeftOut, "demuxer");
}

}  // namespace
