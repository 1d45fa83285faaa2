#!/usr/bin/env python3
"""Writes the seed inputs of content_negotiation_fuzzer: peer messages at and past the bounds
of what a call can use (4 contents a message; 8 SSRC groups and 16 SSRCs a content), and a
peer that renames its stream on every message.
Usage: wrtc/tests/interfaces/make_negotiation_seeds.py (from the repository root)."""
import os
import struct

OUT = "tests/fuzz/corpus/content_negotiation_fuzzer"


def u32(value):
    return struct.pack(">I", value)  # the fuzzer reads big-endian


def content(ssrc, groups=()):
    """An Opus audio content; `groups` lists the SSRC count of each SIM group."""
    out = bytes([0, 0]) + u32(ssrc) + u32(0)  # audio, a full SSRC, user id 0
    out += bytes([len(groups)])
    for count in groups:
        out += bytes([1, count]) + bytes(i % 8 for i in range(count))  # "SIM", its SSRCs
    out += bytes([1, 111, 0, 0, 2, 0, 0])  # one payload type: 111 "opus" 48000 Hz 2 channels
    return out + bytes([0])  # no header extensions


def message(exchange_id, contents):
    return bytes([2, 0]) + u32(exchange_id) + bytes([len(contents)]) + b"".join(contents)


def seed(name, *messages):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([0, 0]) + b"".join(messages))  # the callee, the fixed header extensions


os.makedirs(OUT, exist_ok=True)
seed("contents_4_then_5.seed",
     message(1, [content(100 + i) for i in range(4)]),
     message(2, [content(200 + i) for i in range(5)]))
seed("groups_8_then_9.seed",
     message(1, [content(300, [1] * 8)]),
     message(2, [content(400, [1] * 9)]))
seed("ssrcs_16_then_17.seed",
     message(1, [content(500, [15])]),
     message(2, [content(600, [16])]))
seed("renamed_streams.seed", *[message(10 + i, [content(1000 + 2 * i), content(1001 + 2 * i)])
                               for i in range(12)])
