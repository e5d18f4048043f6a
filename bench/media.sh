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
# noise substitution, whose decoding never lets a track be read in halves.
[ -f aacpns10.m4a ] || ff -f lavfi -i "anoisesrc=d=600:c=pink:a=0.3:r=48000" \
  -f lavfi -i "$(tone 330 48000 600)" -filter_complex "[0][1]amerge=inputs=2" \
  -c:a aac -b:a 128k aacpns10.m4a
# Sixty minutes, for memory that must not grow with length.
[ -f aac60.m4a ] || ff -stream_loop 5 -i aac10.m4a -c copy aac60.m4a
