#!/usr/bin/env python3
"""Writes seeds of the audio part fuzz target: Matroska and MP4 parts carrying uncompressed
audio (integer and float PCM) of several channel counts, rates and sample sizes.

The containers are written here element by element and box by box, so that every field that
matters (codec, channel count, bit depth, rate, the group's channel updates) is chosen by the
seed and none comes from an encoder or a sample file. Each seed starts with the byte the target
reads first: bit 0 picks the unified (1) or group (0) reading, the bits above it the container
(1 mp4, 2 matroska).

Usage: wrtc/tests/mtproto/make_pcm_part_seeds.py [output folder]
(default tests/fuzz/corpus/audio_part_fuzzer, from the repository root).
"""
import base64
import math
import os
import struct
import sys

MP4, MATROSKA = 1, 2


def first_byte(container, unified):
    return bytes([container << 1 | (1 if unified else 0)])


# Samples: a tone per channel, each at its own frequency, so channels differ; float parts also
# carry values past full scale, infinities and a NaN, which must be clamped or silenced.
def tone(frames, channels, rate, specials=False):
    samples = []
    for i in range(frames):
        for c in range(channels):
            samples.append(0.6 * math.sin(2 * math.pi * (300 + 150 * c) * i / rate))
    if specials and len(samples) >= 6:
        samples[:6] = [1.5, -1.5, float("inf"), float("-inf"), float("nan"), 1.0]
    return samples


def pcm(samples, kind, bits, big_endian=False):
    order = ">" if big_endian else "<"
    if kind == "float":
        return struct.pack(order + ("f" if bits == 32 else "d") * len(samples), *samples)
    full = (1 << (bits - 1)) - 1
    ints = [max(-full - 1, min(full, int(round(s * full)))) if math.isfinite(s) else 0
            for s in samples]
    if bits == 8:  # unsigned
        return bytes(v + 128 for v in ints)
    if bits == 24:
        out = b"".join(struct.pack("<i", v)[:3] for v in ints)
        return out if not big_endian else b"".join(out[i:i + 3][::-1] for i in range(0, len(out), 3))
    return struct.pack(order + {16: "h", 32: "i"}[bits] * len(ints), *ints)


# --- Matroska (EBML) ---

def vint_size(n):
    length = 1
    while n >= (1 << (7 * length)) - 1:
        length += 1
    return (n | 1 << (7 * length)).to_bytes(length, "big")


def element(element_id, payload):
    return element_id.to_bytes((element_id.bit_length() + 7) // 8, "big") + vint_size(len(payload)) + payload


def uint(element_id, value):
    return element(element_id, value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big"))


def text(element_id, value):
    return element(element_id, value.encode())


def double(element_id, value):
    return element(element_id, struct.pack(">d", value))


def matroska(codec_id, rate, channels, bits, blocks, frames_per_block, tags=None):
    """One audio track; `blocks` is the PCM data of each SimpleBlock."""
    header = element(0x1A45DFA3, uint(0x4286, 1) + uint(0x42F7, 1) + uint(0x42F2, 4) +
                     uint(0x42F3, 8) + text(0x4282, "matroska") + uint(0x4287, 4) +
                     uint(0x4285, 2))
    duration_ms = 1000.0 * frames_per_block * len(blocks) / rate
    info = element(0x1549A966, uint(0x2AD7B1, 1_000_000) + text(0x4D80, "seed") +
                   text(0x5741, "seed") + double(0x4489, duration_ms))
    audio = element(0xE1, double(0xB5, float(rate)) + uint(0x9F, channels) + uint(0x6264, bits))
    track = element(0xAE, uint(0xD7, 1) + uint(0x73C5, 1) + uint(0x83, 2) + text(0x86, codec_id) +
                    audio)
    tracks = element(0x1654AE6B, track)
    tag_element = b""
    if tags:
        simple = b"".join(element(0x67C8, text(0x45A3, k) + text(0x4487, v)) for k, v in tags.items())
        tag_element = element(0x1254C367, element(0x7373, element(0x63C0, uint(0x63C5, 1)) + simple))
    cluster_body = uint(0xE7, 0)
    for index, data in enumerate(blocks):
        timestamp = round(1000 * frames_per_block * index / rate)
        cluster_body += element(0xA3, b"\x81" + struct.pack(">hB", timestamp, 0x80) + data)
    cluster = element(0x1F43B675, cluster_body)
    return header + element(0x18538067, info + tracks + tag_element + cluster)


# --- MP4 (ISO base media file format, QuickTime sound sample entries) ---

def box(kind, payload):
    return struct.pack(">I", 8 + len(payload)) + kind.encode() + payload


def full_box(kind, version, flags, payload):
    return box(kind, struct.pack(">I", version << 24 | flags) + payload)


def sound_entry(fourcc, channels, bits, rate, float_flags=None):
    """Version 0 for the fixed formats; version 2 (`lpcm`) when format flags are given."""
    reserved = b"\0" * 6 + struct.pack(">H", 1)  # data reference index 1
    if float_flags is None:
        body = struct.pack(">HHI", 0, 0, 0) + struct.pack(">HHhH", channels, bits, 0, 0)
        body += struct.pack(">I", (rate if rate < 65536 else 0) << 16)
    else:
        body = struct.pack(">HHI", 2, 0, 0) + struct.pack(">HHhHI", 3, 16, -2, 0, 65536)
        body += struct.pack(">IdII", 72, float(rate), channels, 0x7F000000)
        body += struct.pack(">IIII", bits, float_flags, channels * bits // 8, 1)
    return box(fourcc, reserved + body)


def mp4(entry, rate, channels, bits, data):
    frames = len(data) // (channels * bits // 8)
    ftyp = box("ftyp", b"isom" + struct.pack(">I", 512) + b"isomiso2mp41")
    matrix = struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)
    mvhd = full_box("mvhd", 0, 0, struct.pack(">IIII", 0, 0, rate, frames) +
                    struct.pack(">IH", 0x10000, 0x100) + b"\0" * 10 + matrix + b"\0" * 24 +
                    struct.pack(">I", 2))
    tkhd = full_box("tkhd", 0, 3, struct.pack(">IIIII", 0, 0, 1, 0, frames) + b"\0" * 8 +
                    struct.pack(">hhHH", 0, 0, 0x100, 0) + matrix + struct.pack(">II", 0, 0))
    mdhd = full_box("mdhd", 0, 0, struct.pack(">IIIIHH", 0, 0, rate, frames, 0x55C4, 0))
    hdlr = full_box("hdlr", 0, 0, struct.pack(">I", 0) + b"soun" + b"\0" * 12 + b"Sound\0")
    dinf = box("dinf", full_box("dref", 0, 0, struct.pack(">I", 1) + full_box("url ", 0, 1, b"")))
    stsd = full_box("stsd", 0, 0, struct.pack(">I", 1) + entry)
    stts = full_box("stts", 0, 0, struct.pack(">III", 1, frames, 1))
    stsc = full_box("stsc", 0, 0, struct.pack(">IIII", 1, 1, frames, 1))
    stsz = full_box("stsz", 0, 0, struct.pack(">II", channels * bits // 8, frames))

    def layout(offset):
        stco = full_box("stco", 0, 0, struct.pack(">II", 1, offset))
        stbl = box("stbl", stsd + stts + stsc + stsz + stco)
        minf = box("minf", full_box("smhd", 0, 0, b"\0" * 4) + dinf + stbl)
        trak = box("trak", tkhd + box("mdia", mdhd + hdlr + minf))
        return ftyp + box("moov", mvhd + trak)

    head = layout(0)
    head = layout(len(head) + 8)  # the chunk starts right after the mdat header
    return head + box("mdat", data)


def channel_updates(updates):
    """The group's channel updates: (frame index, channel index, ssrc) each."""
    raw = struct.pack("<2i", 0, len(updates)) + b"".join(struct.pack("<3i", *u) for u in updates)
    return base64.b64encode(raw).decode()


def split(data, count):
    size = len(data) // count
    return [data[i * size:(i + 1) * size] for i in range(count)]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "tests/fuzz/corpus/audio_part_fuzzer"
    os.makedirs(out, exist_ok=True)
    seeds = {}

    def mkv(name, unified, codec_id, kind, bits, rate, channels, ms, blocks=2, big_endian=False,
            specials=False, tags=None):
        frames = rate * ms // 1000 // blocks * blocks
        data = pcm(tone(frames, channels, rate, specials), kind, bits, big_endian)
        part = matroska(codec_id, rate, channels, bits, split(data, blocks), frames // blocks, tags)
        seeds[name] = first_byte(MATROSKA, unified) + part

    def iso(name, entry, kind, bits, rate, channels, ms, big_endian, specials=False):
        frames = rate * ms // 1000
        data = pcm(tone(frames, channels, rate, specials), kind, bits, big_endian)
        seeds[name] = first_byte(MP4, True) + mp4(entry, rate, channels, bits, data)

    # 48 kHz parts are handed out as they are, other rates are resampled; 12 ms of audio makes
    # one full step and a short last one.
    mkv("mkv_s16_mono_48k", True, "A_PCM/INT/LIT", "int", 16, 48000, 1, 12)
    mkv("mkv_f32_stereo_48k", True, "A_PCM/FLOAT/IEEE", "float", 32, 48000, 2, 4, specials=True)
    mkv("mkv_s16be_stereo_48k", True, "A_PCM/INT/BIG", "int", 16, 48000, 2, 4, big_endian=True)
    mkv("mkv_s16_6ch_44100", True, "A_PCM/INT/LIT", "int", 16, 44100, 6, 4)
    mkv("mkv_f32_8ch_16k", True, "A_PCM/FLOAT/IEEE", "float", 32, 16000, 8, 5, specials=True)
    # Past the channels a part may have, and sample formats the reader does not convert.
    mkv("mkv_s16_9ch_48k", True, "A_PCM/INT/LIT", "int", 16, 48000, 9, 2)
    mkv("mkv_s24_stereo_48k", True, "A_PCM/INT/LIT", "int", 24, 48000, 2, 2)
    mkv("mkv_s32_stereo_48k", True, "A_PCM/INT/LIT", "int", 32, 48000, 2, 2)
    mkv("mkv_u8_mono_8k", True, "A_PCM/INT/LIT", "int", 8, 8000, 1, 20)
    mkv("mkv_f64_mono_48k", True, "A_PCM/FLOAT/IEEE", "float", 64, 48000, 1, 2)
    # A group part: channel updates map sources onto four channels, and one names a channel
    # the part does not have.
    meta = channel_updates([(0, 0, 11), (0, 3, 22), (1, 1, 33), (1, 7, 44)])
    mkv("mkv_f32_4ch_16k_group", False, "A_PCM/FLOAT/IEEE", "float", 32, 16000, 4, 12,
        blocks=3, tags={"TG_META": meta, "ACTIVE_MASK": "3", "ENDPOINTS": "a b"})
    mkv("mkv_s16_stereo_32k_group", False, "A_PCM/INT/LIT", "int", 16, 32000, 2, 12,
        tags={"TG_META": channel_updates([(0, 1, 5)])})

    iso("mp4_s16_stereo_48k", sound_entry("sowt", 2, 16, 48000), "int", 16, 48000, 2, 12, False)
    iso("mp4_s16be_mono_22050", sound_entry("twos", 1, 16, 22050), "int", 16, 22050, 1, 12, True)
    iso("mp4_f32be_4ch_48k", sound_entry("fl32", 4, 32, 48000), "float", 32, 48000, 4, 4, True,
        specials=True)
    # Version 2 entries: little-endian float (flags: float, packed) and 8 channels of integers.
    iso("mp4_lpcm_f32_6ch_24k", sound_entry("lpcm", 6, 32, 24000, float_flags=0x1 | 0x8), "float",
        32, 24000, 6, 4, False, specials=True)
    iso("mp4_lpcm_s16_8ch_48k", sound_entry("lpcm", 8, 16, 48000, float_flags=0x4 | 0x8), "int",
        16, 48000, 8, 3, False)

    for name, data in seeds.items():
        with open(os.path.join(out, name + ".seed"), "wb") as f:
            f.write(data)
        print(f"{name}.seed: {len(data)} bytes")


if __name__ == "__main__":
    main()
