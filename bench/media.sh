#!/usr/bin/env bash
# Makes the benchmark inputs in bench/media (once; they are kept).
set -euo pipefail
cd "$(dirname "$0")"
mkdir -p media
cd media
ff() { ffmpeg -nostdin -v error -y "$@"; }

# 1080p30 H.264 + AAC: one minute, and ten minutes of it looped without re-encoding.
[ -f clip60.mp4 ] || ff -f lavfi -i testsrc2=s=1920x1080:r=30:d=60 \
  -f lavfi -i "sine=f=440:r=48000:d=60" -c:v libx264 -preset veryfast -crf 23 \
  -pix_fmt yuv420p -c:a aac -ac 2 -b:a 128k clip60.mp4
[ -f long1080.mp4 ] || ff -stream_loop 9 -i clip60.mp4 -c copy long1080.mp4
# Five seconds of it: a short clip, where starting up is most of the work.
[ -f short5.mp4 ] || ff -i clip60.mp4 -t 5 -c copy short5.mp4

# What phones record: 10 s of 4K HEVC Main 10 (grain included) with AAC.
[ -f hevc4k.mp4 ] || ff -f lavfi -i "testsrc2=s=3840x2160:r=30:d=10,noise=alls=5:allf=t" \
  -f lavfi -i "sine=f=440:r=48000:d=10" -c:v libx265 -preset ultrafast -crf 24 \
  -pix_fmt yuv420p10le -tag:v hvc1 -x265-params log-level=error -c:a aac -ac 2 -b:a 128k hevc4k.mp4

# What phones record in H.264: 10 s of 4K with a key frame every second.
[ -f h264-4k.mp4 ] || ff -f lavfi -i "testsrc2=s=3840x2160:r=30:d=10,noise=alls=5:allf=t" \
  -f lavfi -i "sine=f=440:r=48000:d=10" -c:v libx264 -preset ultrafast -crf 23 -g 30 -bf 2 \
  -c:a aac -b:a 128k h264-4k.mp4

# Ten minutes of sound: AAC stereo, MP3 at 44.1 kHz, four AAC stereo tracks.
tone() { echo "sine=f=$1:r=$2:d=$3"; }
[ -f aac10.m4a ] || ff -f lavfi -i "$(tone 440 48000 600)" -ac 2 -c:a aac -b:a 128k aac10.m4a
[ -f mp3-10.mp3 ] || ff -f lavfi -i "$(tone 440 44100 600)" -ac 2 -c:a libmp3lame -b:a 192k mp3-10.mp3
# FLAC, and 16-bit PCM WAV at 48 kHz: decoding is cheap, writing is the work.
[ -f flac10.flac ] || ff -f lavfi -i "$(tone 440 48000 600)" -ac 2 -c:a flac flac10.flac
[ -f pcm10.wav ] || ff -f lavfi -i "$(tone 440 48000 600)" -ac 2 -c:a pcm_s16le pcm10.wav
if [ ! -f aac4x10.m4a ]; then
  ff -f lavfi -i "$(tone 330 48000 600)" -f lavfi -i "$(tone 440 48000 600)" \
     -f lavfi -i "$(tone 550 48000 600)" -f lavfi -i "$(tone 660 48000 600)" \
     -map 0 -map 1 -map 2 -map 3 -ac 2 -c:a aac -b:a 128k aac4x10.m4a
fi
# Pink noise under a tone, as FFmpeg's AAC encoder writes it by default: with
# noise substitution, whose decoding never lets a track be read in legs.
[ -f aacpns10.m4a ] || ff -f lavfi -i "anoisesrc=d=600:c=pink:a=0.3:r=48000" \
  -f lavfi -i "$(tone 330 48000 600)" -filter_complex "[0][1]amerge=inputs=2" \
  -c:a aac -b:a 128k aacpns10.m4a
# The same sound without noise substitution, as other encoders write it.
[ -f aacnopns10.m4a ] || ff -f lavfi -i "anoisesrc=d=600:c=pink:a=0.3:r=48000" \
  -f lavfi -i "$(tone 330 48000 600)" -filter_complex "[0][1]amerge=inputs=2" \
  -c:a aac -aac_pns 0 -b:a 128k aacnopns10.m4a
# Sixty minutes, for memory that must not grow with length.
[ -f aac60.m4a ] || ff -stream_loop 5 -i aac10.m4a -c copy aac60.m4a

# Camera and broadcast footage, each made from a known picture it is compared
# with: HDR (PQ with and without metadata, HLG) from an SDR clip whose white
# is put at 203 cd/m², and interlaced clips woven from 50 progressive pictures
# a second (each frame's first field is the even picture).
motion() { echo "mandelbrot=s=$1:r=$2,scroll=h=0.004:v=0.002,format=yuv420p"; }
[ -f sdr1080.mkv ] || ff -f lavfi -i "$(motion 1920x1080 25)" -t 4 -c:v ffv1 \
  -colorspace bt709 -color_primaries bt709 -color_trc bt709 sdr1080.mkv
hdr() {  # transfer, x265 extras, output
  ff -i sdr1080.mkv -vf "zscale=tin=709:min=709:pin=709:rin=limited:t=linear:npl=203,format=gbrpf32le,zscale=p=2020:t=$1:m=2020_ncl:r=limited:npl=203,format=yuv420p10le" \
    -c:v libx265 -x265-params "log-level=error:crf=16:colorprim=bt2020:transfer=$1:colormatrix=bt2020nc$2" \
    -color_primaries bt2020 -color_trc "$1" -colorspace bt2020nc -tag:v hvc1 "$3"
}
[ -f pq-meta.mp4 ] || hdr smpte2084 ":master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400" pq-meta.mp4
[ -f pq-bare.mp4 ] || hdr smpte2084 "" pq-bare.mp4
[ -f hlg.mp4 ] || hdr arib-std-b67 "" hlg.mp4
# The 4K Main 10 clip above, as PQ: the cost of tone mapping beside it.
[ -f hevc4k-pq.mp4 ] || ff -f lavfi -i "testsrc2=s=3840x2160:r=30:d=10,noise=alls=5:allf=t" \
  -f lavfi -i "sine=f=440:r=48000:d=10" -c:a aac -ac 2 -b:a 128k \
  -vf "setparams=range=tv:color_primaries=bt709:color_trc=bt709:colorspace=bt709,zscale=t=linear:npl=203,format=gbrpf32le,zscale=p=2020:t=smpte2084:m=2020_ncl:r=limited:npl=203,format=yuv420p10le" \
  -c:v libx265 -preset ultrafast -crf 24 -tag:v hvc1 \
  -x265-params log-level=error:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc \
  -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc hevc4k-pq.mp4
[ -f p50-1080.mkv ] || ff -f lavfi -i "$(motion 1920x1080 50)" -t 4 -c:v ffv1 p50-1080.mkv
[ -f p50-576.mkv ] || ff -f lavfi -i "$(motion 720x576 50)" -t 4 -c:v ffv1 p50-576.mkv
[ -f i1080-h264.ts ] || ff -i p50-1080.mkv -vf interlace=scan=tff:lowpass=off -r 25 \
  -c:v libx264 -preset veryfast -crf 16 -flags +ildct+ilme -x264-params tff=1 i1080-h264.ts
[ -f p1080-h264.ts ] || ff -i p50-1080.mkv -vf framestep=2 -r 25 \
  -c:v libx264 -preset veryfast -crf 16 p1080-h264.ts
[ -f i1080-mpeg2.ts ] || ff -i p50-1080.mkv -vf interlace=scan=tff:lowpass=off -r 25 \
  -c:v mpeg2video -b:v 25M -maxrate 30M -bufsize 10M -flags +ildct+ilme -top 1 i1080-mpeg2.ts
[ -f i576-tff.dv ] || ff -i p50-576.mkv -vf interlace=scan=tff:lowpass=off,setfield=tff -r 25 \
  -c:v dvvideo -pix_fmt yuv420p -aspect 4:3 -top 1 i576-tff.dv
[ -f i576-bff.dv ] || ff -i p50-576.mkv -vf interlace=scan=bff:lowpass=off -r 25 \
  -c:v dvvideo -pix_fmt yuv420p -aspect 4:3 i576-bff.dv
# Progressive 1080p MJPEG (what cameras and capture cards write) and MPEG-2:
# both can decode at half size themselves (lowres).
[ -f p1080-mjpeg.avi ] || ff -i p50-1080.mkv -vf framestep=2,format=yuvj420p -r 25 \
  -c:v mjpeg -q:v 3 p1080-mjpeg.avi
[ -f p1080-mpeg2.ts ] || ff -i p50-1080.mkv -vf framestep=2 -r 25 \
  -c:v mpeg2video -b:v 25M -maxrate 30M -bufsize 10M p1080-mpeg2.ts
