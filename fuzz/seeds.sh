#!/usr/bin/env bash
# Small media files of many kinds, as the fuzzers' first corpus, into
# FOLDER; REAL is where scripts/realfiles put the real files it takes one of.
set -euo pipefail
out=${1:?folder}
real=${2:?real files}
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
# The other containers the tool reads, with the codecs they usually carry.
ff $v $a -c:v mpeg4 -c:a libmp3lame -ar 22050 "$out/k.avi"
ff $v $a -c:v flv -c:a libmp3lame -ar 22050 "$out/l.flv"
ff $v $a -c:v wmv2 -c:a wmav2 "$out/m.wmv"
ff -f lavfi -i testsrc2=s=128x96:r=10:d=0.3 $a -c:v h263 -c:a aac "$out/n.3gp"
ff $v $a -c:v mpeg1video -r 25 -c:a mp2 -ar 32000 -f mpeg "$out/o.mpg"
ff $v $a -c:v libx264 -preset ultrafast -c:a ac3 -ar 48000 "$out/p.m2ts"
ff $v $a -c:v mpeg2video -r 25 -c:a pcm_s16le -ar 48000 "$out/q.mxf"
ff $v $a -c:v libtheora -c:a libvorbis "$out/r.ogv"
ff $v $a -c:v mpeg4 -c:a pcm_s16le "$out/s.nut"
ff $a -c:a pcm_s24le "$out/t.w64"
ff $a -c:a pcm_s16be "$out/u.aiff"
ff $a -c:a pcm_f32le "$out/v.caf"
ff $a -c:a pcm_mulaw "$out/w.au"
ff $a -c:a pcm_u8 "$out/x.voc"
ff $a -c:a wavpack "$out/y.wv"
ff $a -c:a tta "$out/z.tta"
ff $a -c:a mp2 -ar 32000 "$out/aa.mp2"
ff $a -c:a aac "$out/ab.aac"
ff $a -c:a eac3 -ar 48000 "$out/ac.eac3"
ff $a -c:a libspeex "$out/ad.spx"
ff $a -c:a libgsm "$out/ae.gsm"
ff $a -c:a adpcm_ms "$out/af.wav"
# For legs against reading alone: long enough to split (a second and
# more), and the shapes that once made legs differ: chains and joins, a
# rate change, a cut, stamps that lie, real Vorbis with block switches.
s="-f lavfi -i sine=r=8000:d=1.2"
ff $s -c:a libvorbis "$out/h1.ogg"
ff -f lavfi -i sine=r=11025:d=1.2:f=600 -c:a libvorbis "$out/h2.ogg"
cat "$out/h1.ogg" "$out/h2.ogg" >"$out/ha-chained.ogg"
ff $s -c:a flac "$out/h3.flac"
ff -f lavfi -i sine=r=11025:d=1.2 -ac 2 -c:a flac "$out/h4.flac"
cat "$out/h3.flac" "$out/h4.flac" >"$out/hb-joined.flac"
ff -f lavfi -i sine=r=8000:d=0.4 -c:a aac -f adts "$out/h5.aac"
ff -f lavfi -i sine=r=11025:d=1.2 -c:a aac -f adts "$out/h6.aac"
cat "$out/h5.aac" "$out/h6.aac" >"$out/hc-rate.aac"
ff $s -c:a wavpack "$out/h7.wv"
head -c "$(($(stat -c %s "$out/h7.wv") / 2))" "$out/h7.wv" >"$out/hd-cut.wv"
ff $s -c:a libmp3lame -bsf:a setts=ts=N*1000 "$out/he-lying.mka"
cp "$real/usr/share/sounds/freedesktop/stereo/phone-outgoing-calling.oga" "$out/hf-real.oga"
# A first frame far longer than the rest, stamps moved later past the middle,
# and a silent second track: the longest frame so far, how far stamps may
# stray, differs between the legs.
ff -f lavfi -i sine=r=8000:d=1.5 -filter_complex \
  "[0]asplit[a][b];[a]atrim=0:0.3,asetnsamples=n=2400[x];[b]atrim=0.3:1.5,asetpts=PTS-STARTPTS,asetnsamples=n=128[y];[x][y]concat=v=0:a=1[s];anullsrc=r=8000:cl=mono:d=1.6[z]" \
  -map "[s]" -map "[z]" -c:a pcm_s16le -bsf:a:0 "setts=ts=if(gte(PTS*TB\,0.9)\,PTS+0.05/TB\,PTS)" "$out/hg-long-first.nut"
# Files laid end to end: FLAC files of two rates, chained Ogg links of two
# rates, a program stream twice.
ff $a -ac 2 -c:a flac "$out/join-a.flac"
ff -f lavfi -i sine=r=22050:d=0.3:f=660 -c:a flac "$out/join-b.flac"
cat "$out/join-a.flac" "$out/join-b.flac" >"$out/ag.flac"
ff $a -ac 2 -c:a libvorbis "$out/join-a.ogg"
ff -f lavfi -i sine=r=22050:d=0.3:f=660 -c:a libvorbis "$out/join-b.ogg"
cat "$out/join-a.ogg" "$out/join-b.ogg" >"$out/ah.ogg"
rm "$out"/join-*
cat "$out/o.mpg" "$out/o.mpg" >"$out/ai.mpg"
# Lengths the container and the sound tell differently: Opus in WebM and
# live WebM without cues, an Opus file joined to itself (one serial number),
# stamps that jump a day where no track has a packet.
ff $a -c:a libopus "$out/aj.webm"
ff $v $a -c:v libvpx -c:a libopus -live 1 "$out/ak.webm"
cat "$out/g.ogg" "$out/g.ogg" >"$out/al.opus"
ff $v $a -vf "setpts=PTS+if(gte(T\,0.2)\,86400/TB\,0)" -af "asetpts=PTS+if(gte(T\,0.2)\,86400/TB\,0)" \
  -vsync 0 -c:v flv1 -c:a adpcm_swf -ar 11025 "$out/am.flv"
