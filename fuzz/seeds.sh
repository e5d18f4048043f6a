#!/usr/bin/env bash
# Small media files of many kinds, as the fuzzers' first corpus.
set -euo pipefail
out=${1:?folder}
mkdir -p "$out"
ff() { ffmpeg -nostdin -v error -y "$@"; }
v="-f lavfi -i testsrc2=s=64x48:r=10:d=0.3"
a="-f lavfi -i sine=r=8000:d=0.3"
ff $v $a -c:v libx264 -preset ultrafast -c:a aac "$out/a.mp4"
ff $v $a -c:v mpeg4 -c:a pcm_s16le "$out/b.mov"
ff $v $a -c:v libvpx -c:a libvorbis "$out/c.mkv"
ff $v $a -c:v mpeg2video -c:a mp2 "$out/d.ts"
ff $a -c:a libmp3lame "$out/e.mp3"
ff $a -c:a flac "$out/f.flac"
ff $a -c:a libopus "$out/g.ogg"
ff $a -ac 2 -c:a pcm_s24le "$out/h.wav"
ff $a -c:a ac3 -ar 48000 "$out/i.ac3"
ff $a -f lavfi -i sine=r=8000:d=0.3:f=880 -map 0 -map 1 -c:a aac "$out/j.m4a"
