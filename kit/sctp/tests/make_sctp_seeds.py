#!/usr/bin/env python3
"""Writes the seeds of the SCTP packet fuzz target (sctp_packet_fuzzer.cc).

A seed is a sequence of packets from the far end, each preceded by its length (two bytes, big
endian). The target fills in the verification tag and checksum, and adds the association's
initial TSNs to the sequence-number fields, so these carry offsets: 0 is the first TSN (and the
first re-configuration request number) of the sender of the field, and 0xFFFFFFFF the one before
it ("nothing yet"). TSNs and requests of the far end count from its start, acknowledgements and
answers of the near end's own from the near end's.

Usage: kit/sctp/tests/make_sctp_seeds.py [output folder]
(default tests/fuzz/corpus/sctp_packet_fuzzer, from the repository root).
"""
import os
import struct
import sys

NONE = 0xFFFFFFFF
PORT = 5000
# Payload protocol identifiers of data channels.
DCEP, STRING, BINARY, STRING_EMPTY, BINARY_EMPTY = 50, 51, 53, 56, 57
# DATA chunk flags.
END, BEGIN, UNORDERED = 1, 2, 4


def padded(data):
    return data + b"\0" * (-len(data) % 4)


def chunk(kind, flags, body):
    return padded(struct.pack(">BBH", kind, flags, 4 + len(body)) + body)


def data(tsn, sid, ssn, ppid, payload, flags=BEGIN | END):
    return chunk(0, flags, struct.pack(">IHHI", tsn, sid, ssn, ppid) + payload)


def sack(cumulative, gaps=(), duplicates=(), window=1 << 20):
    body = struct.pack(">IIHH", cumulative, window, len(gaps), len(duplicates))
    body += b"".join(struct.pack(">HH", start, end) for start, end in gaps)
    body += b"".join(struct.pack(">I", tsn) for tsn in duplicates)
    return chunk(3, 0, body)


def forward_tsn(cumulative, streams=()):
    body = struct.pack(">I", cumulative) + b"".join(struct.pack(">HH", s, n) for s, n in streams)
    return chunk(192, 0, body)


def parameter(kind, body):
    return padded(struct.pack(">HH", kind, 4 + len(body)) + body)


def reconfig(*parameters):
    return chunk(130, 0, b"".join(parameters))


def outgoing_reset(request, answered, last_tsn, streams):
    body = struct.pack(">III", request, answered, last_tsn)
    return parameter(13, body + b"".join(struct.pack(">H", s) for s in streams))


def incoming_reset(request, streams):
    return parameter(14, struct.pack(">I", request) + b"".join(struct.pack(">H", s) for s in streams))


def tsn_reset(request):
    return parameter(15, struct.pack(">I", request))


def response(answered, result, next_tsns=None):
    body = struct.pack(">II", answered, result)
    if next_tsns:
        body += struct.pack(">II", *next_tsns)
    return parameter(16, body)


def add_streams(kind, request, count):
    return parameter(kind, struct.pack(">IHH", request, count, 0))


def packet(*chunks):
    body = struct.pack(">HHII", PORT, PORT, 0, 0) + b"".join(chunks)
    return struct.pack(">H", len(body)) + body


def dcep_open(label, protocol=b"", channel_type=0, priority=256, reliability=0):
    return (struct.pack(">BBHIHH", 3, channel_type, priority, reliability, len(label),
                        len(protocol)) + label + protocol)


SEEDS = {
    # Messages of every kind on the channel's stream, one packet each, then bundled.
    "text": packet(data(0, 0, 0, STRING, b"hi")),
    "messages": packet(data(0, 0, 0, BINARY, b"\x00\x01\x02"), data(1, 0, 1, STRING_EMPTY, b"\0"),
                       data(2, 0, 2, BINARY_EMPTY, b"\0"), data(3, 1, 0, STRING, b"other stream")),
    "unordered": packet(data(0, 0, 0, BINARY, b"u", BEGIN | END | UNORDERED)),
    # One message in three fragments across packets.
    "fragments": packet(data(0, 0, 0, BINARY, b"abc", BEGIN)) + packet(data(1, 0, 0, BINARY, b"def", 0))
    + packet(data(2, 0, 0, BINARY, b"ghi", END)),
    # Control messages: the open handshake's acknowledgement and an OPEN of each channel type.
    "dcep_ack": packet(data(0, 0, 0, DCEP, b"\x02")),
    "dcep_open": packet(data(0, 2, 0, DCEP, dcep_open(b"chat", b"proto")),
                        data(1, 4, 0, DCEP, dcep_open(b"", b"", 0x81, 512, 3)),
                        data(2, 6, 0, DCEP, dcep_open(b"timed", b"", 0x82, 128, 0xFFFFFFFF))),
    "dcep_open_truncated": packet(data(0, 2, 0, DCEP, dcep_open(b"chat", b"proto")[:-2])),
    # Acknowledgements of the near end's first message (its OPEN), with a gap and a duplicate.
    "sack": packet(sack(0, gaps=[(2, 3)], duplicates=[0])),
    "forward_tsn": packet(data(1, 0, 1, BINARY, b"late"), forward_tsn(0, [(0, 0)])),
    # The far end closes the channel: it resets its outgoing stream 0, the near end answers by
    # resetting its own, which the far end then confirms (result 1: performed).
    "reset_stream": packet(reconfig(outgoing_reset(0, NONE, NONE, [0])))
    + packet(reconfig(response(0, 1))),
    # The same after a message, whose TSN the reset must wait for.
    "reset_after_data": packet(data(0, 0, 0, STRING, b"bye"),
                               reconfig(outgoing_reset(0, NONE, 0, [0]))) + packet(reconfig(response(0, 1))),
    # The far end asks the near end to reset its outgoing streams, and answers with a denial.
    "reset_incoming": packet(reconfig(incoming_reset(0, [0, 1]))) + packet(reconfig(response(0, 2))),
    "reset_tsn_and_streams": packet(reconfig(tsn_reset(0)))
    + packet(reconfig(add_streams(17, 1, 4), add_streams(18, 2, 4)))
    + packet(reconfig(response(0, 1, (5, 7)))),
    # A request number already used, and one far ahead.
    "reset_out_of_order": packet(reconfig(outgoing_reset(0, NONE, NONE, [0])))
    + packet(reconfig(outgoing_reset(0, NONE, NONE, [0]))) + packet(reconfig(outgoing_reset(9, NONE, NONE, [1]))),
    "shutdown": packet(chunk(7, 0, struct.pack(">I", 0))),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "tests/fuzz/corpus/sctp_packet_fuzzer"
    os.makedirs(out, exist_ok=True)
    for name, seed in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(seed)


if __name__ == "__main__":
    main()
