#!/usr/bin/python3
"""Writes seeds for the video decoder fuzz target: a codec byte (0 VP8, 1 VP9, 2 AV1) and a few
small encoded pictures, each behind a 16-bit big-endian length. The pictures come from the
ffmpeg command line's own encoders, read out of IVF files.

Run from this folder: ./make_decoder_fuzz_seeds.py
"""
import os
import struct
import subprocess
import tempfile

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                   "../../../../tests/fuzz/corpus/video_decoder_fuzzer")
CODECS = [(0, "vp8", ["-c:v", "libvpx", "-b:v", "100k"]),
          (1, "vp9", ["-c:v", "libvpx-vp9", "-b:v", "100k", "-deadline", "realtime"]),
          (2, "av1", ["-c:v", "libaom-av1", "-usage", "realtime", "-cpu-used", "8",
                      "-b:v", "100k"])]


def ivf_frames(path):
    data = open(path, "rb").read()
    header_size = struct.unpack_from("<H", data, 6)[0]
    pos, frames = header_size, []
    while pos + 12 <= len(data):
        size = struct.unpack_from("<I", data, pos)[0]
        frames.append(data[pos + 12:pos + 12 + size])
        pos += 12 + size
    return frames


os.makedirs(OUT, exist_ok=True)
with tempfile.TemporaryDirectory() as tmp:
    for choice, name, options in CODECS:
        ivf = os.path.join(tmp, name + ".ivf")
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=size=64x48:rate=10", "-frames:v", "3", "-pix_fmt", "yuv420p",
                        *options, "-f", "ivf", "-y", ivf], check=True)
        seed = bytes([choice]) + b"".join(struct.pack(">H", len(f)) + f for f in ivf_frames(ivf))
        with open(os.path.join(OUT, name + ".seed"), "wb") as out:
            out.write(seed)
        print(name, len(seed), "bytes")
