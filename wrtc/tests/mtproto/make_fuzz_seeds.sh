#!/usr/bin/env bash
# Regenerates the seed inputs of the broadcast part and stream fuzz targets with the ffmpeg
# command line.
# Usage: wrtc/tests/mtproto/make_fuzz_seeds.sh (from the repository root).
set -euo pipefail
corpus=tests/fuzz/corpus
audio=$corpus/audio_part_fuzzer
video=$corpus/video_part_fuzzer
stream=$corpus/stream_answers_fuzzer
mkdir -p "$audio" "$video" "$stream"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# Channel updates {0, 2, {0, 0, 11}, {5, 1, 22}} in Base64.
meta=$(/usr/bin/python3 -c 'import base64,struct;print(base64.b64encode(struct.pack("<8i",0,2,0,0,11,5,1,22)).decode())')
ff -f lavfi -i 'aevalsrc=exprs=0.5*sin(2*PI*440*t)|0.2*sin(2*PI*880*t):s=48000:d=0.1' -c:a libopus \
  -metadata:s:a:0 TG_META="$meta" -metadata:s:a:0 ACTIVE_MASK=5 -metadata:s:a:0 ENDPOINTS='a b' \
  -f ogg "$tmp/opus.ogg"
ff -f lavfi -i 'aevalsrc=exprs=0.5*sin(2*PI*440*t):s=48000:d=0.05' -c:a flac -sample_fmt s16 \
  -metadata:s:a:0 TG_META="$meta" -f ogg "$tmp/flac.ogg"
# The first byte picks the group (0) or unified (1) reading.
{ printf '\x00'; cat "$tmp/opus.ogg"; } >"$audio/opus_group.seed"
{ printf '\x01'; cat "$tmp/flac.ogg"; } >"$audio/flac_unified.seed"
# A group part naming 33 sources, one more than are played.
meta33=$(/usr/bin/python3 -c 'import base64,struct;print(base64.b64encode(struct.pack("<2i",0,33)+b"".join(struct.pack("<3i",0,i%2,100+i) for i in range(33))).decode())')
ff -f lavfi -i 'aevalsrc=exprs=0.5*sin(2*PI*440*t)|0.2*sin(2*PI*880*t):s=48000:d=0.05' -c:a flac \
  -sample_fmt s16 -metadata:s:a:0 TG_META="$meta33" -f ogg "$tmp/flac33.ogg"
{ printf '\x00'; cat "$tmp/flac33.ogg"; } >"$audio/flac_33_sources_group.seed"
# A part at another rate than 48 kHz, which is resampled.
ff -f lavfi -i 'aevalsrc=exprs=0.5*sin(2*PI*1000*t):s=44100:d=0.1' -c:a flac -sample_fmt s16 \
  -f ogg "$tmp/flac44.ogg"
{ printf '\x01'; cat "$tmp/flac44.ogg"; } >"$audio/flac_44100_unified.seed"
# Unified parts in demuxers that name further inputs (the first byte's upper bits pick the
# container: 3 concat, 4 hls, 5 image2).
printf "\x07ffconcat version 1.0\nfile 'clip.ts'\n" >"$audio/concat_unified.seed"
printf '\x09#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nclip.ts\n#EXT-X-ENDLIST\n' \
  >"$audio/hls_unified.seed"
printf '\x0bclip%%d.png' >"$audio/image2_unified.seed"
# Matroska and MP4 parts of uncompressed audio, written field by field.
/usr/bin/python3 "$(dirname "$0")/make_pcm_part_seeds.py" "$audio" >/dev/null

ff -f lavfi -i testsrc=size=32x32:rate=25 -frames:v 3 -c:v libx264 -preset ultrafast -bf 0 \
  -f mp4 "$tmp/a.mp4"
ff -f lavfi -i testsrc=size=16x16:rate=25 -frames:v 2 -c:v libx264 -preset ultrafast -bf 0 \
  -pix_fmt yuv444p -f mp4 "$tmp/b.mp4"
ff -f lavfi -i testsrc=size=16x16:rate=25:duration=0.1 -f lavfi \
  -i 'aevalsrc=exprs=0.5*sin(2*PI*440*t):s=48000:d=0.1' -c:v libx264 -preset ultrafast -c:a libopus \
  -f matroska "$tmp/av.mkv"
/usr/bin/python3 - "$tmp" "$video" "$stream" <<'PY'
import struct, sys
tmp, out, stream = sys.argv[1], sys.argv[2], sys.argv[3]

def tl_string(text):
    data = text.encode()
    head = bytes([len(data)]) if len(data) <= 253 else b"\xfe" + struct.pack("<I", len(data))[:3]
    body = head + data
    return body + b"\0" * (-len(body) % 4)

def part(container, events, media):
    header = struct.pack("<I", 0xA12E810D) + tl_string(container) + struct.pack("<ii", 1, len(events))
    for offset, endpoint, rotation in events:
        header += struct.pack("<i", offset) + tl_string(endpoint) + struct.pack("<ii", rotation, 0)
    return header + media

a = open(f"{tmp}/a.mp4", "rb").read()
b = open(f"{tmp}/b.mp4", "rb").read()
av = open(f"{tmp}/av.mkv", "rb").read()
open(f"{out}/two_endpoints.seed", "wb").write(part("mp4", [(0, "cam", 90), (len(a), "screen", 0)], a + b))
open(f"{out}/unified.seed", "wb").write(part("matroska", [(0, "unified", 0)], av))
# Containers whose demuxers name further inputs: nothing but the part's bytes may be read.
naming = {
    "concat": b"ffconcat version 1.0\nfile 'clip.ts'\n",
    "hls": b"#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nclip.ts\n#EXT-X-ENDLIST\n",
    "image2": b"clip%d.png",
}
for container, text in naming.items():
    open(f"{out}/{container}.seed", "wb").write(part(container, [(0, "cam", 0)], text))
# Event offsets that go back and forth over the same bytes, at the bound of 64 events and past it.
for count in (64, 65):
    events = [(0 if i % 2 == 0 else len(a), "cam", 0) for i in range(count)]
    open(f"{out}/repeated_offsets_{count}.seed", "wb").write(part("mp4", events, a + b))

# Stream inputs: a first byte for the kind of stream (0 group, 1 single stream), then operations,
# each a byte (its value modulo 10) and its arguments; see stream_answers_fuzzer.cpp.
def steps(count):  # count + 1 audio and video passes
    return bytes([4, count])
def answer_all(*parts):  # every outstanding request, with these parts in turn
    return b"\x09" + b"".join(struct.pack("<H", len(p)) + p for p in parts)
opus = open(f"{tmp}/opus.ogg", "rb").read()
cam = part("mp4", [(0, "a", 0)], a)
group = (b"\x00" + steps(1) + steps(0) + bytes([5, 2, 7, 0, 7, 3]) + answer_all(opus, opus, opus)
         + steps(63) * 5 + answer_all(opus, cam) + steps(63) * 8)
open(f"{stream}/group.seed", "wb").write(group)
statuses = (b"\x00" + steps(1) + steps(0) + bytes([1, 0, 0, 0, 3, 20]) + steps(0)
            + bytes([1, 1, 1, 0]) + steps(1) + bytes([1, 0, 3, 0, 2, 0, 5, 3, 1, 0]))
open(f"{stream}/statuses.seed", "wb").write(statuses)
unified = part("matroska", [(0, "unified", 0)], av)
rtmp = (b"\x01" + steps(1) + b"\x00" + struct.pack("<q", 1_700_000_000_500) + steps(0)
        + bytes([7, 3]) + answer_all(unified, unified, unified) + steps(63) * 8)
open(f"{stream}/single_stream.seed", "wb").write(rtmp)
PY
ls -l "$audio" "$video" "$stream"
