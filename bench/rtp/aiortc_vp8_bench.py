#!/usr/bin/python3
"""The same work as rtp_packetizer_bench's "run" with aiortc's Python implementation: each VP8
frame through aiortc's packetizer into RTP packets, each serialized, parsed again,
depacketized and fed to aiortc's jitter buffer, which gives the frames back.

  aiortc_vp8_bench.py FILE [seconds]"""
import struct
import sys
import time

from aiortc.codecs.vpx import Vp8Encoder, vp8_depayload
from aiortc.jitterbuffer import JitterBuffer
from aiortc.rtp import RtpPacket


def read(path):
    frames = []
    with open(path, "rb") as f:
        while True:
            key = f.read(1)
            if not key:
                return frames
            (size,) = struct.unpack("<I", f.read(4))
            frames.append(f.read(size))


def main():
    frames = read(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
    jitter = JitterBuffer(capacity=128, is_video=True)
    seq = timestamp = picture_id = packets = frames_out = 0
    start = time.monotonic()
    elapsed = 0.0
    while elapsed < seconds:
        for frame in frames:
            payloads = Vp8Encoder._packetize(frame, picture_id)
            picture_id = (picture_id + 1) & 0x7FFF
            timestamp = (timestamp + 3000) & 0xFFFFFFFF
            for i, payload in enumerate(payloads):
                packet = RtpPacket(payload_type=96, marker=int(i == len(payloads) - 1),
                                   sequence_number=seq, timestamp=timestamp, ssrc=0x12345678,
                                   payload=payload)
                seq = (seq + 1) & 0xFFFF
                received = RtpPacket.parse(packet.serialize())
                received._data = vp8_depayload(received.payload)
                _, out = jitter.add(received)
                frames_out += out is not None
                packets += 1
        elapsed = time.monotonic() - start
    print(f"aiortc_packets_per_second {packets / elapsed:.0f} ({packets} packets, {frames_out} frames)")


main()
